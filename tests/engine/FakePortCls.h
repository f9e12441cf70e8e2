//
// Test doubles for installing a wave subdevice: PortCls's port creation and registration calls
// (the test program links them in place of the platform's), ports with the unregistration
// interfaces, the wave and topology miniports, and the audio function that lists the engines.
//
// Every failure can be injected, and every registration and unregistration is recorded.
//
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/AudioFunction.h"
#include "ks/SubdeviceInfo.h"

class FakeWaveMiniport;

//
// A port: IPort and both unregistration interfaces. It keeps its miniport, as PortCls does,
// until its last reference goes.
//
class FakePort final : public IPort, public IUnregisterSubdevice, public IUnregisterPhysicalConnection
{
public:
    LONG m_Refs = 1;
    PUNKNOWN miniport = nullptr;
    NTSTATUS initStatus = STATUS_SUCCESS;
    NTSTATUS unregisterSubdeviceStatus = STATUS_SUCCESS;
    NTSTATUS unregisterConnectionStatus = STATUS_SUCCESS;
    BOOLEAN offersUnregisterConnection = TRUE;

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_Refs; }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN, PRESOURCELIST) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY *, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                           PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN From, ULONG FromPin,
                                                         PUNKNOWN To, ULONG ToPin) override;
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNICODE_STRING,
                                                                   ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING, ULONG,
                                                                     PUNKNOWN, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

    PUNKNOWN Unknown() { return static_cast<IPort *>(this); }
};

//
// A miniport that answers ISubdeviceInfo: the wave miniport names its subdevice and reports its
// streaming terminal; the topology miniport turns a terminal id into its pin.
//
class FakeMiniport final : public ISubdeviceInfo
{
public:
    LONG m_Refs = 1;
    std::u16string name = u"SPKOut00Wave";
    ULONG streamingTerminal = 0;           // the wave miniport's answer
    ULONG pinOffset = 0;                   // the topology miniport's: pin = terminal + offset
    BOOLEAN isTopology = FALSE;
    NTSTATUS resolveStatus = STATUS_SUCCESS;
    std::vector<ULONG> resolved;           // terminals the topology miniport was asked about

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID *Object) override
    {
        if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_ISubdeviceInfo)) {
            *Object = static_cast<ISubdeviceInfo *>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_Refs; }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--m_Refs; }

    STDMETHODIMP_(NTSTATUS) ResolveTerminal(PULONG Terminal) override
    {
        if (!NT_SUCCESS(resolveStatus)) {
            return resolveStatus;
        }
        if (isTopology) {
            resolved.push_back(*Terminal);
            *Terminal += pinOffset;
        } else {
            *Terminal = streamingTerminal;
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR *Name) override
    {
        *Name = (PWSTR)name.c_str();
        return STATUS_SUCCESS;
    }
};

//
// What the fake PortCls calls saw and what they are to answer. Reset before every test.
//
struct FakePortCls {
    struct Registration {
        PDEVICE_OBJECT device;
        std::u16string name;
        PUNKNOWN port;
    };
    struct Connection {
        PUNKNOWN from;
        ULONG fromPin;
        PUNKNOWN to;
        ULONG toPin;
    };
    struct Creation {
        CLSID classId;
        PUNKNOWN outer;
        POOL_TYPE pool;
        ULONG engineIndex;
    };

    NTSTATUS newPortStatus = STATUS_SUCCESS;
    NTSTATUS portInitStatus = STATUS_SUCCESS;
    NTSTATUS registerSubdeviceStatus = STATUS_SUCCESS;
    NTSTATUS registerConnectionStatus = STATUS_SUCCESS;
    NTSTATUS createMiniportStatus = STATUS_SUCCESS;
    ULONG streamingTerminal = 3;

    std::vector<std::unique_ptr<FakePort>> ports;
    std::vector<std::unique_ptr<FakeMiniport>> miniports;
    std::vector<CLSID> newPortClasses;
    std::vector<Creation> creations;
    std::vector<Registration> registrations;
    std::vector<Registration> unregistrations;
    std::vector<Connection> connections;
    std::vector<Connection> disconnections;

    static FakePortCls &Get();
    static void Reset();
};

// The engine's miniport create routine, backed by FakePortCls.
NTSTATUS CreateFakeWaveMiniport(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                ULONG EngineIndex);
