//
// IoInternal.h: what the parts of the I/O manager share (not visible outside platform/io and
// platform/portcls).
//
#pragma once

#include <wdm.h>

#include <host/Io.h>
#include <host/Object.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#define IO_CALLER __builtin_return_address(0)

namespace iomgr {

// Guards the I/O manager's tables (devices, IRPs, interfaces, work queues). Never held while a
// driver routine runs.
std::recursive_mutex &Lock();

// Fill byte of buffers the stand-in hands out before anything was written to them.
inline constexpr unsigned char kSystemBufferPoison = 0xCD;

[[noreturn]] void BugCheck(const char *name, const std::string &detail, const void *callSite);
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Narrow(const std::u16string &s);
std::u16string FromUnicodeString(PCUNICODE_STRING s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string GuidText(const GUID &guid);  // "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"

//
// What the I/O manager keeps per device object (DEVICE_OBJECT.DeviceObjectExtension).
//
struct DeviceNode;

struct DeviceInfo {
    PDEVICE_OBJECT device = nullptr;
    PDEVICE_OBJECT lower = nullptr;   // the device this one is attached to
    DeviceNode *node = nullptr;       // Plug and Play data of a physical device object
    bool deleted = false;
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    // Run once when the object's memory is about to be freed (last reference gone).
    std::vector<std::function<void()>> cleanups;
};

// Plug and Play data of a physical device object.
struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    host::io::DeviceDescription description;
    std::u16string instancePath;      // "USB\VID_1234&PID_5678\5&1A2B3C&0&1"
    bool started = false;
    bool removed = false;
    KEVENT noOpenFiles;  // signalled while no file of the device is open
};

DeviceInfo *Info(PDEVICE_OBJECT device);
DeviceNode *NodeOf(PDEVICE_OBJECT device);  // the node of the stack's PDO, or NULL
PDEVICE_OBJECT BottomOf(PDEVICE_OBJECT device);

// Registers `cleanup` to run when the device object is finally freed.
void OnDeviceFreed(PDEVICE_OBJECT device, std::function<void()> cleanup);

//
// IRPs created by the I/O manager itself: on final completion `onComplete` runs instead of the
// threaded-IRP processing, then the IRP is freed.
//
struct IrpSource {
    PEPROCESS process = nullptr;      // requestor (user requests)
    std::function<void(PIRP)> onComplete;
    std::shared_ptr<void> keep;       // what onComplete works on: held until the IRP is freed
};
PIRP AllocateSystemIrp(CCHAR stackSize, IrpSource source);
PEPROCESS RequestorProcess(PIRP irp);

// A request of the system: an IRP sent to the top of `device`'s stack, its first stack location
// filled by `setup`; SendAndWait waits for its completion (PASSIVE_LEVEL) and returns the final
// I/O status. `prepare` may fill the IRP itself, `finish` runs at the final completion. The
// request stays where it is until its completion: the I/O manager runs `finish` and `done` from it.
struct SystemRequest {
    PDEVICE_OBJECT device = nullptr;
    PFILE_OBJECT file = nullptr;
    PEPROCESS process = nullptr;  // a user process as requestor, or NULL
    NTSTATUS initialStatus = STATUS_NOT_SUPPORTED;
    std::function<void(PIO_STACK_LOCATION)> setup;
    std::function<void(PIRP)> prepare;
    std::function<void(PIRP)> finish;
    // Send: runs at the final completion, on the completing thread (SendAndWait sets its own).
    std::function<void(const IO_STATUS_BLOCK &)> done;
    // The I/O manager's own: whether the request completed before IoCallDriver returned, and
    // with what.
    bool completed = false;
    NTSTATUS completedStatus = STATUS_PENDING;
};
IO_STATUS_BLOCK SendAndWait(SystemRequest &request);
// The same without waiting: `done` runs at the final completion, on the completing thread; `owner`
// (what holds the request) is kept with the IRP until then. The top of the stack is returned
// referenced; dereference it once the request is done.
PDEVICE_OBJECT Send(SystemRequest &request, std::shared_ptr<void> owner = nullptr);

//
// Interfaces (device side).
//
void DisableInterfacesOf(PDEVICE_OBJECT pdo);
// The physical device object is gone: its interfaces can no longer be reached.
void ForgetInterfacesOf(PDEVICE_OBJECT pdo);
// The interface whose link starts `path` (followed by nothing or by "\..."): its physical device
// object, whether it is enabled, and the file name a create through the path carries ("\" and the
// reference string when there is one, then the rest of the path).
bool ResolveLink(const std::u16string &path, PDEVICE_OBJECT *pdo, bool *enabled, std::u16string *fileName);

//
// Reset and leak reports of the parts.
//
void ResetIrps();
void ReportIrpLeaks();
void ResetInterfaces();
void ReportInterfaceLeaks();
// Runs `notification` on the Plug and Play notification thread.
void PostNotification(std::function<void()> notification);
// The end of a user process's request once the driver completed it (the completion APC of the
// requesting thread): the I/O manager lets go of the file and device, whether or not the
// process ever waits for the result.
void PostCompletion(std::function<void()> completion);
void StartWorkers();
void StopWorkers();
void ResetDevices();
void ReportDeviceLeaks();
void ResetFiles();
void ReleaseFiles();

// User mappings of MDLs: left when their process exits, or when the system stops.
void ProcessExiting(PEPROCESS process);
// Process-notify routines: the loaded driver image may register them when it was linked with
// /INTEGRITYCHECK; they hear of every user process created and exiting (in its context), and
// none may be left when the driver unloads (a bug check).
bool LoadedImageForcesIntegrity();
void NotifyProcessCreated(PEPROCESS process, PEPROCESS parent);
void NotifyProcessExit(PEPROCESS process);
void CheckProcessNotifyRemoved(const std::string &driverName);
void ResetProcessNotify();
void ReportMappingLeaks();

} // namespace iomgr
