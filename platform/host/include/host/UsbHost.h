//
// UsbHost.h: the simulated USB host controller and bus driver, URB level.
//
// The controller owns one port with one device model on it. It validates URBs as a real stack
// does (strict by default), opens pipes on configuration and interface selection, runs control
// transfers against the device, queues bulk, interrupt and isochronous transfers and executes
// them frame by frame (microframe by microframe at high speed) as the bus time advances.
//
// SubmitUrb either finishes the request at once and returns its final status (control
// transfers, selections, every validation failure) or returns STATUS_PENDING; a pending URB is
// finished later by calling its completion, always from Advance, Cancel delivery or
// DeliverCompletions and never from inside SubmitUrb, with no controller lock held.
//
// The I/O-manager side (IRPs, the lower device object, the bus thread at DISPATCH_LEVEL) wraps
// this class.
//
#pragma once

#include <host/UsbDeviceModel.h>

#include <ntstatus.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host::usb {

struct HcPolicy {
    // Refuse what a real stack refuses: OUT packet Length differing from the size its offsets
    // give, packet counts that are not whole frames at high speed, packets over wMaxPacketSize.
    bool strict = true;
    // Frames between the current frame and the first one a new transfer can use.
    uint32_t latencyFrames = 1;
    // Control transfers complete after this many frames (0: before SubmitUrb returns).
    uint32_t controlDelayFrames = 0;
    // Status of transfers of a device that is gone.
    NTSTATUS removalStatus = STATUS_NO_SUCH_DEVICE;
    // Whether Log records isochronous transfers (a long run of them would fill it), and whether
    // their records keep the URB and the OUT data (without: the function, frame, endpoint and
    // status alone, enough to count them).
    bool logIsochronous = true;
    bool logIsochronousBytes = true;
    // Whether Log records transfers at all: a harness that never reads it turns it off, as over
    // many runs it would only grow.
    bool logTransfers = true;
    // Two completions of one pipe at once, as two processors run them: each isochronous
    // completion waits for the next one of its pipe, then the first runs on a thread of its own
    // and the second on the bus thread, overtaking the first right after the first's
    // overtakeAfterRelease-th spin-lock release that leaves it holding none (or once it has
    // returned, when it makes fewer); the first goes on once the second has returned. Any other
    // delivery (an abort, a cancel, a removal) first finishes a completion still waiting.
    bool concurrentCompletions = false;
    uint32_t overtakeAfterRelease = 1;
};

struct PortResult {
    NTSTATUS status;
    ULONG bits;       // USBD_PORT_* when status is a success
};

// One URB as the driver handed it over, and what became of it.
struct UrbRecord {
    uint16_t function = 0;
    std::vector<uint8_t> urb;        // Hdr.Length bytes as submitted
    std::vector<uint8_t> dataOut;    // the transfer buffer of an OUT transfer
    std::optional<SetupPacket> setup;
    uint32_t frame = 0;              // bus frame at submission
    uint8_t endpoint = 0;            // the pipe's endpoint address of a transfer on a pipe (0: none)
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
};

using UrbCompletion = std::function<void(PURB urb, NTSTATUS status)>;

class HostController {
public:
    HostController(UsbDeviceModel &device, HcPolicy policy = {});
    ~HostController();
    HostController(const HostController &) = delete;
    HostController &operator=(const HostController &) = delete;

    HcPolicy &Policy() { return m_policy; }
    bool IsHighSpeed() const { return m_device.GetSpeed() == Speed::High; }

    // URBs. onQueue runs under the controller's lock at the moment a URB becomes pending (before
    // any completion of it can run), so that the caller can mark its request pending; when it
    // returns false the URB is finished as cancelled instead, before SubmitUrb returns.
    NTSTATUS SubmitUrb(PURB urb, UrbCompletion completion,
                       const std::function<bool()> &onQueue = nullptr);
    // Finishes a pending URB with STATUS_CANCELLED / USBD_STATUS_CANCELED; false when the URB is
    // not pending here. The completion is delivered at once (no lock held).
    bool Cancel(PURB urb);

    // Bus time.
    uint32_t CurrentFrame() const;
    void SetFrame(uint32_t frame);
    // Moves the bus time on to frame when no isochronous or delayed control transfer is pending
    // (no skipped frame then had work).
    void SyncIdle(uint32_t frame);
    // Executes the current frame and moves on, n times; completions run after each frame.
    void Advance(uint32_t frames);
    // Delivers completions decided outside frame processing (aborts, removal, resets).
    void DeliverCompletions();
    // Called whenever completions are waiting for DeliverCompletions (to schedule delivery).
    void SetKick(std::function<void()> kick);
    // Frames until the earliest pending transfer can finish (0: nothing pending).
    bool HasPendingWork() const;

    // Port.
    NTSTATUS GetPortStatus(ULONG *bits);
    void SetPortStatusScript(std::vector<PortResult> script);
    NTSTATUS ResetPort();
    NTSTATUS CyclePort();
    void Unplug(std::optional<NTSTATUS> status = std::nullopt);
    bool IsAttached() const;
    uint32_t ResetCount() const;
    uint32_t CycleCount() const;
    // Interrupt or bulk transfers that were still pending when the port was reset.
    uint32_t TransfersPendingAtReset() const;

    // Faults of the bus itself.
    void RefuseBandwidth(uint8_t interfaceNumber, uint8_t alternate);
    void FailNextPipeReset(NTSTATUS status = STATUS_UNSUCCESSFUL);

    // Observation.
    std::vector<UrbRecord> Log() const;
    void ClearLog();
    // Isochronous transfers of the endpoint (its address) that completed with success since the
    // controller was made, counted whether or not Log keeps them.
    uint64_t CompletedIsochronousTransfers(uint8_t endpoint) const;
    size_t PendingCount() const;
    // Notes of what a stricter stack would have refused or warned about.
    std::vector<std::string> Notes() const;

private:
    struct Pipe;
    struct Pending;
    struct Completed {
        PURB urb;
        NTSTATUS status;
        UrbCompletion completion;
    };

    // Runs the completions taken from the queue on the calling thread; in Advance (pairing),
    // concurrentCompletions pairs them first.
    void Deliver(std::vector<Completed> &done, bool pairing);
    static void Run(Completed &c);
    void DeliverAtOnce(Completed &first, Completed &second);

    NTSTATUS Fail(PURB urb, NTSTATUS status, USBD_STATUS usbd, size_t record);
    NTSTATUS SelectConfiguration(PURB urb, size_t record);
    NTSTATUS SelectInterface(PURB urb, size_t record);
    NTSTATUS ControlTransfer(PURB urb, UrbCompletion &completion, size_t record);
    NTSTATUS PipeRequest(PURB urb, size_t record);
    NTSTATUS QueueBulkOrInterrupt(PURB urb, UrbCompletion &completion, size_t record);
    NTSTATUS QueueIsochronous(PURB urb, UrbCompletion &completion, size_t record);

    NTSTATUS Enqueue(std::unique_ptr<Pending> pending);
    Pipe *FindPipe(USBD_PIPE_HANDLE handle);
    bool OpenPipes(uint8_t interfaceNumber, uint8_t alternate, PUSBD_INTERFACE_INFORMATION info,
                   size_t room);
    void ClosePipes(std::optional<uint8_t> interfaceNumber);
    const uint8_t *FindInterface(uint8_t number, uint8_t alternate) const;
    void Finish(Pending &p, NTSTATUS status, USBD_STATUS usbd);
    void NothingTransferred(Pending &p);
    void FinishAll(NTSTATUS status, USBD_STATUS usbd, std::function<bool(const Pending &)> which);
    void ExecuteFrame(uint32_t frame);
    void Record(size_t record, NTSTATUS status, USBD_STATUS usbd);
    std::vector<Completed> TakeCompleted();

    UsbDeviceModel &m_device;
    HcPolicy m_policy;
    mutable std::mutex m_lock;
    uint32_t m_frame = 0x00001000;
    bool m_attached = true;
    NTSTATUS m_goneStatus = STATUS_NO_SUCH_DEVICE;
    std::deque<PortResult> m_portScript;
    uint32_t m_resets = 0, m_cycles = 0, m_pendingAtReset = 0;
    uint64_t m_isochronousCompleted[32] = {};  // by EndpointSlot
    std::set<std::pair<uint8_t, uint8_t>> m_noBandwidth;
    std::optional<NTSTATUS> m_pipeResetFailure;

    uint8_t m_configurationValue = 0;
    std::unique_ptr<int> m_configurationHandle;
    std::vector<std::unique_ptr<Pipe>> m_pipes;       // the open pipes
    // The closed ones stay allocated, so that no pipe opened later gets the handle of one; only
    // the open ones are searched, however many a long run has closed.
    std::vector<std::unique_ptr<Pipe>> m_closedPipes;
    std::vector<std::unique_ptr<int>> m_interfaceHandles;
    std::deque<std::unique_ptr<Pending>> m_pending;
    std::vector<Completed> m_completed;
    IsoInPacket m_isoIn;  // the packet an IN transaction fills, its room kept from one to the next
    std::vector<Pipe *> m_served;  // the pipes a frame served a bulk or interrupt transfer on
    std::vector<Completed> m_held;                    // concurrentCompletions: each waits for its pipe's next
    std::function<void()> m_kick;
    const std::function<bool()> *m_onQueue = nullptr;   // during SubmitUrb

    std::vector<UrbRecord> m_log;
    std::vector<std::string> m_notes;
};

} // namespace host::usb
