//
// The fake adapter driver of the PortCls tests.
//
#include "FakeAdapter.h"

#include <ksmedia.h>

#include <cstdio>

namespace fake {
namespace {

// Runs a PortCls adapter driver for tests. DriverEntry lets PortCls set up the driver and then
// routes Plug and Play requests through DispatchPnp. AddDevice creates the adapter device and
// stores the lower device and PDO in the driver's extension bytes. The start routine builds an
// adapter object and a topology port bound to a fake miniport through NewObjects. Every step,
// power change and object lifetime is recorded in s_state, the single state all of them share,
// which Reset replaces with fresh options and Current exposes.
State s_state;

// Formats a log entry from a device power state: PowerDeviceD0 has the value 1, so subtracting one
// gives the D-number, e.g. PowerDeviceD3 (4) gives adapter D3.
std::string PowerText(const char *who, POWER_STATE state)
{
    char text[32];
    snprintf(text, sizeof(text), "%s D%d", who, (int)state.DeviceState - 1);
    return text;
}

// The driver's part of the device extension, after PortCls's bytes.
struct AdapterExtension {
    PDEVICE_OBJECT lower;  // referenced until removal
    PDEVICE_OBJECT pdo;
};

// Skips the PORT_CLASS_DEVICE_EXTENSION_SIZE bytes PortCls owns at the start of the extension to
// reach the driver's bytes; AddDevice asks for that size plus room for this structure.
AdapterExtension *ExtensionOf(PDEVICE_OBJECT fdo)
{
    return reinterpret_cast<AdapterExtension *>(static_cast<PUCHAR>(fdo->DeviceExtension) +
                                                PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// Adapter power-management object that logs each power change; its lifetime is counted in
// s_state.adapters, incremented where NewObjects creates it and decremented in the destructor.
class CFakeAdapter : public IAdapterPowerManagement, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CFakeAdapter);
    ~CFakeAdapter() { s_state.adapters--; }
    IMP_IAdapterPowerManagement;
};

// Hands out IUnknown and IAdapterPowerManagement with a new reference each; any other interface
// clears the output and fails with STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CFakeAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(PNONDELEGATINGUNKNOWN(this)));
    } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *object = PVOID(static_cast<IAdapterPowerManagement *>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// Logs the new state and the IRQL it arrived at, so tests can check both its order against the
// miniport's notification and the IRQL.
STDMETHODIMP_(void) CFakeAdapter::PowerChangeState(POWER_STATE NewState)
{
    s_state.log.push_back(PowerText("adapter", NewState));
    s_state.powerIrqls.push_back(KeGetCurrentIrql());
}

STDMETHODIMP_(NTSTATUS) CFakeAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFakeAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    // Reports that the device tolerates surprise removal; every other capability is left as passed
    // in.
    PowerDeviceCaps->SurpriseRemovalOK = TRUE;
    return STATUS_SUCCESS;
}

//
// A topology miniport with one bridge pin. Like real miniports it keeps its port and the
// adapter from Init until it is destroyed.
//
KSDATARANGE s_adapterAnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                               KSDATAFORMAT_SPECIFIER_NONE}};
PKSDATARANGE s_adapterRanges[] = {&s_adapterAnalogRange};

PCPIN_DESCRIPTOR s_pins[] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, s_adapterRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
      nullptr, {0}}},
};

const GUID s_categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};

PCFILTER_DESCRIPTOR s_filter = {0,       nullptr, sizeof(PCPIN_DESCRIPTOR), 1, s_pins, sizeof(PCNODE_DESCRIPTOR),
                                0,       nullptr, 0,                        nullptr, 2, s_categories};

// Topology miniport that holds a reference on the port and adapter passed to Init until its
// destructor, and logs power notifications the way the adapter does.
class CFakeMiniport : public IMiniportTopology, public IPowerNotify, public CUnknown
{
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CFakeMiniport);
    ~CFakeMiniport()
    {
        if (m_port) {
            m_port->Release();
        }
        if (m_adapter) {
            m_adapter->Release();
        }
        s_state.miniports--;
    }
    IMP_IMiniportTopology;
    IMP_IPowerNotify;

private:
    PPORTTOPOLOGY m_port = nullptr;
    PUNKNOWN m_adapter = nullptr;
};

// IID_IMiniport and IID_IMiniportTopology resolve to the same interface pointer.
STDMETHODIMP_(NTSTATUS) CFakeMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(PNONDELEGATINGUNKNOWN(this)));
    } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportTopology)) {
        *object = PVOID(static_cast<IMiniportTopology *>(this));
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
        *object = PVOID(static_cast<IPowerNotify *>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFakeMiniport::GetDescription(PPCFILTER_DESCRIPTOR *Description)
{
    *Description = &s_filter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CFakeMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                             PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

// PAGED_CODE asserts an IRQL at which paged code may run; the two references taken here are the
// ones the destructor releases.
STDMETHODIMP_(NTSTATUS) CFakeMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTTOPOLOGY Port)
{
    PAGED_CODE();
    s_state.log.push_back("miniport init");
    m_port = Port;
    m_port->AddRef();
    m_adapter = UnknownAdapter;
    m_adapter->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CFakeMiniport::PowerChangeNotify(POWER_STATE PowerState)
{
    s_state.log.push_back(PowerText("miniport", PowerState));
    s_state.powerIrqls.push_back(KeGetCurrentIrql());
}

// A new fake adapter and a topology port initialised with a new fake miniport.
NTSTATUS NewObjects(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources, bool initialise, PPORT *port,
                    PUNKNOWN *adapter)
{
    PUNKNOWN miniport = nullptr;
    *port = nullptr;
    *adapter = nullptr;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;

    // Both objects are allocated before either is checked, so if one allocation fails the other is
    // still counted and, for the miniport, released below.
    auto *adapterObject = new (NonPagedPoolNx, kAdapterTag) CFakeAdapter(nullptr);
    auto *miniportObject = new (NonPagedPoolNx, kMiniportTag) CFakeMiniport(nullptr);
    if (adapterObject) {
        // The counters rise only for objects that exist; the destructors bring them back down.
        s_state.adapters++;
        *adapter = PUNKNOWN(PNONDELEGATINGUNKNOWN(adapterObject));
        (*adapter)->AddRef();
    }
    if (miniportObject) {
        s_state.miniports++;
        miniport = PUNKNOWN(PNONDELEGATINGUNKNOWN(miniportObject));
        miniport->AddRef();
    }
    // The port is made only when both objects exist; otherwise status stays
    // STATUS_INSUFFICIENT_RESOURCES and any adapter that was made still goes back to the caller to
    // release.
    if (*adapter && miniport) {
        status = PcNewPort(port, CLSID_PortTopology);
    }
    // With initialise false the port comes back uninitialised and the miniport is never handed to
    // it.
    if (NT_SUCCESS(status) && initialise) {
        status = (*port)->Init(fdo, irp, miniport, *adapter, resources);
    }
    // The local miniport reference is dropped on every path, so after a successful Init only
    // references held elsewhere keep the miniport alive.
    if (miniport) {
        miniport->Release();
    }
    return status;
}

// Start routine given to PortCls: it creates and initialises the port, registers it under
// kSubdeviceName, then registers adapter power management. failStart fails only after all of that
// succeeded, so tests see a start that registered everything and still failed.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources)
{
    PAGED_CODE();
    s_state.log.push_back("start");
    PPORT port = nullptr;
    PUNKNOWN adapter = nullptr;
    NTSTATUS status = NewObjects(fdo, irp, resources, true, &port, &adapter);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(kSubdeviceName), port);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(adapter, fdo);
    }
    if (NT_SUCCESS(status) && s_state.options.failStart) {
        status = STATUS_UNSUCCESSFUL;
    }
    // The routine's own references are dropped on success and failure alike.
    if (port) {
        port->Release();
    }
    if (adapter) {
        adapter->Release();
    }
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PAGED_CODE();
    // Taken before PcAddAdapterDevice, so this is the device at the top of the stack that the new
    // FDO will sit above; the driver keeps this reference until removal.
    PDEVICE_OBJECT lower = IoGetAttachedDeviceReference(pdo);
    // Extension is PortCls's size plus the extra bytes where AdapterExtension lives; on failure
    // the lower reference is dropped here because nothing else will drop it.
    NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartDevice, 20, PORT_CLASS_DEVICE_EXTENSION_SIZE + 0xB8);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(lower);
        return status;
    }
    // The top of the stack is now the FDO PortCls just attached; its reference is needed only to
    // reach the extension and is dropped at once.
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pdo);
    AdapterExtension *extension = ExtensionOf(fdo);
    extension->lower = lower;
    extension->pdo = pdo;
    s_state.fdo = fdo;
    ObDereferenceObject(fdo);
    // failAdd returns failure with the device still attached, unless undoFailedAdd detaches and
    // deletes it, drops the lower reference and clears s_state.fdo.
    if (s_state.options.failAdd) {
        if (s_state.options.undoFailedAdd) {
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
            ObDereferenceObject(lower);
            s_state.fdo = nullptr;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    PAGED_CODE();
    // The minor code and extension are read before PcDispatchIrp, because once the IRP is
    // completed its stack location may no longer be read.
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    AdapterExtension *extension = ExtensionOf(fdo);
    NTSTATUS status = PcDispatchIrp(fdo, irp);
    // PortCls deleted the device object; its memory lasts while the request is in progress.
    if (minor == IRP_MN_REMOVE_DEVICE && NT_SUCCESS(status) && !s_state.options.leakLowerDeviceReference) {
        ObDereferenceObject(extension->lower);
        extension->lower = nullptr;
    }
    return status;
}

} // namespace

State &Current()
{
    return s_state;
}

// Assigning a fresh State clears the log, IRQL list, counters and fdo before the new options are
// stored.
void Reset(const Options &options)
{
    s_state = State();
    s_state.options = options;
}

// The adapter reference NewObjects hands back is released at once; on failure any port is released
// and nulled, so a failed call leaves *port null.
NTSTATUS NewTopologyPort(PDEVICE_OBJECT fdo, PPORT *port, bool initialise)
{
    PUNKNOWN adapter = nullptr;
    NTSTATUS status = NewObjects(fdo, nullptr, nullptr, initialise, port, &adapter);
    if (adapter) {
        adapter->Release();
    }
    if (!NT_SUCCESS(status) && *port) {
        (*port)->Release();
        *port = nullptr;
    }
    return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    // PortCls fills the driver's dispatch table here, so the PnP entry is replaced only
    // afterwards; DispatchPnp then passes each PnP request on to PcDispatchIrp.
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    }
    return status;
}

} // namespace fake
