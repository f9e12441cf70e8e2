//
// Devices.cpp: driver and device objects, device stacks, and the Plug and Play data of physical
// device objects (properties and registry keys).
//
// Device and driver objects are objects of the object manager: a device object deleted with
// IoDeleteDevice stays in memory until its last reference goes (a driver may still use its
// extension while the PnP manager holds the stack during a removal request).
//
#include "IoInternal.h"

#include <host/Object.h>
#include <host/Pool.h>
#include <host/Registry.h>
#include <host/Verifier.h>

#include <set>

namespace iomgr {
namespace {

// Stored in the driver object's DriverSection and deleted in DriverFreed or in ReportDeviceLeaks.
struct DriverInfo {
    std::u16string name;
    std::u16string registryPath;
    // True for system drivers and set again after an unload or a failed DriverEntry.
    // ReportDeviceLeaks and LoadedImageForcesIntegrity skip drivers with this set.
    bool system = false;
    bool forceIntegrity = false;  // the image was linked with /INTEGRITYCHECK
};

POBJECT_TYPE s_deviceType;
POBJECT_TYPE s_driverType;
// Holds each device from IoCreateDevice until DeviceFreed, including devices already deleted but
// still referenced.
std::set<PDEVICE_OBJECT> s_devices;  // not yet freed
std::set<PDRIVER_OBJECT> s_drivers;

const std::u16string kMachine = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet";

// One object holds both the driver and its extension, so DriverExtension points inside the same
// allocation and is freed with it.
struct DriverBody {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
};

DriverInfo *DriverInfoOf(PDRIVER_OBJECT driver)
{
    return static_cast<DriverInfo *>(driver->DriverSection);
}

// The default for every MajorFunction slot. It completes the IRP itself, so the caller must not
// touch the IRP afterwards.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The object manager's delete procedure, run at the last reference. Cleanups run first and without
// the lock while Info(device) is still valid. Interfaces are then forgotten, and the bookkeeping
// is freed last under the lock.
void DeviceFreed(PVOID body)
{
    PDEVICE_OBJECT device = static_cast<PDEVICE_OBJECT>(body);
    DeviceInfo *info = Info(device);
    if (info && !info->deleted) {
        host::verifier::Report(host::verifier::kMisuse,
                               Format("device object %p lost its last reference before IoDeleteDevice", body));
    }
    std::vector<std::function<void()>> cleanups;
    if (info) {
        // Swapping empties the list, so no cleanup runs twice even if this is reached again.
        cleanups.swap(info->cleanups);
    }
    for (auto &cleanup : cleanups) {
        cleanup();
    }
    if (info && info->node) {
        ForgetInterfacesOf(device);
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_devices.erase(device);
    if (info) {
        delete info->node;
        delete info;
        // From here on Info(device) returns null, so IsDeviceObjectDeleted reports true.
        device->DeviceObjectExtension = nullptr;
    }
}

void DriverFreed(PVOID body)
{
    PDRIVER_OBJECT driver = static_cast<PDRIVER_OBJECT>(body);
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_drivers.erase(driver);
    delete DriverInfoOf(driver);
    driver->DriverSection = nullptr;
}

// The new object holds one reference, which LoadDriver, UnloadDriver or DeleteSystemDriver later
// releases.
PDRIVER_OBJECT NewDriverObject(const std::u16string &name, bool system)
{
    auto *body = static_cast<DriverBody *>(host::ob::CreateObject(s_driverType, sizeof(DriverBody), DriverFreed));
    PDRIVER_OBJECT driver = &body->driver;
    auto *info = new DriverInfo;
    info->name = name;
    info->system = system;
    driver->Type = 4;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverSection = info;
    driver->DriverExtension = &body->extension;
    body->extension.DriverObject = driver;
    for (auto &entry : driver->MajorFunction) {
        entry = InvalidDeviceRequest;
    }
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_drivers.insert(driver);
    return driver;
}

// Creates every missing key along `path` (kernel handles, closed again).
void CreateKeyPath(const std::u16string &path)
{
    // Walks each backslash of the path. In \Registry\Machine\SYSTEM\..., the prefixes \Registry (9
    // chars) and \Registry\Machine (17) are skipped. Each longer prefix is created, and the last
    // find returns npos so the full path is created before the loop ends. Creation failures are
    // ignored; a later ZwOpenKey reports them.
    if (host::registry::KeyExists(path)) {
        return;  // the usual case: a device's keys are made when it is added
    }
    size_t position = 0;
    while (position != std::u16string::npos) {
        position = path.find(u'\\', position + 1);
        std::u16string prefix = path.substr(0, position);
        if (prefix.size() <= std::u16string(u"\\Registry\\Machine").size()) {
            continue;
        }
        UNICODE_STRING name;
        name.Buffer = const_cast<PWCH>(prefix.c_str());
        name.Length = name.MaximumLength = (USHORT)(prefix.size() * sizeof(WCHAR));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        HANDLE key = NULL;
        if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL))) {
            ZwClose(key);
        }
    }
}

// Builds a multi-string: each entry ends in a NUL and one more NUL closes the list. {"A","BC"}
// gives A\0BC\0\0, 6 WCHARs, and an empty list gives a single NUL.
std::vector<WCHAR> MultiSz(const std::vector<std::u16string> &strings)
{
    std::vector<WCHAR> out;
    for (const auto &s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// An empty string gives a lone NUL, which IoGetDeviceProperty reports as having no value.
std::vector<WCHAR> Sz(const std::u16string &s)
{
    std::vector<WCHAR> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

} // namespace

// The DeviceObjectExtension slot holds the I/O manager's DeviceInfo; a null device gives null.
DeviceInfo *Info(PDEVICE_OBJECT device)
{
    return device ? static_cast<DeviceInfo *>(device->DeviceObjectExtension) : nullptr;
}

// Follows lower links under the lock down to the device at the bottom of the stack.
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    while (Info(device) && Info(device)->lower) {
        device = Info(device)->lower;
    }
    return device;
}

// Only the bottom device carries a node (set by RegisterPhysicalDevice), so any device in a stack
// finds it this way.
DeviceNode *NodeOf(PDEVICE_OBJECT device)
{
    DeviceInfo *info = Info(BottomOf(device));
    return info ? info->node : nullptr;
}

// The cleanup runs in DeviceFreed. The device must not have been freed yet, since Info is
// dereferenced.
void OnDeviceFreed(PDEVICE_OBJECT device, std::function<void()> cleanup)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Info(device)->cleanups.push_back(std::move(cleanup));
}

// Empties the sets without freeing what they list. It creates the two object types once and
// publishes them through the exported type variables when those exist.
void ResetDevices()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    s_devices.clear();
    s_drivers.clear();
    // The types outlive the system, as the kernel's own do: one pair for the process.
    if (!s_deviceType) {
        s_deviceType = host::ob::CreateType("Device");
        s_driverType = host::ob::CreateType("Driver");
    }
    if (IoDeviceObjectType) {
        *IoDeviceObjectType = s_deviceType;
    }
    if (IoDriverObjectType) {
        *IoDriverObjectType = s_driverType;
    }
}

// Reports only drivers not marked system, meaning those never unloaded. It then frees the I/O
// bookkeeping of every object still alive and empties both sets.
void ReportDeviceLeaks()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    for (PDRIVER_OBJECT driver : s_drivers) {
        DriverInfo *info = DriverInfoOf(driver);
        if (info && !info->system) {
            host::verifier::Report(host::io::kDeviceLeak,
                                   "driver object " + Narrow(info->name) + " was never unloaded");
        }
    }
    // Objects still alive are freed by the object manager without their delete procedures: let
    // go of what the I/O manager keeps for them.
    for (PDEVICE_OBJECT device : s_devices) {
        if (DeviceInfo *info = Info(device)) {
            delete info->node;
            delete info;
            device->DeviceObjectExtension = nullptr;
        }
    }
    s_devices.clear();
    for (PDRIVER_OBJECT driver : s_drivers) {
        delete DriverInfoOf(driver);
        driver->DriverSection = nullptr;
    }
    s_drivers.clear();
}

// True when any loaded image that is not a system driver was linked with forceIntegrity.
bool LoadedImageForcesIntegrity()
{
    // The stand-in loads one driver image at a time beside its own system drivers.
    std::lock_guard<std::recursive_mutex> guard(Lock());
    for (PDRIVER_OBJECT driver : s_drivers) {
        DriverInfo *info = DriverInfoOf(driver);
        if (info && !info->system && info->forceIntegrity) {
            return true;
        }
    }
    return false;
}

} // namespace iomgr

using namespace iomgr;

//
// Device objects.
//
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IoCreateDevice", IO_CALLER);
    *DeviceObject = nullptr;
    // Simulated pool failure under the "Devi" tag; *DeviceObject stays null.
    if (host::pool::ShouldFail(host::pool::Tag("Devi"))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Rounds the object header up to 16 bytes so the extension starts aligned. For example, a
    // 340-byte header gives (340 + 15) & ~15 = 352.
    const size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~(size_t)15;
    auto device = static_cast<PDEVICE_OBJECT>(
        host::ob::CreateObject(s_deviceType, head + DeviceExtensionSize, DeviceFreed));
    device->Type = 3;
    device->Size = (USHORT)(head + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // DO_DEVICE_INITIALIZING stays set until the driver clears it.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    // An extension size of 0 leaves DeviceExtension null.
    device->DeviceExtension = DeviceExtensionSize ? (PUCHAR)device + head : nullptr;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    auto *info = new DeviceInfo;
    info->device = device;
    device->DeviceObjectExtension = info;

    std::lock_guard<std::recursive_mutex> guard(Lock());
    // The device is pushed at the head, so the driver's list runs newest first.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    s_devices.insert(device);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Unlinks the device from its driver's list, marks it deleted and drops the creation reference.
// The memory lives on until the last reference goes. Deleting twice bugchecks, and a device still
// attached below is reported and detached first.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceInfo *info = Info(DeviceObject);
    PDEVICE_OBJECT lower = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        if (!info || info->deleted) {
            BugCheck("INVALID_DEVICE_OBJECT", Format("IoDeleteDevice of %p, already deleted", (void *)DeviceObject),
                     IO_CALLER);
        }
        // A pointer to the link lets the head and a middle entry be removed the same way. A device
        // not found leaves the list as it is.
        PDEVICE_OBJECT *link = &DeviceObject->DriverObject->DeviceObject;
        while (*link && *link != DeviceObject) {
            link = &(*link)->NextDevice;
        }
        if (*link) {
            *link = DeviceObject->NextDevice;
        }
        DeviceObject->NextDevice = nullptr;
        info->deleted = true;
        lower = info->lower;
    }
    if (lower) {
        host::verifier::Report(host::verifier::kMisuse,
                               Format("IoDeleteDevice of %p before IoDetachDevice from %p", (void *)DeviceObject,
                                      (void *)lower));
        IoDetachDevice(lower);
    }
    ObDereferenceObject(DeviceObject);
}

// Attaches to the current top of the target's stack, not to the target itself, and refuses with
// null if that top is deleted. For example, over a PDO with StackSize 1 and an FDO with 2, a
// filter gets 3. The reference taken on top is dropped by IoDetachDevice.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    PDEVICE_OBJECT top;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        top = TargetDevice;
        while (top->AttachedDevice) {
            top = top->AttachedDevice;
        }
        if (Info(top)->deleted) {
            return nullptr;
        }
        top->AttachedDevice = SourceDevice;
        Info(SourceDevice)->lower = top;
        SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    }
    ObReferenceObject(top);
    return top;
}

// TargetDevice is the lower device. The call clears its AttachedDevice and the upper device's
// lower link, and bugchecks when nothing is attached.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
        if (!upper) {
            BugCheck("INVALID_DEVICE_OBJECT",
                     Format("IoDetachDevice of %p, which has no device attached", (void *)TargetDevice), IO_CALLER);
        }
        TargetDevice->AttachedDevice = nullptr;
        Info(upper)->lower = nullptr;
    }
    ObDereferenceObject(TargetDevice);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    while (DeviceObject->AttachedDevice) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    return DeviceObject;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    // The lock is held across the lookup and the reference so the top cannot change in between;
    // the recursive mutex lets IoGetAttachedDevice take it again.
    std::lock_guard<std::recursive_mutex> guard(Lock());
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObReferenceObject(top);
    return top;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

//
// Properties and registry keys of a device.
//
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IoGetDeviceProperty", IO_CALLER);
    DeviceInfo *info = Info(DeviceObject);
    // Only a device with a node, the bottom of a PnP stack, has properties.
    if (!info || !info->node) {
        return STATUS_INVALID_DEVICE_REQUEST;  // only a physical device object has properties
    }
    const host::io::DeviceDescription &d = info->node->description;
    std::vector<WCHAR> value;
    switch (DeviceProperty) {
    case DevicePropertyHardwareID:
        value = MultiSz(d.hardwareIds);
        break;
    case DevicePropertyCompatibleIDs:
        value = MultiSz(d.compatibleIds);
        break;
    case DevicePropertyDeviceDescription:
        value = Sz(d.description);
        break;
    case DevicePropertyManufacturer:
        value = Sz(d.manufacturer);
        break;
    case DevicePropertyFriendlyName:
        value = Sz(d.friendlyName);
        break;
    case DevicePropertyLocationInformation:
        value = Sz(d.locationInformation);
        break;
    case DevicePropertyDriverKeyName:
        value = Sz(d.driverKeyName);
        break;
    case DevicePropertyEnumeratorName:
        // The enumerator is the device ID up to its first backslash, so "USB\X" gives "USB". With
        // no backslash, find returns npos and the whole ID is used.
        value = Sz(d.deviceId.substr(0, d.deviceId.find(u'\\')));
        break;
    case DevicePropertyPhysicalDeviceObjectName:
        value = Sz(u"\\Device\\" + d.instanceId);
        break;
    default:
        return STATUS_INVALID_PARAMETER_2;
    }
    // An empty single string is a lone NUL and counts as missing. The two multi-string properties
    // are always returned, even as just their final NUL.
    if (value.size() <= 1 && DeviceProperty != DevicePropertyHardwareID &&
        DeviceProperty != DevicePropertyCompatibleIDs) {
        return STATUS_OBJECT_NAME_NOT_FOUND;  // the property has no value
    }
    // ResultLength is set before the size check so a caller can retry. For example, "Speaker" plus
    // NUL is 16 bytes, so a 10-byte buffer gets STATUS_BUFFER_TOO_SMALL with 16.
    ULONG size = (ULONG)(value.size() * sizeof(WCHAR));
    *ResultLength = size;
    if (BufferLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(PropertyBuffer, value.data(), size);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey", IO_CALLER);
    *DeviceRegKey = NULL;
    DeviceInfo *info = Info(DeviceObject);
    if (!info || !info->node) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string path;
    switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DRIVER:
        path = host::io::DriverKeyPath(DeviceObject);
        break;
    case PLUGPLAY_REGKEY_DEVICE:
        path = host::io::DeviceParametersKeyPath(DeviceObject);
        break;
    // Both hardware-profile combinations open the same profile key.
    case PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE:
    case PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE:
        path = host::io::HardwareProfileKeyPath(DeviceObject);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // Missing keys are created first, so opening a key for a registered device does not fail for
    // lack of the key.
    CreateKeyPath(path);
    UNICODE_STRING name;
    name.Buffer = const_cast<PWCH>(path.c_str());
    name.Length = name.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    return ZwOpenKey(DeviceRegKey, DesiredAccess, &attributes);
}

//
// Host side.
//
namespace host::io {

// Creates the driver object and its Services key, then runs DriverEntry inside a boundary check.
// On failure it marks the driver system, so it is not reported as a leak, drops the reference and
// returns null. status is optional.
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName, NTSTATUS *status,
                          const DriverImage &image)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "LoadDriver", IO_CALLER);
    PDRIVER_OBJECT driver = NewDriverObject(serviceName, false);
    DriverInfo *info = DriverInfoOf(driver);
    info->forceIntegrity = image.forceIntegrity;
    info->registryPath = kMachine + u"\\Services\\" + serviceName;
    CreateKeyPath(info->registryPath);
    driver->DriverInit = entry;
    // ServiceKeyName points into DriverInfo's own string, which stays valid until DriverFreed. Its
    // length excludes the NUL terminator.
    driver->DriverExtension->ServiceKeyName.Buffer = const_cast<PWCH>(info->name.c_str());
    driver->DriverExtension->ServiceKeyName.Length = (USHORT)(info->name.size() * sizeof(WCHAR));
    driver->DriverExtension->ServiceKeyName.MaximumLength = driver->DriverExtension->ServiceKeyName.Length;

    UNICODE_STRING registryPath;
    registryPath.Buffer = const_cast<PWCH>(info->registryPath.c_str());
    registryPath.Length = (USHORT)(info->registryPath.size() * sizeof(WCHAR));
    registryPath.MaximumLength = registryPath.Length;

    host::verifier::BoundaryCheck boundary;
    NTSTATUS result = entry(driver, &registryPath);
    boundary.Verify("DriverEntry", (const void *)entry);
    if (status) {
        *status = result;
    }
    if (!NT_SUCCESS(result)) {
        if (driver->DeviceObject) {
            host::verifier::Report(kDeviceLeak, "DriverEntry failed and left device objects behind");
        }
        info->system = true;  // not a leak: the I/O manager deletes it
        ObDereferenceObject(driver);
        return nullptr;
    }
    return driver;
}

// Device objects still present are reported, then DriverUnload runs if set. Leftover
// process-notify callbacks are checked, and the driver is marked system so ReportDeviceLeaks skips
// it before its reference is dropped.
void UnloadDriver(PDRIVER_OBJECT driver)
{
    host::verifier::CheckIrql(PASSIVE_LEVEL, "UnloadDriver", IO_CALLER);
    if (driver->DeviceObject) {
        host::verifier::Report(kDeviceLeak, "driver " + Narrow(DriverInfoOf(driver)->name) +
                                                " unloaded while it still has device objects");
    }
    if (driver->DriverUnload) {
        host::verifier::BoundaryCheck boundary;
        driver->DriverUnload(driver);
        boundary.Verify("DriverUnload", (const void *)driver->DriverUnload);
    }
    CheckProcessNotifyRemoved(Narrow(DriverInfoOf(driver)->name));
    DriverInfoOf(driver)->system = true;
    ObDereferenceObject(driver);
}

// The setup callback runs right after creation, before any IRP can reach the driver, to fill its
// dispatch table; DeleteSystemDriver drops the reference.
PDRIVER_OBJECT CreateSystemDriver(const std::u16string &name, const std::function<void(PDRIVER_OBJECT)> &setup)
{
    PDRIVER_OBJECT driver = NewDriverObject(name, true);
    if (setup) {
        setup(driver);
    }
    return driver;
}

void DeleteSystemDriver(PDRIVER_OBJECT driver)
{
    ObDereferenceObject(driver);
}

// Attaches a node to the PDO. Its instance path is deviceId + "\" + instanceId, so "USB\X" and "1"
// give "USB\X\1". noOpenFiles starts signaled, so WaitForFilesClosed returns at once while no file
// is open.
void RegisterPhysicalDevice(PDEVICE_OBJECT pdo, const DeviceDescription &description)
{
    auto *node = new DeviceNode;
    node->pdo = pdo;
    node->description = description;
    node->instancePath = description.deviceId + u"\\" + description.instanceId;
    KeInitializeEvent(&node->noOpenFiles, NotificationEvent, TRUE);
    DeviceNode *previous;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        previous = Info(pdo)->node;
        Info(pdo)->node = node;
    }
    // A device object described again (plugged in again on the same object) keeps only the new
    // description.
    delete previous;
    // The node must be stored before this, since the key path functions read it through NodeOf.
    CreateKeyPath(DeviceParametersKeyPath(pdo));
    CreateKeyPath(DriverKeyPath(pdo));
    CreateKeyPath(HardwareProfileKeyPath(pdo));
}

std::u16string InstancePath(PDEVICE_OBJECT pdo)
{
    DeviceNode *node = NodeOf(pdo);
    return node ? node->instancePath : std::u16string();
}

// These three path functions use NodeOf without a null check, so the device must already be
// registered.
std::u16string DriverKeyPath(PDEVICE_OBJECT pdo)
{
    return kMachine + u"\\Control\\Class\\" + NodeOf(pdo)->description.driverKeyName;
}

std::u16string DeviceParametersKeyPath(PDEVICE_OBJECT pdo)
{
    return kMachine + u"\\Enum\\" + NodeOf(pdo)->instancePath + u"\\Device Parameters";
}

std::u16string HardwareProfileKeyPath(PDEVICE_OBJECT pdo)
{
    return kMachine + u"\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Enum\\" +
           NodeOf(pdo)->instancePath;
}

// A device with no node is left as it is.
void SetDeviceStarted(PDEVICE_OBJECT pdo, bool started)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (DeviceNode *node = NodeOf(pdo)) {
        node->started = started;
    }
}

void SetDeviceRemoved(PDEVICE_OBJECT pdo)
{
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        if (DeviceNode *node = NodeOf(pdo)) {
            node->removed = true;
            node->started = false;
        }
    }
    // Interfaces are disabled after the lock is released.
    DisableInterfacesOf(pdo);
}

// True when the device has no node, or when noOpenFiles is signaled before the timeout. The
// timeout is negated so the wait is relative to now, and a timeout returns false.
bool WaitForFilesClosed(PDEVICE_OBJECT pdo, host::Ticks timeout)
{
    DeviceNode *node = NodeOf(pdo);
    if (!node) {
        return true;
    }
    LARGE_INTEGER due;
    due.QuadPart = -timeout;
    return KeWaitForSingleObject(&node->noOpenFiles, Executive, KernelMode, FALSE, &due) == STATUS_SUCCESS;
}

DEVICE_POWER_STATE PowerStateOf(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return Info(device)->powerState;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device)
{
    return IoGetAttachedDevice(device);
}

// True once IoDeleteDevice ran or once the bookkeeping was released.
bool IsDeviceObjectDeleted(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return Info(device) == nullptr || Info(device)->deleted;
}

// Counts devices created and not yet freed, including deleted ones still referenced.
size_t LiveDeviceObjectCount()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return s_devices.size();
}

} // namespace host::io
