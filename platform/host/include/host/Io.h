//
// host/Io.h: the I/O manager's services for the simulation and the tests.
//
// Loading drivers, describing physical device objects to Plug and Play, sending requests down a
// device stack, the device interfaces that clients see, and simulated user processes that open
// interfaces and send device controls as a Windows application would.
//
#pragma once

#include <wdm.h>

#include <host/Time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host::io {

// Soft-fault categories of the I/O manager (see host/Verifier.h).
inline constexpr const char *kIrpLeak = "irp-leak";
inline constexpr const char *kInterfaceLeak = "interface-leak";
inline constexpr const char *kDeviceLeak = "device-leak";

//
// Drivers.
//
// How the driver's image was linked: with /INTEGRITYCHECK (its signature is checked at load), it
// may register process-notify routines.
struct DriverImage {
    bool forceIntegrity = false;
};
// Creates a driver object for `serviceName`, seeds its service key and calls `entry` with it at
// PASSIVE_LEVEL. On failure the driver object is deleted and NULL returned (status in *status).
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string &serviceName,
                          NTSTATUS *status = nullptr, const DriverImage &image = DriverImage());
// Calls the driver's unload routine (a fault when device objects are left) and deletes the driver
// object.
void UnloadDriver(PDRIVER_OBJECT driver);
// A driver object for a part of the stand-in (a bus driver): every major function fails with
// STATUS_INVALID_DEVICE_REQUEST until `setup` fills them.
PDRIVER_OBJECT CreateSystemDriver(const std::u16string &name,
                                  const std::function<void(PDRIVER_OBJECT)> &setup);
void DeleteSystemDriver(PDRIVER_OBJECT driver);

//
// Physical device objects.
//
struct DeviceDescription {
    std::u16string deviceId;                  // "USB\VID_1234&PID_5678"
    std::u16string instanceId;                // "5&1A2B3C&0&1"
    std::vector<std::u16string> hardwareIds;  // most specific first
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string manufacturer;
    std::u16string friendlyName;
    std::u16string locationInformation;
    // Instance of the device's class key ("...\Control\Class\{class}\0000") holding its driver
    // (software) key.
    std::u16string driverKeyName = u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000";
};

// Makes `pdo` (created by a bus driver) a device that Plug and Play knows: its properties, its
// Enum key, its driver key and its hardware-profile key.
void RegisterPhysicalDevice(PDEVICE_OBJECT pdo, const DeviceDescription &description);
std::u16string InstancePath(PDEVICE_OBJECT pdo);  // "USB\VID_1234&PID_5678\5&1A2B3C&0&1"
// Registry paths of the device's keys ("\Registry\Machine\...").
std::u16string DriverKeyPath(PDEVICE_OBJECT pdo);
std::u16string DeviceParametersKeyPath(PDEVICE_OBJECT pdo);
std::u16string HardwareProfileKeyPath(PDEVICE_OBJECT pdo);

// Plug and Play state kept by the PnP manager: creates are refused before the device started and
// after it was removed.
void SetDeviceStarted(PDEVICE_OBJECT pdo, bool started);
void SetDeviceRemoved(PDEVICE_OBJECT pdo);
// Waits (a kernel wait) until no file of the device is open; false when `timeout` passed first.
bool WaitForFilesClosed(PDEVICE_OBJECT pdo, host::Ticks timeout);

// The power state last given to PoSetPowerState for this device object.
DEVICE_POWER_STATE PowerStateOf(PDEVICE_OBJECT device);

// Top of the device's stack (not referenced).
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
bool IsDeviceObjectDeleted(PDEVICE_OBJECT device);

//
// Physical device objects of the stand-in's bus drivers. Both answer the requests every device
// receives in the same way; each completes the request itself and keeps its own record of it.
//
// The status for a Plug and Play request: start, stop and remove requests succeed, and the
// capabilities are those of a removable device that sleeps in D3 and can enter D2. Any other
// request keeps the status it came with.
NTSTATUS PdoPnpStatus(PIRP irp);
// The status for a power request: set and query power succeed, any other request keeps its
// status. A device power state that is set is given to PoSetPowerState and *deviceStateSet is
// true, so that the bus can record it before completing the request.
NTSTATUS PdoPowerStatus(PDEVICE_OBJECT pdo, PIRP irp, bool *deviceStateSet);

//
// Requests from the system (Plug and Play and power managers): an IRP with one stack location
// per device of the stack, its IoStatus preset to `initialStatus`, sent to the top of the stack
// at PASSIVE_LEVEL; returns the final I/O status once it has completed. The top device object is
// referenced for the duration of the request.
//
IO_STATUS_BLOCK SendPnpIrp(PDEVICE_OBJECT device, UCHAR minorFunction,
                           const std::function<void(PIO_STACK_LOCATION)> &setup = nullptr);
IO_STATUS_BLOCK SendPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE_TYPE type,
                             POWER_STATE state);
// PoRequestPowerIrp(D-state) on the device, waiting until the completion callback has run.
NTSTATUS RequestDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);

//
// Device interfaces.
//
struct InterfaceInfo {
    GUID interfaceClass;
    std::u16string symbolicLink;
    std::u16string referenceString;
    PDEVICE_OBJECT pdo;
    bool enabled;
};
std::vector<InterfaceInfo> Interfaces();                                    // every registration
std::vector<std::u16string> EnabledInterfaces(const GUID &interfaceClass);  // enabled links

// Arrival (enabled) and removal (disabled) of interfaces. As on Windows they are delivered on a
// notification thread of their own, in order; the synchronous mode delivers them on the thread
// that changed the state instead (after the I/O manager's locks are released).
using InterfaceListener = std::function<void(const InterfaceInfo &info, bool arrived)>;
int AddInterfaceListener(InterfaceListener listener);
void RemoveInterfaceListener(int id);
void SetSynchronousInterfaceNotifications(bool synchronous);

//
// Simulated user processes.
//
struct PendingState;

// A device control sent without waiting (as on an overlapped handle). Keep it until it is done.
class PendingRequest {
public:
    explicit PendingRequest(std::shared_ptr<PendingState> state) : m_state(std::move(state)) {}
    ~PendingRequest();
    PendingRequest(const PendingRequest &) = delete;
    PendingRequest &operator=(const PendingRequest &) = delete;

    bool Done() const;
    // Cancels the request when it is still under way (IoCancelIrp), as CancelIoEx does.
    void Cancel();
    // Waits for the completion (a kernel wait: virtual time may move meanwhile); returns the final
    // status and the bytes returned.
    NTSTATUS Wait(ULONG *bytesReturned = nullptr);

private:
    std::shared_ptr<PendingState> m_state;
};

class UserProcess {
public:
    // A process created by `parent` with handle inheritance gets the parent's inheritable handles
    // under the same values. Process-notify routines hear of the creation.
    UserProcess(const std::string &name, bool is32Bit, UserProcess *parent = nullptr);
    // The process exits: its process-notify routines run in its context, then every handle still
    // open closes (a file's cleanup follows its last handle, in whichever process that is).
    ~UserProcess();
    UserProcess(const UserProcess &) = delete;
    UserProcess &operator=(const UserProcess &) = delete;

    PEPROCESS Process() const { return m_process; }
    bool Is32Bit() const { return m_is32Bit; }

    // Opens an enabled interface link (or a device interface's link with a suffix) with the
    // access asked for (GENERIC_READ, GENERIC_WRITE...). The create reaches the top of the
    // device's stack with the file name "\" + reference string. NULL on failure (*status).
    HANDLE CreateFile(const std::u16string &link, ACCESS_MASK desiredAccess, NTSTATUS *status = nullptr);
    // Opens a file relative to an open one (its RelatedFileObject), with a name of `nameLength`
    // bytes that may be binary (as the pin-create name of kernel streaming is); the create reaches
    // the related file's device with the name as given.
    HANDLE CreateFileRelative(HANDLE related, const void *name, size_t nameLength, ACCESS_MASK desiredAccess,
                              NTSTATUS *status = nullptr);
    // A device control through the handle, as DeviceIoControl does: METHOD_BUFFERED copies the
    // input into a system buffer and Information bytes back; METHOD_NEITHER passes the user
    // addresses. The access bits of the code are checked against the handle. Waits for
    // completion; returns the final status and the bytes returned.
    NTSTATUS DeviceIoControl(HANDLE handle, ULONG ioControlCode, const void *input, ULONG inputLength,
                             void *output, ULONG outputLength, ULONG *bytesReturned = nullptr);
    // The same without waiting; the buffers must stay valid until the request is done. A request
    // still pending when the process exits is cancelled and waited for a while, as thread rundown
    // does; one that does not end then is reported.
    std::unique_ptr<PendingRequest> DeviceIoControlAsync(HANDLE handle, ULONG ioControlCode, const void *input,
                                                         ULONG inputLength, void *output, ULONG outputLength);
    NTSTATUS CloseHandle(HANDLE handle);  // any handle of the process
    // DuplicateHandle into `target`, with the same access; NULL when the handle is unknown.
    HANDLE DuplicateHandle(HANDLE handle, UserProcess &target);
    // SetHandleInformation(HANDLE_FLAG_INHERIT); false when the handle is unknown.
    bool SetHandleInheritance(HANDLE handle, bool inherit);

    // Synchronisation objects of the process (see host/Object.h), each a handle with the access
    // asked for: what a driver may do with the handle is checked against it. Waits are kernel
    // waits with a time-out in virtual time (kInfinite: none).
    static constexpr host::Ticks kInfinite = -1;
    HANDLE CreateEvent(bool manualReset, bool initialState, ACCESS_MASK access = EVENT_ALL_ACCESS);
    NTSTATUS SetEvent(HANDLE event);
    NTSTATUS ResetEvent(HANDLE event);
    HANDLE CreateSemaphore(LONG initialCount, LONG maximumCount, ACCESS_MASK access = SEMAPHORE_ALL_ACCESS);
    NTSTATUS ReleaseSemaphore(HANDLE semaphore, LONG count, LONG *previousCount = nullptr);
    // STATUS_WAIT_0, STATUS_TIMEOUT, or the handle's error.
    NTSTATUS WaitForSingleObject(HANDLE handle, host::Ticks timeout = kInfinite);

    // The file object behind a handle (not referenced), NULL when unknown.
    PFILE_OBJECT FileObject(HANDLE handle) const;

private:
    HANDLE Open(PDEVICE_OBJECT pdo, const std::u16string &name, PFILE_OBJECT related, ACCESS_MASK desiredAccess,
                NTSTATUS *status);
    // Sends a device control (DeviceIoControl and DeviceIoControlAsync): its state until it is done.
    std::shared_ptr<PendingState> StartDeviceIoControl(HANDLE handle, ULONG ioControlCode, const void *input,
                                                       ULONG inputLength, void *output, ULONG outputLength);

    PEPROCESS m_process;
    bool m_is32Bit;
    std::mutex m_lock;  // the handle and request lists: a process may use several threads
    std::vector<HANDLE> m_handles;
    std::vector<std::weak_ptr<PendingState>> m_pending;
};

//
// Observation.
//
size_t OutstandingIrpCount();  // allocated and not freed

// Stages a race: `hook` runs on this thread each time a dispatch routine that IoCallDriver called
// returns, before the I/O manager looks at what it returned, until it is replaced (nullptr: none).
// The hook may let other threads complete, free or reuse the IRP meanwhile, as other processors
// may.
void SetDispatchReturnHook(std::function<void(PIRP)> hook);
size_t LiveDeviceObjectCount();

} // namespace host::io
