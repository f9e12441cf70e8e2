//
// AudioFunction.h
//
// IAudioFunction: the device-independent face of one USB audio function.
//
// It enumerates the stream engines and topology entities of the device, gives their feature
// records, starts and stops the function and publishes control changes on a named executive
// callback object. CAudioHal (AudioHal.h) is the base implementation; the audio-function classes,
// the USB device object and the adapter implement it too.
//
// Engines and entities handed out by GetEngine and GetEntity carry no added reference: they live
// as long as the audio function.
//
#pragma once

#include <portcls.h>
#include <ks.h>

#include "model/EngineInfo.h"
#include "model/ControlChangeMessage.h"

struct IStreamEngine;
struct ITopoEntity;

// {7284B608-74F9-4B95-A5BB-EC6DDD0B6F58}
DEFINE_GUID(IID_IAudioFunction,
    0x7284b608, 0x74f9, 0x4b95, 0xa5, 0xbb, 0xec, 0x6d, 0xdd, 0x0b, 0x6f, 0x58);

DECLARE_INTERFACE_(IAudioFunction, IUnknown)
{
    // Feature record of engine Index. NULL Info: STATUS_INVALID_PARAMETER.
    STDMETHOD_(NTSTATUS, GetEngineInfo)(THIS_ _In_ ULONG Index, _Out_ EngineInfo *Info) PURE;

    STDMETHOD_(NTSTATUS, GetComponentId)(THIS_ _Out_ PKSCOMPONENTID ComponentId) PURE;

    STDMETHOD_(ULONG, GetEngineCount)(THIS) PURE;

    // *Engine is set to NULL first. No engine list: STATUS_UNSUCCESSFUL; Index at or beyond the
    // count: STATUS_INVALID_PARAMETER. No reference is added.
    STDMETHOD_(NTSTATUS, GetEngine)(THIS_ _In_ ULONG Index, _Out_ IStreamEngine **Engine) PURE;

    STDMETHOD_(ULONG, GetEntityCount)(THIS) PURE;

    // As GetEngine, over the entity list.
    STDMETHOD_(NTSTATUS, GetEntity)(THIS_ _In_ ULONG Index, _Out_ ITopoEntity **Entity) PURE;

    // The functional device object given to Init.
    STDMETHOD_(PDEVICE_OBJECT, GetDeviceObject)(THIS) PURE;

    // Brings the function up: lists, callback object, PrepareDevice, BuildGraph.
    STDMETHOD_(NTSTATUS, Init)(THIS_
        _In_opt_ PRESOURCELIST ResourceList,
        _In_ PDEVICE_OBJECT FunctionalDeviceObject,
        _In_ PDEVICE_OBJECT LowerDeviceObject,
        _In_ PDEVICE_OBJECT PhysicalDeviceObject) PURE;

    STDMETHOD_(NTSTATUS, Start)(THIS) PURE;

    STDMETHOD_(NTSTATUS, Stop)(THIS) PURE;

    // Registration on the function's callback object, which carries ControlChangeMessage.
    STDMETHOD_(NTSTATUS, RegisterCallback)(THIS_
        _In_ PCALLBACK_FUNCTION Callback,
        _In_opt_ PVOID Context,
        _Out_ PVOID *Registration) PURE;

    STDMETHOD_(NTSTATUS, UnregisterCallback)(THIS_ _In_ PVOID Registration) PURE;

    // Every hooked request is reported here before it is handled (wakes a suspended device).
    STDMETHOD_(NTSTATUS, OnIrp)(THIS_ _In_ PIRP Irp) PURE;

    // The device start of the derived class: descriptors, parsing, entities and engines.
    STDMETHOD_(NTSTATUS, PrepareDevice)(THIS) PURE;

    STDMETHOD_(NTSTATUS, Reserved)(THIS) PURE;

    // Binds the selection listeners and restores every entity.
    STDMETHOD_(NTSTATUS, BuildGraph)(THIS) PURE;

    // Feature record for a direction (Capture 0 or 1) and a TerminalCategory.
    STDMETHOD_(NTSTATUS, GetFeatureSet)(THIS_ _In_ ULONG Capture, _In_ ULONG Category, _Out_ EngineInfo *Info) PURE;
};

typedef IAudioFunction *PAUDIOFUNCTION;
