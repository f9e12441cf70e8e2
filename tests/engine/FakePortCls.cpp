//
// The PortCls calls of subdevice installation, answered by test doubles. The test program is
// linked with these in place of the platform's (see area.cmake).
//

#include "FakePortCls.h"

// A function-local static: one instance, created on first use, shared by every fake port, miniport
// and wrapped call.
FakePortCls &FakePortCls::Get()
{
    static FakePortCls instance;
    return instance;
}

void FakePortCls::Reset()
{
    // Assigning a fresh default destroys every owned port and miniport, clears all records, and
    // restores all injected statuses to success. Any pointer to an earlier port or miniport is
    // invalid afterward.
    Get() = FakePortCls();
}

STDMETHODIMP_(NTSTATUS) FakePort::QueryInterface(REFIID Interface, PVOID *Object)
{
    // IUnregisterPhysicalConnection is offered only while offersUnregisterConnection is set, so a
    // test can make the port lack it.
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IPort)) {
        *Object = static_cast<IPort *>(this);
    } else if (IsEqualGUID(Interface, IID_IUnregisterSubdevice)) {
        *Object = static_cast<IUnregisterSubdevice *>(this);
    } else if (offersUnregisterConnection && IsEqualGUID(Interface, IID_IUnregisterPhysicalConnection)) {
        *Object = static_cast<IUnregisterPhysicalConnection *>(this);
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) FakePort::Release()
{
    // When the count reaches zero, the port gives back the miniport reference taken in Init. The
    // port itself is never deleted here; FakePortCls owns it.
    LONG refs = --m_Refs;
    if (refs == 0 && miniport) {
        miniport->Release();
        miniport = nullptr;
    }
    return (ULONG)refs;
}

STDMETHODIMP_(NTSTATUS) FakePort::Init(PDEVICE_OBJECT, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN, PRESOURCELIST)
{
    // An injected failure returns before the miniport is stored, so no reference is taken.
    if (!NT_SUCCESS(initStatus)) {
        return initStatus;
    }
    miniport = UnknownMiniport;
    miniport->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakePort::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    if (!NT_SUCCESS(unregisterSubdeviceStatus)) {
        return unregisterSubdeviceStatus;
    }
    // Unregistration records the device and the unknown with an empty name, since the call carries
    // no name.
    FakePortCls::Get().unregistrations.push_back({DeviceObject, u"", Unknown});
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) FakePort::UnregisterPhysicalConnection(PDEVICE_OBJECT, PUNKNOWN From, ULONG FromPin,
                                                              PUNKNOWN To, ULONG ToPin)
{
    if (!NT_SUCCESS(unregisterConnectionStatus)) {
        return unregisterConnectionStatus;
    }
    FakePortCls::Get().disconnections.push_back({From, FromPin, To, ToPin});
    return STATUS_SUCCESS;
}

// Records every attempt, including failing ones, before checking the injected status. The new
// miniport copies streamingTerminal at creation, so a later change to the shared value does not
// reach it. FakePortCls owns it, and the caller receives its initial reference.
NTSTATUS CreateFakeWaveMiniport(PUNKNOWN *Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType,
                                ULONG EngineIndex)
{
    FakePortCls &fake = FakePortCls::Get();
    fake.creations.push_back({ClassId, UnknownOuter, PoolType, EngineIndex});
    if (!NT_SUCCESS(fake.createMiniportStatus)) {
        return fake.createMiniportStatus;
    }
    fake.miniports.push_back(std::make_unique<FakeMiniport>());
    fake.miniports.back()->streamingTerminal = fake.streamingTerminal;
    *Unknown = fake.miniports.back().get();
    return STATUS_SUCCESS;
}

extern "C" {

NTSTATUS __wrap_PcNewPort(PPORT *OutPort, REFCLSID ClassId)
{
    FakePortCls &fake = FakePortCls::Get();
    // The class is recorded even when creation is then made to fail. A new port copies
    // portInitStatus, so that value must be set before the port is created.
    fake.newPortClasses.push_back(ClassId);
    if (!NT_SUCCESS(fake.newPortStatus)) {
        return fake.newPortStatus;
    }
    fake.ports.push_back(std::make_unique<FakePort>());
    fake.ports.back()->initStatus = fake.portInitStatus;
    *OutPort = fake.ports.back().get();
    return STATUS_SUCCESS;
}

NTSTATUS __wrap_PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    FakePortCls &fake = FakePortCls::Get();
    // A failed registration returns before anything is recorded, so registrations lists only
    // successful calls; connections below follow the same rule.
    if (!NT_SUCCESS(fake.registerSubdeviceStatus)) {
        return fake.registerSubdeviceStatus;
    }
    fake.registrations.push_back({DeviceObject, Name, Unknown});
    return STATUS_SUCCESS;
}

NTSTATUS __wrap_PcRegisterPhysicalConnection(PDEVICE_OBJECT, PUNKNOWN FromUnknown, ULONG FromPin,
                                             PUNKNOWN ToUnknown, ULONG ToPin)
{
    FakePortCls &fake = FakePortCls::Get();
    if (!NT_SUCCESS(fake.registerConnectionStatus)) {
        return fake.registerConnectionStatus;
    }
    fake.connections.push_back({FromUnknown, FromPin, ToUnknown, ToPin});
    return STATUS_SUCCESS;
}

}  // extern "C"
