//
// Adapter.cpp: the adapter driver's entry into PortCls: the driver object's dispatch table, the
// adapter device object, and PcDispatchIrp for Plug and Play, power, create and close.
//
// PortCls keeps its state of an adapter device in a PcDevice; the first bytes of the device
// extension (PortCls's PORT_CLASS_DEVICE_EXTENSION_SIZE bytes) point to it, and the adapter
// driver's own extension follows them.
//
#include "KsInternal.h"

#include "../io/IoInternal.h"

#include <host/System.h>
#include <host/Verifier.h>

#include <deque>
#include <map>
#include <set>
#include <string_view>

namespace pcls {
namespace {

std::mutex s_lock;  // guards the tables of this file
// Holds every FDO made by PcAddAdapterDevice until its device object is freed. DeviceOf answers
// only for members, so IRPs and calls that name any other device object get no PcDevice.
std::set<PDEVICE_OBJECT> s_devices;
// Failures to inject, by function name (looked up without a copy of the name).
std::map<std::string, std::pair<unsigned, NTSTATUS>, std::less<>> s_failures;
std::deque<host::portcls::IrpTraceEntry> s_trace;  // the latest kIrpTraceLength
// Each call of PcForwardContentToDeviceObject appends one record here; only Start empties the
// list.
std::vector<host::portcls::ContentForward> s_forwards;
// Holds one record per LogRegistration call, stamped with the interrupt time; kept until Start.
std::vector<host::portcls::RegistrationEvent> s_registrations;
// What PcForwardContentToDeviceObject returns; SetContentForwardStatus sets it and Start resets it
// to success.
NTSTATUS s_forwardStatus = STATUS_SUCCESS;

// Completion routine of ForwardAndWait: it wakes the waiter and returns
// STATUS_MORE_PROCESSING_REQUIRED. That halts completion, so the IRP stays with the dispatch
// routine, which must complete it itself.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP to the lower device and waits until it comes back; the IRP is then ours again.
NTSTATUS ForwardAndWait(PcDevice *device, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The lower driver gets a copy of our stack location. The completion routine is set for
    // success, error and cancel alike, so the event is signalled however the IRP ends.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device->lower, irp);
    // Only a pending IRP needs the wait; otherwise the completion routine has already run when
    // IoCallDriver returns.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    // The status the lower stack finished with, not IoCallDriver's return value, which is
    // STATUS_PENDING when the wait was needed.
    return irp->IoStatus.Status;
}

// Finishes an IRP this file owns and hands back its status, so dispatch routines can return the
// result directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the IRP on without a completion routine: the lower driver reuses our stack location, and
// its status becomes what the dispatch routine returns.
NTSTATUS PassDown(PcDevice *device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device->lower, irp);
}

// The power notification interfaces of the registered subdevices, referenced.
std::vector<PPOWERNOTIFY> PowerNotifySnapshot(PcDevice *device)
{
    std::vector<PPOWERNOTIFY> out;
    // Each interface is referenced under device->lock and released by NotifySubdevices after use.
    // The PowerChangeNotify calls therefore run without the lock held, while the reference keeps
    // each interface alive during its call.
    std::lock_guard<std::mutex> guard(device->lock);
    for (auto &subdevice : device->subdevices) {
        // Subdevices whose port offers no power notify interface are left out.
        if (PPOWERNOTIFY notify = subdevice.port->PowerNotify()) {
            notify->AddRef();
            out.push_back(notify);
        }
    }
    return out;
}

void NotifySubdevices(PcDevice *device, POWER_STATE state)
{
    for (PPOWERNOTIFY notify : PowerNotifySnapshot(device)) {
        notify->PowerChangeNotify(state);
        notify->Release();
    }
}

// Returns device->power with a reference added under the lock, or null; the caller must Release a
// non-null result. Because the reference is taken under the lock, a concurrent replacement or
// release of device->power cannot drop the last reference while the caller uses it.
PADAPTERPOWERMANAGEMENT ReferencedPower(PcDevice *device)
{
    std::lock_guard<std::mutex> guard(device->lock);
    if (device->power) {
        device->power->AddRef();
    }
    return device->power;
}

NTSTATUS DispatchSetDevicePower(PcDevice *device, PIRP irp, DEVICE_POWER_STATE newState)
{
    POWER_STATE state;
    state.DeviceState = newState;
    DEVICE_POWER_STATE current = device->powerState;
    // Same state again: nothing to tell the adapter, so the IRP goes straight down.
    if (newState == current) {
        PoStartNextPowerIrp(irp);
        return PassDown(device, irp);
    }
    PADAPTERPOWERMANAGEMENT power = ReferencedPower(device);
    // Device states grow toward lower power (D0 is less than D3), so a larger new state means
    // powering down. For example, D0 to D3 takes this branch and D3 to D0 takes the one below.
    if (newState > current) {
        // Going down: the miniports and the adapter first, then the lower stack.
        NotifySubdevices(device, state);
        if (power) {
            power->PowerChangeState(state);
            power->Release();
        }
        PoSetPowerState(device->fdo, DevicePowerState, state);
        // powerState is updated before the IRP goes down, so a repeat IRP for the same state takes
        // the early pass-down above.
        device->powerState = newState;
        PoStartNextPowerIrp(irp);
        return PassDown(device, irp);
    }
    // Coming up: the lower stack first, then the adapter and the miniports.
    NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status)) {
        PoSetPowerState(device->fdo, DevicePowerState, state);
        device->powerState = newState;
        if (power) {
            power->PowerChangeState(state);
        }
        NotifySubdevices(device, state);
    }
    if (power) {
        power->Release();
    }
    PoStartNextPowerIrp(irp);
    return Complete(irp, status);
}

NTSTATUS DispatchPower(PcDevice *device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool devicePower = stack->Parameters.Power.Type == DevicePowerState;
    // Only device power IRPs involve the adapter; system power IRPs and other minor codes go down
    // unchanged.
    if (stack->MinorFunction == IRP_MN_SET_POWER && devicePower) {
        return DispatchSetDevicePower(device, irp, stack->Parameters.Power.State.DeviceState);
    }
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && devicePower) {
        // Without registered power management the query is accepted. With it, a veto from the
        // adapter completes the IRP here with the adapter's status, and the lower stack never sees
        // the query.
        PADAPTERPOWERMANAGEMENT power = ReferencedPower(device);
        if (power) {
            NTSTATUS status = power->QueryPowerChangeState(stack->Parameters.Power.State);
            power->Release();
            if (!NT_SUCCESS(status)) {
                PoStartNextPowerIrp(irp);
                return Complete(irp, status);
            }
        }
        // The query is marked as accepted before it is passed down.
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(irp);
    return PassDown(device, irp);
}

// Detaches device->power under the lock and releases it outside. The pointer is cleared, so a
// second call (REMOVE_DEVICE and the device-freed callback both call this) releases nothing.
void ReleasePowerManagement(PcDevice *device)
{
    PADAPTERPOWERMANAGEMENT power;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        power = device->power;
        device->power = nullptr;
    }
    if (power) {
        power->Release();
    }
}

NTSTATUS DispatchPnp(PcDevice *device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower stack starts first. Only on its success are the translated and raw resources
        // wrapped in one resource list for the adapter's start routine, whose status completes the
        // IRP and sets device->started.
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status)) {
            PRESOURCELIST resources = nullptr;
            status = PcNewResourceList(&resources, nullptr, PagedPool, stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                       stack->Parameters.StartDevice.AllocatedResources);
            if (NT_SUCCESS(status)) {
                host::verifier::BoundaryCheck boundary;
                status = device->startDevice(device->fdo, irp, resources);
                boundary.Verify("adapter start routine", (const void *)device->startDevice);
                // This function's reference on the list is dropped as soon as the start routine
                // returns.
                resources->Release();
            }
            device->started = NT_SUCCESS(status);
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        // The lower stack fills in the capabilities first. The adapter's QueryDeviceCapabilities
        // may then change them, and its status replaces the lower one.
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status)) {
            PADAPTERPOWERMANAGEMENT power = ReferencedPower(device);
            if (power) {
                status = power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
                power->Release();
            }
        }
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        {
            // removed is set under device->lock, the same lock DispatchCreate checks it under.
            std::lock_guard<std::mutex> guard(device->lock);
            device->removed = true;
        }
        // DisableSubdeviceInterfaces runs after removed is set, so once the subdevice interfaces
        // go away DispatchCreate already refuses new opens with STATUS_DELETE_PENDING; files that
        // are already open stay open.
        DisableSubdeviceInterfaces(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        {
            std::lock_guard<std::mutex> guard(device->lock);
            device->removed = true;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The IRP goes down before the subdevices and power management are released and the FDO is
        // detached and deleted.
        NTSTATUS status = PassDown(device, irp);
        ReleaseAllSubdevices(device);
        ReleasePowerManagement(device);
        // fdo is copied out because the device-freed callback registered in PcAddAdapterDevice
        // deletes the PcDevice; nothing reads device from here on.
        PDEVICE_OBJECT fdo = device->fdo;
        IoDetachDevice(device->lower);
        IoDeleteDevice(fdo);
        return status;
    }
    default:
        return PassDown(device, irp);
    }
}

NTSTATUS DispatchCreate(PcDevice *device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (!file) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    irp->IoStatus.Information = 0;
    // An open with a related file object creates a pin on an already open filter; otherwise the
    // file name selects a subdevice.
    if (file->RelatedFileObject) {
        return Complete(irp, CreatePin(device, irp));
    }
    // The name loses one leading backslash and is matched case-insensitively against subdevice
    // names. An open of \Wave finds a subdevice named wave; an empty name matches none and ends in
    // STATUS_OBJECT_NAME_NOT_FOUND.
    std::u16string name = iomgr::FromUnicodeString(&file->FileName);
    if (!name.empty() && name[0] == u'\\') {
        name.erase(0, 1);
    }
    // When AllocationFails reports a failure for the PcFl tag, the open fails as if allocating the
    // filter had failed.
    if (AllocationFails("PcFl")) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    auto *filter = new Filter;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        // Because removed is checked under the lock that the removal IRPs set it under, no filter
        // joins device->filters after removal has begun.
        if (device->removed) {
            delete filter;
            return Complete(irp, STATUS_DELETE_PENDING);
        }
        for (auto &subdevice : device->subdevices) {
            if (!name.empty() && iomgr::EqualNoCase(subdevice.name, name)) {
                filter->port = subdevice.port;
                break;
            }
        }
        if (!filter->port) {
            delete filter;
            return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        }
        // The filter holds its own reference on the port, dropped in DispatchClose, so the port
        // stays referenced while the file is open even if the subdevice is released.
        filter->port->AddRef();
        filter->file = file;
        filter->device = device;
        device->filters.push_back(filter);
    }
    // FsContext is set only after the filter is on device->filters, the list ObjectOf checks.
    file->FsContext = static_cast<KsObject *>(filter);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PcDevice *device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    Filter *filter = nullptr;
    // ObjectOf accepts FsContext only if it is one of this device's filters or pins for this very
    // file, so a context PortCls never gave this file is left alone.
    KsObject *object = ObjectOf(device, file);
    if (object && object->kind == KsKind::Filter) {
        std::lock_guard<std::mutex> guard(device->lock);
        // The filter is unlinked under the lock before it is freed, so ObjectOf on another thread
        // can no longer return it.
        for (auto it = device->filters.begin(); it != device->filters.end(); ++it) {
            if (*it == object) {
                filter = *it;
                device->filters.erase(it);
                break;
            }
        }
    }
    // A file PortCls never opened is closed without touching its context.
    if (filter) {
        // The filter's events are disabled while its port reference is still held, because the
        // miniport's handler hears REMOVE through that port.
        DisableAllEvents(filter);
        file->FsContext = nullptr;
        filter->port->Release();
        delete filter;
    } else if (CPin *pin = PinOf(object)) {
        file->FsContext = nullptr;
        ClosePin(pin);
    }
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PcDevice *device, PIRP irp)
{
    // Cleanup acts only on pins; filters are torn down at close.
    if (CPin *pin = PinOf(ObjectOf(device, IoGetCurrentIrpStackLocation(irp)->FileObject))) {
        CleanupPin(pin);
    }
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PcDevice *device, PIRP irp)
{
    ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_KS_PROPERTY:
        return DispatchKsProperty(device, irp);
    case IOCTL_KS_ENABLE_EVENT:
        return DispatchKsEvent(device, irp, true);
    case IOCTL_KS_DISABLE_EVENT:
        return DispatchKsEvent(device, irp, false);
    case IOCTL_KS_METHOD:
        return Complete(irp, STATUS_NOT_FOUND);  // no filter of PortCls has methods
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM:
    case IOCTL_KS_RESET_STATE:
        return DispatchKsStream(device, irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Runs at driver unload; a device object that is still present at that point is reported as a
// violation.
VOID PortClsUnload(PDRIVER_OBJECT driver)
{
    if (driver->DeviceObject) {
        Violation("the adapter driver is unloaded while it still has device objects");
    }
}

// Empties every table of this file along with the KS records and pins, so each system starts with
// no devices, failures, trace or records.
void Start()
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_devices.clear();
    s_failures.clear();
    s_trace.clear();
    s_forwards.clear();
    s_registrations.clear();
    s_forwardStatus = STATUS_SUCCESS;
    ResetKsRecords();
    ResetPins();
}

void Stop()
{
    // Objects still counted at stop are reported as a leak, giving the total and the number of
    // ports.
    if (g_liveObjects.load() != 0) {
        host::verifier::Report(host::portcls::kLeak,
                               std::to_string(g_liveObjects.load()) + " PortCls objects still alive (" +
                                   std::to_string(g_livePorts.load()) + " ports)");
    }
    // What was left is abandoned with this system: the next one counts its own objects.
    g_liveObjects = 0;
    g_livePorts = 0;
}

// Registers Start and Stop with the host under the name portcls.
host::SubsystemRegistration s_registration{{"portcls", 300, Start, Stop}};

} // namespace

// Returns the KS object behind a file only when FsContext is one of this device's filters or pins
// and that object records this same file. A null device, file or context gives null.
KsObject *ObjectOf(PcDevice *device, PFILE_OBJECT file)
{
    if (!device || !file || !file->FsContext) {
        return nullptr;
    }
    auto object = static_cast<KsObject *>(file->FsContext);
    std::lock_guard<std::mutex> guard(device->lock);
    for (Filter *filter : device->filters) {
        if (filter == object && filter->file == file) {
            return object;
        }
    }
    for (CPin *pin : device->pins) {
        if (AsObject(pin) == object && object->file == file) {
            return object;
        }
    }
    return nullptr;
}

KsObject *ObjectOfAnyDevice(PFILE_OBJECT file)
{
    // The set is copied and s_lock released before the loop, because DeviceOf locks s_lock itself
    // and a std::mutex cannot be locked twice by one thread.
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        devices.assign(s_devices.begin(), s_devices.end());
    }
    // The first device whose filters or pins own the file wins.
    for (PDEVICE_OBJECT device : devices) {
        if (KsObject *object = ObjectOf(DeviceOf(device), file)) {
            return object;
        }
    }
    return nullptr;
}

// Only a device object in s_devices is read, through the PcDevice pointer in the first bytes of
// its extension; any other pointer, null included, gives null.
PcDevice *DeviceOf(PVOID deviceObject)
{
    std::lock_guard<std::mutex> guard(s_lock);
    auto device = static_cast<PDEVICE_OBJECT>(deviceObject);
    if (!device || !s_devices.count(device)) {
        return nullptr;
    }
    return *static_cast<PcDevice **>(device->DeviceExtension);
}

// Counts down the failure armed for a function. After FailCall(name, status, 3), the first two
// calls succeed, the third returns status, and the entry is erased so later calls succeed again. A
// function with nothing armed always gets STATUS_SUCCESS.
NTSTATUS Injected(const char *function)
{
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_failures.find(std::string_view(function));
    if (it == s_failures.end()) {
        return STATUS_SUCCESS;
    }
    if (--it->second.first > 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = it->second.second;
    s_failures.erase(it);
    return status;
}

// Appends one registration or unregistration of an interface name, with the interrupt time of the
// call.
void LogRegistration(PDEVICE_OBJECT deviceObject, const std::u16string &name, bool registered)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_registrations.push_back({deviceObject, name, registered, (int64_t)KeQueryInterruptTime()});
}

void Violation(const std::string &text)
{
    host::verifier::Report(host::portcls::kViolation, text);
}

std::string Narrow(const std::u16string &s)
{
    return iomgr::Narrow(s);
}

} // namespace pcls

using namespace pcls;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    // An injected failure returns before the driver object is touched.
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PcInitializeAdapterDriver", PC_CALLER);
    NTSTATUS status = Injected("PcInitializeAdapterDriver");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Every major function of the driver object is routed to PcDispatchIrp, and the adapter's
    // AddDevice is stored as given.
    for (auto &entry : DriverObject->MajorFunction) {
        entry = PcDispatchIrp;
    }
    DriverObject->DriverUnload = PortClsUnload;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PcAddAdapterDevice", PC_CALLER);
    NTSTATUS status = Injected("PcAddAdapterDevice");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The extension must hold at least PortCls's part. A null start routine or PDO is rejected
    // before any device object is made.
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE || !StartDevice || !PhysicalDeviceObject) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT fdo = nullptr;
    status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                            FILE_DEVICE_SECURE_OPEN | FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The whole extension is zeroed, the adapter's part included, before the PcDevice pointer is
    // written into its first bytes.
    memset(fdo->DeviceExtension, 0, DeviceExtensionSize);
    auto *device = new PcDevice;
    device->fdo = fdo;
    device->pdo = PhysicalDeviceObject;
    device->startDevice = StartDevice;
    device->maxObjects = MaxObjects;
    *static_cast<PcDevice **>(fdo->DeviceExtension) = device;

    device->lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    // If attaching fails, the device object and PcDevice are freed before the FDO ever joins
    // s_devices, so no lookup can find it.
    if (!device->lower) {
        IoDeleteDevice(fdo);
        delete device;
        return STATUS_NO_SUCH_DEVICE;
    }
    {
        std::lock_guard<std::mutex> guard(s_lock);
        // From here on, DeviceOf and PcDispatchIrp recognise the FDO.
        s_devices.insert(fdo);
    }
    // When the device object is freed, the FDO first leaves s_devices so no new lookup finds it;
    // then the subdevices and power management are released and the PcDevice is deleted.
    iomgr::OnDeviceFreed(fdo, [fdo, device] {
        {
            std::lock_guard<std::mutex> guard(s_lock);
            s_devices.erase(fdo);
        }
        ReleaseAllSubdevices(device);
        ReleasePowerManagement(device);
        delete device;
    });
    fdo->Flags |= DO_POWER_PAGABLE;
    // DO_DEVICE_INITIALIZING is cleared last, so the FDO is marked ready only after its PcDevice
    // is in place and registered.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    UCHAR major = stack->MajorFunction;
    UCHAR minor = stack->MinorFunction;
    // The file name, major and minor codes are read before dispatch, because the switch completes
    // or passes on the IRP and it must not be touched afterwards.
    std::u16string fileName = stack->FileObject ? iomgr::FromUnicodeString(&stack->FileObject->FileName)
                                                : std::u16string();
    PcDevice *device = DeviceOf(DeviceObject);
    NTSTATUS status;
    // A device object PortCls did not create, or one already freed, gets
    // STATUS_INVALID_DEVICE_REQUEST.
    if (!device) {
        status = Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    } else {
        switch (major) {
        case IRP_MJ_PNP:
            status = DispatchPnp(device, Irp);
            break;
        case IRP_MJ_POWER:
            status = DispatchPower(device, Irp);
            break;
        case IRP_MJ_CREATE:
            status = DispatchCreate(device, Irp);
            break;
        case IRP_MJ_CLOSE:
            status = DispatchClose(device, Irp);
            break;
        case IRP_MJ_CLEANUP:
            status = DispatchCleanup(device, Irp);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            status = DispatchDeviceControl(device, Irp);
            break;
        case IRP_MJ_SYSTEM_CONTROL:
            status = PassDown(device, Irp);
            break;
        default:
            status = Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
            break;
        }
    }
    // Each IRP adds one trace entry with the status its dispatch returned. Once the deque holds
    // more than kIrpTraceLength entries the oldest is dropped, so with a length of 4 the fifth IRP
    // evicts the first.
    std::lock_guard<std::mutex> guard(s_lock);
    s_trace.push_back(host::portcls::IrpTraceEntry{DeviceObject, major, minor, fileName, status});
    if (s_trace.size() > host::portcls::kIrpTraceLength) {
        s_trace.pop_front();
    }
    return status;
}

// Completes with the given status; the device object is not used.
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement", PC_CALLER);
    NTSTATUS status = Injected("PcRegisterAdapterPowerManagement");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PcDevice *device = DeviceOf(DeviceObject);
    // A device object without a PcDevice, or a null Unknown, is rejected, but only after an armed
    // failure has had its turn.
    if (!device || !Unknown) {
        return STATUS_INVALID_PARAMETER;
    }
    PADAPTERPOWERMANAGEMENT power = nullptr;
    // QueryInterface supplies the reference that device->power keeps.
    status = Unknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID *)&power);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PADAPTERPOWERMANAGEMENT previous;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        previous = device->power;
        device->power = power;
    }
    // A second registration replaces the first; the old interface is released outside
    // device->lock, so its Release never runs with the lock held.
    if (previous) {
        previous->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    NTSTATUS status = Injected("PcGetDeviceProperty");
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PcDevice *device = DeviceOf(DeviceObject);
    // For a PortCls FDO the query goes to its PDO; any other pointer is passed to
    // IoGetDeviceProperty as a device object in its own right.
    PDEVICE_OBJECT pdo = device ? device->pdo : static_cast<PDEVICE_OBJECT>(DeviceObject);
    return IoGetDeviceProperty(pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward)
{
    // Each call is recorded with a copy of the forward structure (left zeroed when DrmForward is
    // null) and answered with s_forwardStatus; Reserved is not read.
    std::lock_guard<std::mutex> guard(s_lock);
    host::portcls::ContentForward record{ContentId, {}};
    if (DrmForward) {
        record.forward = *DrmForward;
    }
    s_forwards.push_back(record);
    return s_forwardStatus;
}

namespace host::portcls {

// Arms a failure: the nth call of the function from now on returns status (see Injected). Arming
// the same function again replaces its count and status.
void FailCall(const std::string &function, NTSTATUS status, unsigned nth)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_failures[function] = {nth, status};
}

void ClearFailures()
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_failures.clear();
}

std::vector<IrpTraceEntry> IrpTrace()
{
    std::lock_guard<std::mutex> guard(s_lock);
    // Returns a copy of the trace, oldest entry first.
    return std::vector<IrpTraceEntry>(s_trace.begin(), s_trace.end());
}

void ClearIrpTrace()
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_trace.clear();
}

bool PowerManagementRegistered(PDEVICE_OBJECT deviceObject)
{
    PcDevice *device = DeviceOf(deviceObject);
    if (!device) {
        return false;
    }
    // True while a power management interface is registered and not yet released.
    std::lock_guard<std::mutex> guard(device->lock);
    return device->power != nullptr;
}

PADAPTERPOWERMANAGEMENT AdapterPowerManagement(PDEVICE_OBJECT deviceObject)
{
    PcDevice *device = DeviceOf(deviceObject);
    // The result carries a reference the caller must Release, or is null.
    return device ? ReferencedPower(device) : nullptr;
}

std::vector<RegistrationEvent> RegistrationLog()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return s_registrations;
}

std::vector<ContentForward> ContentForwards()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return s_forwards;
}

void SetContentForwardStatus(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_forwardStatus = status;
}

} // namespace host::portcls
