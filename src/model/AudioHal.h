//
// AudioHal.h
//
// CAudioHal: the base implementation of IAudioFunction.
//
// It owns the list of topology entities and the list of stream engines (one reference per
// element), the named callback object "\Callback\AudioHalAddr%p" on which control changes are
// posted, and a default EngineInfo. Init runs the derived class's device start (PrepareDevice)
// and then builds the graph. The audio-function classes derive from it and override the
// device-specific operations. Everything here runs at PASSIVE_LEVEL.
//
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "model/AudioFunction.h"
#include "model/StreamEngine.h"
#include "model/ITopoEntity.h"
#include "model/ISelector.h"
#include "util/SimpleList.h"

// One entity on the way upstream from a selector input (AudioHal.cpp).
struct BindFrame;

class CAudioHal : public IAudioFunction,
                  public IAdapterPowerManagement,
                  public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    CAudioHal(PUNKNOWN UnknownOuter);
    virtual ~CAudioHal();

    //
    // IAudioFunction
    //
    STDMETHODIMP_(NTSTATUS) GetEngineInfo(_In_ ULONG Index, _Out_ EngineInfo *Info);
    STDMETHODIMP_(NTSTATUS) GetComponentId(_Out_ PKSCOMPONENTID ComponentId);
    STDMETHODIMP_(ULONG) GetEngineCount();
    STDMETHODIMP_(NTSTATUS) GetEngine(_In_ ULONG Index, _Out_ IStreamEngine **Engine);
    STDMETHODIMP_(ULONG) GetEntityCount();
    STDMETHODIMP_(NTSTATUS) GetEntity(_In_ ULONG Index, _Out_ ITopoEntity **Entity);
    STDMETHODIMP_(PDEVICE_OBJECT) GetDeviceObject();
    STDMETHODIMP_(NTSTATUS) Init(_In_opt_ PRESOURCELIST ResourceList,
                                 _In_ PDEVICE_OBJECT FunctionalDeviceObject,
                                 _In_ PDEVICE_OBJECT LowerDeviceObject,
                                 _In_ PDEVICE_OBJECT PhysicalDeviceObject);
    STDMETHODIMP_(NTSTATUS) Start();
    STDMETHODIMP_(NTSTATUS) Stop();
    STDMETHODIMP_(NTSTATUS) RegisterCallback(_In_ PCALLBACK_FUNCTION Callback,
                                             _In_opt_ PVOID Context,
                                             _Out_ PVOID *Registration);
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(_In_ PVOID Registration);
    STDMETHODIMP_(NTSTATUS) OnIrp(_In_ PIRP Irp);
    STDMETHODIMP_(NTSTATUS) PrepareDevice();
    STDMETHODIMP_(NTSTATUS) Reserved();
    STDMETHODIMP_(NTSTATUS) BuildGraph();
    STDMETHODIMP_(NTSTATUS) GetFeatureSet(_In_ ULONG Capture, _In_ ULONG Category, _Out_ EngineInfo *Info);

    //
    // IAdapterPowerManagement
    //
    STDMETHODIMP_(void) PowerChangeState(_In_ POWER_STATE NewState);
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(_In_ POWER_STATE NewStateQuery);
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(_Inout_ PDEVICE_CAPABILITIES PowerDeviceCaps);

    //
    // For the derived classes and the parsers.
    //

    // Adds one reference and appends; NULL: STATUS_INVALID_PARAMETER.
    NTSTATUS AddEntity(_In_ ITopoEntity *Entity);
    // Takes back the entity AddEntity added last, with its reference; any other: nothing.
    VOID RemoveLastEntity(_In_ ITopoEntity *Entity);
    NTSTATUS AddEngine(_In_ IStreamEngine *Engine);

    // The last entity in list order with the id; no reference added. None: STATUS_UNSUCCESSFUL.
    NTSTATUS FindEntity(_In_ ULONG Id, _Out_ ITopoEntity **Entity);

    // Restore of every entity in list order; the first failure ends the walk and is returned.
    NTSTATUS RestoreEntities();

protected:
    // The last element of a list of entities with the id; no reference added. None:
    // STATUS_UNSUCCESSFUL.
    static NTSTATUS FindLastWithId(_In_opt_ CSimpleList *List, _In_ ULONG Id, _Out_ ITopoEntity **Entity);

    PDEVICE_OBJECT      m_FunctionalDeviceObject;
    PDEVICE_OBJECT      m_LowerDeviceObject;
    PDEVICE_OBJECT      m_PhysicalDeviceObject;
    ULONG               m_PowerState;           // 1 = D0 .. 4 = D3
    PCALLBACK_OBJECT    m_CallbackObject;       // "\Callback\AudioHalAddr%p"
    CSimpleList        *m_EntityList;
    CSimpleList        *m_EngineList;
    EngineInfo          m_DefaultEngineInfo;    // filled by the function classes at device start

private:
    NTSTATUS CreateCallbackObject();
    static NTSTATUS NewList(_Out_ CSimpleList **List);
    static NTSTATUS GetListElement(_In_opt_ CSimpleList *List, _In_ ULONG Index, _Out_ PVOID *Element);
    void BindSelectors();
    void BindUpstream(_In_ PSELECTOR Selector, _In_ ULONG Input, _In_ ULONG SourceId,
                      _In_opt_ const BindFrame *Downstream);
};

typedef CAudioHal *PAUDIOHAL;
