//
// The host controller's bus thread in the simulated system (see host/UsbBus.h).
//
#include <host/UsbBus.h>
#include <host/Threads.h>

namespace host::usb {

namespace {

constexpr ULONGLONG kFrameTicks = 10000;   // 1 ms in 100 ns units

} // namespace

// The bus frame number is worked out from the interrupt time elapsed since construction, starting
// at firstFrame, and the controller is put on the same frame so that the two begin in step.
Bus::Bus(UsbDeviceModel &device, HcPolicy policy, uint32_t firstFrame)
    : m_device(device), m_hc(device, policy), m_frameOrigin(firstFrame), m_timeOrigin(KeQueryInterruptTime())
{
    // A synchronization event resets itself when it wakes the thread, so several kicks that come
    // before the thread runs lead to a single pass of the loop.
    KeInitializeEvent(&m_wake, SynchronizationEvent, FALSE);
    // A notification event stays signalled once set, so the thread sees the stop request however
    // late it gets to wait.
    KeInitializeEvent(&m_stop, NotificationEvent, FALSE);
    m_hc.SetFrame(firstFrame);
    // Both callbacks capture this; the destructor clears them only after Stop has joined the
    // thread.
    m_hc.SetKick([this] { KeSetEvent(&m_wake, IO_NO_INCREMENT, FALSE); });
    device.SetInDataListener([this] { KeSetEvent(&m_wake, IO_NO_INCREMENT, FALSE); });
    m_thread = host::threads::Create("usb bus", [this] { Run(); });
}

Bus::~Bus()
{
    Stop();
    m_hc.SetKick(nullptr);
    m_device.SetInDataListener(nullptr);
}

void Bus::Stop()
{
    // m_thread is cleared after the join, so a second call, such as the one from the destructor,
    // does nothing.
    if (m_thread != nullptr) {
        KeSetEvent(&m_stop, IO_NO_INCREMENT, FALSE);
        host::threads::Join(m_thread);
        m_thread = nullptr;
    }
}

uint32_t Bus::Frame() const
{
    // Example: with firstFrame 100 and 25000 ticks elapsed, this is 100 + 2 = 102; the uint32_t
    // sum wraps past 2^32.
    return m_frameOrigin + uint32_t((KeQueryInterruptTime() - m_timeOrigin) / kFrameTicks);
}

NTSTATUS Bus::Submit(PURB urb, UrbCompletion completion, const std::function<bool()> &onQueue)
{
    // Moves an idle controller up to the current frame, so the earliest frame of an ASAP
    // isochronous request is counted from now and not from an old frame.
    m_hc.SyncIdle(Frame());
    NTSTATUS status = m_hc.SubmitUrb(urb, std::move(completion), onQueue);
    if (status == STATUS_PENDING) {
        KeSetEvent(&m_wake, IO_NO_INCREMENT, FALSE);
    }
    return status;
}

void Bus::Run()
{
    // The stop event is index 0, so STATUS_WAIT_0 means stop, and stop wins when both events are
    // signalled.
    PVOID objects[2] = {&m_stop, &m_wake};
    KWAIT_BLOCK waitBlocks[2];
    for (;;) {
        // While transfers are pending, wake at the next frame boundary.
        LARGE_INTEGER timeout;
        PLARGE_INTEGER wait = nullptr;
        if (m_hc.HasPendingWork()) {
            ULONGLONG elapsed = KeQueryInterruptTime() - m_timeOrigin;
            // A negative timeout is relative. Example: 25000 ticks elapsed leaves 25000 % 10000 =
            // 5000, so the wait is -(10000 - 5000) = -5000, which ends at the next boundary; with
            // no pending work the wait has no timeout at all.
            timeout.QuadPart = -LONGLONG(kFrameTicks - elapsed % kFrameTicks);
            wait = &timeout;
        }
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                   FALSE, wait, waitBlocks);
        if (status == STATUS_WAIT_0) {
            break;
        }

        KIRQL oldIrql;
        // Frame processing and the completions it runs happen at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        const uint32_t now = Frame();
        m_hc.SyncIdle(now - 1);   // frames without timed work need no executing
        // Example: the controller at 100 and now 103 runs frames 100, 101 and 102 and leaves the
        // controller at 103; the signed difference keeps this right across wraparound.
        while (int32_t(now - m_hc.CurrentFrame()) > 0) {
            m_hc.Advance(1);
        }
        // Sends out completions that were queued outside frame processing, such as those of an
        // unplug that kicked this thread.
        m_hc.DeliverCompletions();
        KeLowerIrql(oldIrql);
    }
}

} // namespace host::usb
