//
// AudioFunction.h: IAudioFunction, the device-independent face of one USB audio function.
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
            0x7284B608, 0x74F9, 0x4B95, 0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58);

struct IAudioFunction : public IUnknown
{
    // Feature record of engine Index. NULL Info: STATUS_INVALID_PARAMETER.
    virtual NTSTATUS GetEngineInfo(ULONG Index, EngineInfo *Info) = 0;

    virtual NTSTATUS GetComponentId(PKSCOMPONENTID ComponentId) = 0;

    virtual ULONG GetEngineCount() = 0;

    // *Engine is set to NULL first. No list: STATUS_UNSUCCESSFUL; Index >= count:
    // STATUS_INVALID_PARAMETER. No reference is added.
    virtual NTSTATUS GetEngine(ULONG Index, IStreamEngine **Engine) = 0;

    virtual ULONG GetEntityCount() = 0;

    // As GetEngine, over the entity list.
    virtual NTSTATUS GetEntity(ULONG Index, ITopoEntity **Entity) = 0;

    // The functional device object given to Init.
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;

    virtual NTSTATUS Init(PRESOURCELIST ResourceList,
                          PDEVICE_OBJECT FunctionalDeviceObject,
                          PDEVICE_OBJECT LowerDeviceObject,
                          PDEVICE_OBJECT PhysicalDeviceObject) = 0;

    virtual NTSTATUS Start() = 0;

    virtual NTSTATUS Stop() = 0;

    // Registers Function on the audio function's callback object (control changes).
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Function,
                                      PVOID Context,
                                      PVOID *Registration) = 0;

    virtual NTSTATUS UnregisterCallback(PVOID Registration) = 0;

    // Every hooked IRP is reported here before it is handled (wakes a suspended device).
    virtual NTSTATUS OnIrp(PIRP Irp) = 0;

    // The device start of the derived class: descriptors, parsing, entity and engine creation.
    virtual NTSTATUS PrepareDevice() = 0;

    virtual NTSTATUS Reserved() = 0;

    virtual NTSTATUS BuildGraph() = 0;

    // Feature record for a direction (Capture 0 or 1) and TerminalCategory.
    virtual NTSTATUS GetFeatureSet(ULONG Capture, ULONG Category, EngineInfo *Info) = 0;
};

typedef IAudioFunction *PAUDIOFUNCTION;
