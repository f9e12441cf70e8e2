//
// The simulated host controller and bus driver at URB level (see host/UsbHost.h).
//
#include <host/UsbHost.h>
#include <host/Threads.h>

#include <usbdi.h>
#include <wdm.h>

#include <algorithm>
#include <iterator>
#include <condition_variable>
#include <cstring>

namespace host::usb {

// A pipe's object address is its USBD_PIPE_HANDLE. Closed pipes stay allocated in m_closedPipes,
// so a new pipe never gets the address of an old handle.
struct HostController::Pipe {
    bool open = true;
    uint8_t interfaceNumber = 0, alternate = 0;
    uint8_t address = 0, interval = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    uint32_t maxPacket = 0;        // bytes per (micro)frame, extra transactions included
    uint32_t packetsPerFrame = 1;  // isochronous packets per 1 ms frame
    bool chained = false;          // an ASAP transfer follows the last queued one
    uint32_t nextFrame = 0;

    // Bit 7 of the endpoint address is the direction, with 1 meaning IN.
    bool IsIn() const { return (address & 0x80) != 0; }
};

// One queued request. It is owned by m_pending until a frame, a cancel, an abort, a reset or an
// unplug finishes it.
struct HostController::Pending {
    enum class Kind { Control, BulkOrInterrupt, Isochronous, Hung };
    Kind kind = Kind::Control;
    PURB urb = nullptr;
    UrbCompletion completion;
    // Index into m_log, or SIZE_MAX when the request is not logged or the log has been cleared.
    size_t record = 0;
    Pipe *pipe = nullptr;
    uint8_t endpoint = 0;  // the pipe's endpoint address of an isochronous transfer
    // Delayed control transfer: its result and due frame.
    uint32_t dueFrame = 0;
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    // Isochronous: frame of packet 0, frames covered, packets per frame.
    uint32_t startFrame = 0, frames = 0, pps = 1;
};

namespace {

// An endpoint address's place in a table of the 16 OUT and the 16 IN endpoints.
size_t EndpointSlot(uint8_t address)
{
    // Example: 0x81 (IN endpoint 1) maps to 1 | 16 = 17, and 0x02 (OUT endpoint 2) maps to slot 2.
    return (address & 0x0F) | ((address & 0x80) ? 16 : 0);
}

int32_t FrameDistance(uint32_t from, uint32_t to)
{
    // A signed distance that stays correct across wraparound. Example: from 0xFFFFFFFE to 1 gives
    // 3, and from 1 to 0xFFFFFFFE gives -3.
    return int32_t(to - from);
}

} // namespace

HostController::HostController(UsbDeviceModel &device, HcPolicy policy)
    : m_device(device), m_policy(policy), m_goneStatus(policy.removalStatus)
{
}

HostController::~HostController() = default;

void HostController::SetKick(std::function<void()> kick)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_kick = std::move(kick);
}

uint32_t HostController::CurrentFrame() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frame;
}

void HostController::SetFrame(uint32_t frame)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_frame = frame;
}

// The frame moves only forward, and only when no isochronous or delayed control transfer depends
// on the frames it would skip and no completion is waiting to be delivered.
void HostController::SyncIdle(uint32_t frame)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool timed = std::any_of(m_pending.begin(), m_pending.end(), [](const auto &p) {
        return p->kind == Pending::Kind::Isochronous || p->kind == Pending::Kind::Control;
    });
    // Bulk and interrupt transfers may stay pending, because they are served in whatever frame
    // runs next.
    if (!timed && m_completed.empty() && int32_t(frame - m_frame) > 0) {
        m_frame = frame;
    }
}

bool HostController::IsAttached() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_attached;
}

uint32_t HostController::ResetCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_resets;
}

uint32_t HostController::CycleCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cycles;
}

uint32_t HostController::TransfersPendingAtReset() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pendingAtReset;
}

std::vector<UrbRecord> HostController::Log() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_log;
}

uint64_t HostController::CompletedIsochronousTransfers(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_isochronousCompleted[EndpointSlot(endpoint)];
}

void HostController::ClearLog()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_log.clear();
    for (auto &p : m_pending) {
        // The old indices now point past the end of the log or at new entries, so pending requests
        // drop their record and Record skips them.
        p->record = SIZE_MAX;
    }
}

std::vector<std::string> HostController::Notes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_notes;
}

size_t HostController::PendingCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pending.size();
}

bool HostController::HasPendingWork() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_completed.empty()) {
        return true;
    }
    // Work that frames move on: isochronous packets, delayed control transfers, OUT data and
    // IN transfers the device has data for. A hung request or an IN transfer waiting for the
    // device needs no frame.
    return std::any_of(m_pending.begin(), m_pending.end(), [this](const auto &p) {
        switch (p->kind) {
        case Pending::Kind::Isochronous:
        case Pending::Kind::Control:
            return true;
        case Pending::Kind::BulkOrInterrupt:
            // An OUT transfer completes in the first frame that serves it; an IN transfer moves
            // only when the device has data queued.
            return !p->pipe->IsIn() || m_device.HasInData(p->pipe->address);
        default:
            return false;
        }
    });
}

void HostController::RefuseBandwidth(uint8_t interfaceNumber, uint8_t alternate)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // SelectInterface then fails this interface and alternate setting with
    // USBD_STATUS_NO_BANDWIDTH.
    m_noBandwidth.insert({interfaceNumber, alternate});
}

void HostController::FailNextPipeReset(NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A one-shot: the next non-abort pipe request fails with this status, and the setting is
    // cleared.
    m_pipeResetFailure = status;
}

//
// Bookkeeping.
//

void HostController::Record(size_t record, NTSTATUS status, USBD_STATUS usbd)
{
    // This bounds check also covers SIZE_MAX and records cleared by ClearLog.
    if (record < m_log.size()) {
        m_log[record].status = status;
        m_log[record].usbdStatus = usbd;
    }
}

// Finishes a request synchronously, for success results as well: the URB status is set, the log is
// updated, and the given status is returned without queueing anything.
NTSTATUS HostController::Fail(PURB urb, NTSTATUS status, USBD_STATUS usbd, size_t record)
{
    urb->UrbHeader.Status = usbd;
    Record(record, status, usbd);
    return status;
}

// The completion is moved out, so the caller must take p out of m_pending afterwards. The callback
// runs later, from the list built here, once m_lock is no longer held.
void HostController::Finish(Pending &p, NTSTATUS status, USBD_STATUS usbd)
{
    p.urb->UrbHeader.Status = usbd;
    Record(p.record, status, usbd);
    if (p.kind == Pending::Kind::Isochronous && NT_SUCCESS(status)) {
        m_isochronousCompleted[EndpointSlot(p.endpoint)]++;
    }
    m_completed.push_back({p.urb, status, std::move(p.completion)});
}

void HostController::NothingTransferred(Pending &p)
{
    if (p.kind == Pending::Kind::BulkOrInterrupt) {
        p.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    } else if (p.kind != Pending::Kind::Isochronous) {
        p.urb->UrbControlVendorClassRequest.TransferBufferLength = 0;   // also a descriptor request's
    }
}

void HostController::FinishAll(NTSTATUS status, USBD_STATUS usbd,
                               std::function<bool(const Pending &)> which)
{
    // Each matching request is erased as it is finished, so its moved-out completion never runs
    // twice.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (which(**it)) {
            Pending &p = **it;
            NothingTransferred(p);
            Finish(p, status, usbd);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<HostController::Completed> HostController::TakeCompleted()
{
    // The caller holds m_lock; the swap leaves m_completed empty.
    std::vector<Completed> done;
    done.swap(m_completed);
    return done;
}

namespace {

bool SamePipe(PURB a, PURB b)
{
    // Reads the handle through the isochronous view of the URB; the callers only compare
    // isochronous URBs.
    return a->UrbIsochronousTransfer.PipeHandle == b->UrbIsochronousTransfer.PipeHandle;
}

// Where the two threads of a pair of completions stand.
struct Overtaking {
    std::mutex lock;
    std::condition_variable changed;
    // overtaking is set when the first completion pauses or ends, secondDone when the second has
    // run, and firstDone when the first thread is finished.
    bool overtaking = false, secondDone = false, firstDone = false;

    // The member pointer picks which flag to raise; every waiter is notified under the lock.
    void Set(bool Overtaking::*flag)
    {
        std::lock_guard<std::mutex> guard(lock);
        this->*flag = true;
        changed.notify_all();
    }
    void Await(bool Overtaking::*flag)
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return this->*flag; });
    }
};

} // namespace

void HostController::Run(Completed &c)
{
    // Requests submitted without a completion callback are finished with no call.
    if (c.completion) {
        c.completion(c.urb, c.status);
    }
}

//
// Outside frame processing (pairing false) the completions still waiting for their pipe's next
// go first, before what the request at hand finished. In frame processing one waits only while
// its pipe has a transfer pending that can follow it.
//
void HostController::Deliver(std::vector<Completed> &done, bool pairing)
{
    std::vector<Completed> alone;
    // Held completions are taken only when there is something new to deliver, and they run before
    // it, so each pipe keeps its order.
    if (!pairing && !done.empty()) {
        std::lock_guard<std::mutex> guard(m_lock);
        alone.swap(m_held);
    }
    for (Completed &held : alone) {
        Run(held);
    }
    for (Completed &c : done) {
        std::optional<Completed> first;
        // The first isochronous completion of a pipe in a frame is held back. The next one on the
        // same pipe is then delivered together with it, so that the two run at the same time.
        if (pairing && m_policy.concurrentCompletions && c.urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
            std::lock_guard<std::mutex> guard(m_lock);
            auto it = std::find_if(m_held.begin(), m_held.end(), [&c](const Completed &h) { return SamePipe(h.urb, c.urb); });
            if (it == m_held.end()) {
                m_held.push_back(std::move(c));
                continue;
            }
            first = std::move(*it);
            m_held.erase(it);
        }
        if (first) {
            DeliverAtOnce(*first, c);
        } else {
            Run(c);
        }
    }
    // After the frame, a held completion whose pipe has no isochronous transfer still pending
    // would have nothing to pair with, so it runs alone.
    if (pairing) {
        alone.clear();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto it = m_held.begin(); it != m_held.end();) {
                PURB urb = it->urb;
                const bool follows = std::any_of(m_pending.begin(), m_pending.end(), [urb](const auto &p) {
                    return p->kind == Pending::Kind::Isochronous && SamePipe(p->urb, urb);
                });
                if (follows) {
                    ++it;
                } else {
                    alone.push_back(std::move(*it));
                    it = m_held.erase(it);
                }
            }
        }
        for (Completed &held : alone) {
            Run(held);
        }
    }
}

void HostController::DeliverAtOnce(Completed &first, Completed &second)
{
    auto stage = std::make_shared<Overtaking>();
    // Zero is treated as 1, so the first completion pauses at its first spin lock release at the
    // earliest.
    const uint32_t overtakeAt = std::max<uint32_t>(m_policy.overtakeAfterRelease, 1);
    // first and releases are captured by reference; this works because this function waits for
    // firstDone, and the hook is removed before Run returns.
    PKTHREAD thread = host::threads::Create("usb completion", [stage, overtakeAt, &first] {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        uint32_t releases = 0;
        host::threads::SetSpinLockReleaseHook([stage, overtakeAt, &releases] {
            // At the chosen release the first completion stops and lets the second run to its end
            // on the calling thread, which makes the second overtake the first. If the first
            // releases fewer locks, it finishes first, and overtaking is set at its end.
            if (++releases == overtakeAt) {
                stage->Set(&Overtaking::overtaking);
                stage->Await(&Overtaking::secondDone);
            }
        });
        Run(first);
        host::threads::SetSpinLockReleaseHook(nullptr);
        KeLowerIrql(oldIrql);
        stage->Set(&Overtaking::overtaking);
        stage->Set(&Overtaking::firstDone);
    });
    stage->Await(&Overtaking::overtaking);
    Run(second);
    stage->Set(&Overtaking::secondDone);
    stage->Await(&Overtaking::firstDone);
    // Drops the thread reference that Create returned, after the thread has signalled that it is
    // done.
    ObDereferenceObject(thread);
}

void HostController::DeliverCompletions()
{
    std::vector<Completed> done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Completions are taken under the lock and run outside it, so callbacks may submit again.
        done = TakeCompleted();
    }
    Deliver(done, false);
}

//
// Configuration and pipes.
//

const uint8_t *HostController::FindInterface(uint8_t number, uint8_t alternate) const
{
    const std::vector<uint8_t> &c = m_device.ConfigurationDescriptor(0);
    // The walk is bounded by both wTotalLength (bytes 2 and 3) and the bytes actually held. It
    // stops at a descriptor shorter than 2 or one that runs past the end, so a malformed
    // descriptor cannot loop forever or overrun the buffer.
    size_t end = std::min<size_t>(c.size(), c.size() >= 4 ? size_t(c[2] | c[3] << 8) : 0);
    for (size_t p = 0; p + 2 <= end && c[p] >= 2 && p + c[p] <= end; p += c[p]) {
        // Interface descriptor bytes 2 and 3 are bInterfaceNumber and bAlternateSetting.
        if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[p] >= 9 && c[p + 2] == number &&
            c[p + 3] == alternate) {
            return &c[p];
        }
    }
    return nullptr;
}

HostController::Pipe *HostController::FindPipe(USBD_PIPE_HANDLE handle)
{
    // This is a linear search by pointer, so handles of closed pipes, which have been moved out of
    // m_pipes, are not found.
    for (auto &pipe : m_pipes) {
        if (pipe.get() == handle) {
            return pipe.get();
        }
    }
    return nullptr;
}

void HostController::ClosePipes(std::optional<uint8_t> interfaceNumber)
{
    for (auto &pipe : m_pipes) {
        if (!interfaceNumber || pipe->interfaceNumber == *interfaceNumber) {
            Pipe *closing = pipe.get();
            FinishAll(STATUS_CANCELLED, USBD_STATUS_CANCELED,
                      [closing](const Pending &p) { return p.pipe == closing; });
            pipe->open = false;
        }
    }
    // The stable partition keeps the open pipes in their order, and the closed ones are kept alive
    // in m_closedPipes.
    auto closed = std::stable_partition(m_pipes.begin(), m_pipes.end(),
                                        [](const std::unique_ptr<Pipe> &pipe) { return pipe->open; });
    std::move(closed, m_pipes.end(), std::back_inserter(m_closedPipes));
    m_pipes.erase(closed, m_pipes.end());
}

bool HostController::OpenPipes(uint8_t number, uint8_t alternate,
                               PUSBD_INTERFACE_INFORMATION info, size_t room)
{
    const uint8_t *iface = FindInterface(number, alternate);
    if (iface == nullptr) {
        return false;
    }
    const std::vector<uint8_t> &c = m_device.ConfigurationDescriptor(0);
    // FindInterface found a descriptor, so the configuration holds at least the 4 bytes read here.
    size_t end = std::min<size_t>(c.size(), size_t(c[2] | c[3] << 8));
    std::vector<const uint8_t *> endpoints;
    for (size_t p = size_t(iface - c.data()) + iface[0]; p + 2 <= end && c[p] >= 2 && p + c[p] <= end;
         p += c[p]) {
        // The endpoints of an alternate setting run up to the next interface descriptor; other
        // class descriptors between them are skipped.
        if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            break;
        }
        if (c[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[p] >= 7) {
            endpoints.push_back(&c[p]);
        }
    }
    size_t needed = GET_USBD_INTERFACE_SIZE(endpoints.size());
    // Nothing is written unless both the caller's Length and the bytes left in the URB hold every
    // endpoint of the setting.
    if (info->Length < needed || room < needed) {
        return false;
    }

    info->Class = iface[5];
    info->SubClass = iface[6];
    info->Protocol = iface[7];
    info->Reserved = 0;
    // The interface handle is a fresh heap allocation, so no two handles are equal.
    m_interfaceHandles.push_back(std::make_unique<int>(number));
    info->InterfaceHandle = m_interfaceHandles.back().get();
    info->NumberOfPipes = ULONG(endpoints.size());
    const bool hs = m_device.GetSpeed() == Speed::High;
    for (size_t i = 0; i < endpoints.size(); i++) {
        const uint8_t *e = endpoints[i];
        auto pipe = std::make_unique<Pipe>();
        pipe->interfaceNumber = number;
        pipe->alternate = alternate;
        pipe->address = e[2];
        pipe->type = USBD_PIPE_TYPE(e[3] & 0x3);
        pipe->interval = e[6];
        uint16_t w = uint16_t(e[4] | e[5] << 8);
        // At high speed, bits 11 and 12 add transactions. Example: 0x1400 gives 1024 bytes × (1 +
        // 2) = 3072 per microframe.
        pipe->maxPacket = (w & USB_ENDPOINT_MAX_PACKET_SIZE_MASK) *
                          (hs ? 1 + USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(w) : 1);
        if (hs && pipe->type == UsbdPipeTypeIsochronous) {
            // bInterval 1, 2, 3 and 4 give 8, 4, 2 and 1 packets per frame; 0 counts as 1, and
            // anything above 4 as 4.
            uint8_t interval = std::clamp<uint8_t>(pipe->interval, 1, 4);
            pipe->packetsPerFrame = 8u >> (interval - 1);
        }
        USBD_PIPE_INFORMATION &out = info->Pipes[i];
        out.MaximumPacketSize = uint16_t(std::min<uint32_t>(pipe->maxPacket, 0xFFFF));
        out.EndpointAddress = pipe->address;
        out.Interval = pipe->interval;
        out.PipeType = pipe->type;
        out.PipeHandle = pipe.get();
        // A nonzero MaximumTransferSize supplied by the caller is left as given.
        if (out.MaximumTransferSize == 0) {
            out.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        m_pipes.push_back(std::move(pipe));
    }
    return true;
}

NTSTATUS HostController::SelectConfiguration(PURB urb, size_t record)
{
    auto &select = urb->UrbSelectConfiguration;
    // A null descriptor unconfigures the device: all pipes close and the configuration value drops
    // to 0.
    if (select.ConfigurationDescriptor == nullptr) {
        ClosePipes(std::nullopt);
        m_device.Control({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, {});
        m_configurationValue = 0;
        return Fail(urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS, record);
    }
    const uint8_t value = select.ConfigurationDescriptor->bConfigurationValue;
    if (m_device.Control({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, {}).outcome !=
        ControlOutcome::Ack) {
        return Fail(urb, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED, record);
    }
    // Pipes close only after the device has acknowledged the new configuration, so a refused
    // SET_CONFIGURATION leaves the old pipes usable.
    ClosePipes(std::nullopt);
    m_configurationValue = value;

    PUCHAR cursor = reinterpret_cast<PUCHAR>(&select.Interface);
    PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
    // Walks the interface entries packed after the header, up to UrbHeader.Length. Each entry must
    // fit inside the URB, and its own Length moves to the next one.
    while (cursor + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) <= end) {
        auto info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        if (info->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) ||
            cursor + info->Length > end) {
            return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
        }
        // Alternate setting 0 needs no SET_INTERFACE, because SET_CONFIGURATION has already
        // selected it.
        if (info->AlternateSetting != 0 &&
            m_device.Control({0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting,
                              info->InterfaceNumber, 0}, {}).outcome != ControlOutcome::Ack) {
            return Fail(urb, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED, record);
        }
        if (!OpenPipes(info->InterfaceNumber, info->AlternateSetting, info, size_t(end - cursor))) {
            return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND, record);
        }
        cursor += info->Length;
    }

    // A new handle object for each successful selection, so a ConfigurationHandle from an earlier
    // selection no longer matches in SelectInterface.
    m_configurationHandle = std::make_unique<int>(value);
    select.ConfigurationHandle = m_configurationHandle.get();
    return Fail(urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS, record);
}

NTSTATUS HostController::SelectInterface(PURB urb, size_t record)
{
    auto &select = urb->UrbSelectInterface;
    USBD_INTERFACE_INFORMATION &info = select.Interface;
    // The handle must be the one from the latest successful SELECT_CONFIGURATION.
    if (m_configurationHandle == nullptr ||
        select.ConfigurationHandle != m_configurationHandle.get()) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
    }
    const uint8_t *iface = FindInterface(info.InterfaceNumber, info.AlternateSetting);
    if (iface == nullptr) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND, record);
    }
    // The caller must give room for every pipe of the alternate setting.
    size_t room = urb->UrbHeader.Length - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    // iface[4] is bNumEndpoints of the requested alternate setting.
    if (urb->UrbHeader.Length < GET_SELECT_INTERFACE_REQUEST_SIZE(iface[4]) ||
        info.Length < GET_USBD_INTERFACE_SIZE(iface[4])) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
    }
    if (m_noBandwidth.count({info.InterfaceNumber, info.AlternateSetting})) {
        return Fail(urb, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_NO_BANDWIDTH, record);
    }
    // The device must accept SET_INTERFACE before the old pipes of the interface are closed; a
    // refusal keeps them open.
    if (m_device.Control({0x01, USB_REQUEST_SET_INTERFACE, info.AlternateSetting,
                          info.InterfaceNumber, 0}, {}).outcome != ControlOutcome::Ack) {
        return Fail(urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, record);
    }
    ClosePipes(info.InterfaceNumber);
    if (!OpenPipes(info.InterfaceNumber, info.AlternateSetting, &info, room)) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
    }
    return Fail(urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS, record);
}

//
// Transfers.
//

NTSTATUS HostController::ControlTransfer(PURB urb, UrbCompletion &completion, size_t record)
{
    const uint16_t function = urb->UrbHeader.Function;
    SetupPacket setup;
    PVOID buffer;
    ULONG *length;
    bool in;

    if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        auto &r = urb->UrbControlDescriptorRequest;
        in = true;
        // wValue carries the descriptor type in its high byte and the index in its low byte.
        setup = {0x80, USB_REQUEST_GET_DESCRIPTOR, uint16_t(r.DescriptorType << 8 | r.Index),
                 r.LanguageId, 0};
        buffer = r.TransferBuffer;
        length = &r.TransferBufferLength;
    } else {
        auto &r = urb->UrbControlVendorClassRequest;
        uint8_t type = 0, recipient = 0;
        switch (function) {
        case URB_FUNCTION_CLASS_DEVICE: type = 0x20; recipient = 0; break;
        case URB_FUNCTION_CLASS_INTERFACE: type = 0x20; recipient = 1; break;
        case URB_FUNCTION_CLASS_ENDPOINT: type = 0x20; recipient = 2; break;
        case URB_FUNCTION_CLASS_OTHER: type = 0x20; recipient = 3; break;
        case URB_FUNCTION_VENDOR_DEVICE: type = 0x40; recipient = 0; break;
        case URB_FUNCTION_VENDOR_INTERFACE: type = 0x40; recipient = 1; break;
        case URB_FUNCTION_VENDOR_ENDPOINT: type = 0x40; recipient = 2; break;
        default: type = 0x40; recipient = 3; break;   // URB_FUNCTION_VENDOR_OTHER
        }
        in = USBD_TRANSFER_DIRECTION(r.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
        // Example: an IN URB_FUNCTION_VENDOR_INTERFACE gives 0x80 | 0x40 | 1 = 0xC1 as
        // bmRequestType.
        setup = {uint8_t((in ? 0x80 : 0x00) | type | recipient | r.RequestTypeReservedBits),
                 r.Request, r.Value, r.Index, 0};
        buffer = r.TransferBuffer;
        length = &r.TransferBufferLength;
    }
    // wLength is 16 bits, so longer buffers are refused before anything reaches the device.
    if (*length > 0xFFFF || (*length != 0 && buffer == nullptr)) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
    }
    setup.wLength = uint16_t(*length);
    const bool logged = record < m_log.size();
    if (logged) {
        m_log[record].setup = setup;
    }

    std::vector<uint8_t> out;
    if (!in && *length != 0) {
        out.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + *length);
        if (logged) {
            m_log[record].dataOut = out;
        }
    }

    ControlReply reply = m_device.Control(setup, out);
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    switch (reply.outcome) {
    case ControlOutcome::Ack:
        if (in) {
            // A reply longer than the buffer is cut to the buffer's length without an error.
            size_t n = std::min<size_t>(reply.data.size(), *length);
            if (n != 0) {
                std::memcpy(buffer, reply.data.data(), n);
            }
            *length = ULONG(n);
        }
        break;
    case ControlOutcome::Stall:
        status = STATUS_UNSUCCESSFUL;
        usbd = USBD_STATUS_STALL_PID;
        *length = 0;
        break;
    case ControlOutcome::NoResponse:
        status = STATUS_UNSUCCESSFUL;
        usbd = USBD_STATUS_DEV_NOT_RESPONDING;
        *length = 0;
        break;
    // A hung request goes to the queue and no frame ever finishes it. Only a cancel, a port reset
    // or an unplug ends it.
    case ControlOutcome::Hang: {
        auto p = std::make_unique<Pending>();
        p->kind = Pending::Kind::Hung;
        p->urb = urb;
        p->completion = std::move(completion);
        p->record = record;
        return Enqueue(std::move(p));
    }
    }

    // The device has already been asked and the data copied; a delay only holds back the result.
    // Example: frame 50 with a delay of 3 is delivered once frame 53 is processed.
    if (m_policy.controlDelayFrames == 0) {
        return Fail(urb, status, usbd, record);
    }
    auto p = std::make_unique<Pending>();
    p->kind = Pending::Kind::Control;
    p->urb = urb;
    p->completion = std::move(completion);
    p->record = record;
    p->dueFrame = m_frame + m_policy.controlDelayFrames;
    p->status = status;
    p->usbd = usbd;
    return Enqueue(std::move(p));
}

NTSTATUS HostController::PipeRequest(PURB urb, size_t record)
{
    Pipe *pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, record);
    }
    // Pending transfers of the pipe are cancelled inside this call, and their completions are
    // delivered before the abort returns.
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // Every transfer of the pipe is cancelled; the abort finishes after them.
        FinishAll(STATUS_CANCELLED, USBD_STATUS_CANCELED,
                  [pipe](const Pending &p) { return p.pipe == pipe; });
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        Record(record, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }

    // Reset: the pipe restarts fresh (ASAP transfers begin at the next schedulable frame).
    bool busy = std::any_of(m_pending.begin(), m_pending.end(),
                            [pipe](const auto &p) { return p->pipe == pipe; });
    if (busy) {
        m_notes.push_back("pipe reset with transfers pending");
    }
    if (m_pipeResetFailure) {
        NTSTATUS status = *m_pipeResetFailure;
        m_pipeResetFailure.reset();
        return Fail(urb, status, USBD_STATUS_ERROR_BUSY, record);
    }
    // The next ASAP transfer starts again at the earliest frame instead of following on from the
    // last one queued.
    pipe->chained = false;
    if (pipe->type != UsbdPipeTypeIsochronous) {
        // Every reset function clears an endpoint stall on the device for non-isochronous pipes.
        m_device.Control({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                          pipe->address, 0}, {});
    }
    return Fail(urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS, record);
}

NTSTATUS HostController::QueueBulkOrInterrupt(PURB urb, UrbCompletion &completion, size_t record)
{
    auto &r = urb->UrbBulkOrInterruptTransfer;
    Pipe *pipe = FindPipe(r.PipeHandle);
    if (pipe == nullptr) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, record);
    }
    if (record < m_log.size()) {
        m_log[record].endpoint = pipe->address;
    }
    bool in = USBD_TRANSFER_DIRECTION(r.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
    // The direction flag must match bit 7 of the endpoint, and a nonzero length needs a buffer.
    if ((pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt) ||
        in != pipe->IsIn() || (r.TransferBufferLength != 0 && r.TransferBuffer == nullptr)) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
    }
    if (!in && r.TransferBufferLength != 0 && record < m_log.size()) {
        auto *data = static_cast<uint8_t *>(r.TransferBuffer);
        m_log[record].dataOut.assign(data, data + r.TransferBufferLength);
    }
    auto p = std::make_unique<Pending>();
    p->kind = Pending::Kind::BulkOrInterrupt;
    p->urb = urb;
    p->completion = std::move(completion);
    p->record = record;
    p->pipe = pipe;
    return Enqueue(std::move(p));
}

NTSTATUS HostController::QueueIsochronous(PURB urb, UrbCompletion &completion, size_t record)
{
    auto &r = urb->UrbIsochronousTransfer;
    Pipe *pipe = FindPipe(r.PipeHandle);
    if (pipe == nullptr) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, record);
    }
    if (record < m_log.size()) {
        m_log[record].endpoint = pipe->address;
    }
    const ULONG n = r.NumberOfPackets;
    const bool in = USBD_TRANSFER_DIRECTION(r.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
    if (pipe->type != UsbdPipeTypeIsochronous || n == 0 || n > 1024 ||
        urb->UrbHeader.Length < GET_ISO_URB_SIZE(n) || in != pipe->IsIn() ||
        r.TransferBuffer == nullptr || r.TransferBufferLength == 0) {
        return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
    }
    if (n % pipe->packetsPerFrame != 0) {
        if (m_policy.strict) {
            return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
        }
        m_notes.push_back("isochronous packet count is not a whole number of frames");
    }

    // Packet sizes come from the offsets; Length is only an input for IN transfers.
    for (ULONG i = 0; i < n; i++) {
        ULONG offset = r.IsoPacket[i].Offset;
        // Example: offsets 0, 192 and 384 with a 576-byte buffer give three packets of 192 bytes
        // each.
        ULONG next = i + 1 < n ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength;
        if (offset > next || next > r.TransferBufferLength) {
            return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
        }
        ULONG size = next - offset;
        if (!in && size > pipe->maxPacket) {
            if (m_policy.strict) {
                return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
            }
            m_notes.push_back("isochronous OUT packet larger than wMaxPacketSize");
        }
        if (!in && r.IsoPacket[i].Length != size) {
            if (m_policy.strict) {
                return Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
            }
            m_notes.push_back("isochronous OUT packet Length differs from its offsets");
        }
    }

    const uint32_t earliest = m_frame + m_policy.latencyFrames;
    uint32_t start;
    if (r.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // An ASAP transfer continues right after the last one queued on the pipe, unless that
        // frame is earlier than the earliest allowed. Example: frame 100 with latency 2 gives 102;
        // a chained pipe whose nextFrame is 105 starts at 105, and one whose nextFrame is 101
        // starts at 102.
        start = pipe->chained && FrameDistance(earliest, pipe->nextFrame) >= 0 ? pipe->nextFrame
                                                                              : earliest;
        r.StartFrame = start;
    } else {
        start = r.StartFrame;
        // Only a start too far ahead is refused. A start in the past is accepted, and its early
        // packets are then marked late below.
        if (FrameDistance(m_frame, start) > USBD_ISO_START_FRAME_RANGE) {
            return Fail(urb, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME, record);
        }
    }

    if (!in && record < m_log.size() && m_policy.logIsochronousBytes) {
        auto *data = static_cast<uint8_t *>(r.TransferBuffer);
        m_log[record].dataOut.assign(data, data + r.TransferBufferLength);
    }
    const uint32_t pps = pipe->packetsPerFrame;
    for (ULONG i = 0; i < n; i++) {
        r.IsoPacket[i].Status = USBD_STATUS_PENDING;
        if (in) {
            r.IsoPacket[i].Length = 0;
        }
        // Packets whose frame has begun or passed are never sent.
        if (FrameDistance(earliest, start + i / pps) < 0) {
            r.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
        }
    }
    r.ErrorCount = 0;

    auto p = std::make_unique<Pending>();
    p->kind = Pending::Kind::Isochronous;
    p->urb = urb;
    p->completion = std::move(completion);
    p->record = record;
    p->pipe = pipe;
    p->endpoint = pipe->address;
    p->startFrame = start;
    p->pps = pps;
    // The frame count rounds up. Example: 20 packets at 8 per frame cover 3 frames.
    p->frames = (n + pps - 1) / pps;
    pipe->chained = true;
    pipe->nextFrame = start + p->frames;
    return Enqueue(std::move(p));
}

NTSTATUS HostController::Enqueue(std::unique_ptr<Pending> pending)
{
    // m_onQueue is set only during SubmitUrb. If the caller's callback says no, the request is
    // cancelled at once and still returns STATUS_PENDING, and its completion runs when SubmitUrb
    // delivers.
    if (m_onQueue != nullptr && *m_onQueue && !(*m_onQueue)()) {
        Finish(*pending, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    m_pending.push_back(std::move(pending));
    return STATUS_PENDING;
}

NTSTATUS HostController::SubmitUrb(PURB urb, UrbCompletion completion,
                                   const std::function<bool()> &onQueue)
{
    if (urb == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    std::vector<Completed> done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const uint16_t function = urb->UrbHeader.Function;
        const uint16_t length = urb->UrbHeader.Length;

        size_t minimum;
        // A minimum of 0 marks a function that is not supported; it is still logged before it is
        // failed.
        switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: minimum = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface); break;
        case URB_FUNCTION_SELECT_INTERFACE: minimum = GET_SELECT_INTERFACE_REQUEST_SIZE(0); break;
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL: minimum = sizeof(struct _URB_PIPE_REQUEST); break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: minimum = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER); break;
        case URB_FUNCTION_ISOCH_TRANSFER: minimum = sizeof(struct _URB_ISOCH_TRANSFER); break;
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: minimum = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST); break;
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER: minimum = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST); break;
        default: minimum = 0; break;
        }

        size_t record = SIZE_MAX;
        if (m_policy.logTransfers && (function != URB_FUNCTION_ISOCH_TRANSFER || m_policy.logIsochronous)) {
            UrbRecord rec;
            rec.function = function;
            rec.frame = m_frame;
            if (function == URB_FUNCTION_ISOCH_TRANSFER && !m_policy.logIsochronousBytes) {
                // counted, not kept
            } else if (minimum != 0 && length >= minimum) {
                rec.urb.assign(reinterpret_cast<uint8_t *>(urb), reinterpret_cast<uint8_t *>(urb) + length);
            } else {
                rec.urb.assign(reinterpret_cast<uint8_t *>(urb),
                               reinterpret_cast<uint8_t *>(urb) + sizeof(struct _URB_HEADER));
            }
            m_log.push_back(std::move(rec));
            record = m_log.size() - 1;
        }
        // Points at the caller's callback only while the lock is held and the request is being
        // handled.
        m_onQueue = &onQueue;

        // Checks run in this order: unknown function, then short URB, then detached device.
        if (minimum == 0) {
            status = Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, record);
        } else if (length < minimum) {
            status = Fail(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, record);
        } else if (!m_attached) {
            status = Fail(urb, m_goneStatus, USBD_STATUS_DEVICE_GONE, record);
        } else {
            switch (function) {
            case URB_FUNCTION_SELECT_CONFIGURATION: status = SelectConfiguration(urb, record); break;
            case URB_FUNCTION_SELECT_INTERFACE: status = SelectInterface(urb, record); break;
            case URB_FUNCTION_ABORT_PIPE:
            case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            case URB_FUNCTION_SYNC_RESET_PIPE:
            case URB_FUNCTION_SYNC_CLEAR_STALL: status = PipeRequest(urb, record); break;
            case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: status = QueueBulkOrInterrupt(urb, completion, record); break;
            case URB_FUNCTION_ISOCH_TRANSFER: status = QueueIsochronous(urb, completion, record); break;
            default: status = ControlTransfer(urb, completion, record); break;
            }
        }
        m_onQueue = nullptr;
        done = TakeCompleted();
    }
    // Transfers that the request ended (an abort, a new alternate setting) are finished before
    // it returns; they all failed or were cancelled, so none of them is resubmitted from here.
    Deliver(done, false);
    return status;
}

bool HostController::Cancel(PURB urb)
{
    std::vector<Completed> done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = std::find_if(m_pending.begin(), m_pending.end(),
                               [urb](const auto &p) { return p->urb == urb; });
        if (it == m_pending.end()) {
            return false;
        }
        Pending &p = **it;
        // Completions already waiting are set aside, so that only the cancelled request runs on
        // this thread; the others go back to m_completed for the bus thread.
        std::vector<Completed> others = TakeCompleted();
        NothingTransferred(p);
        Finish(p, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        m_pending.erase(it);
        done = TakeCompleted();
        m_completed = std::move(others);
    }
    Deliver(done, false);
    return true;
}

//
// Frames.
//

void HostController::ExecuteFrame(uint32_t frame)
{
    // The member vector is reused so that frames after the first do not allocate.
    std::vector<Pipe *> &served = m_served;
    served.clear();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        Pending &p = **it;
        bool done = false;

        if (p.kind == Pending::Kind::Control) {
            // Control requests are finished in their due frame or any later one.
            done = FrameDistance(p.dueFrame, frame) >= 0;
            if (done) {
                Finish(p, p.status, p.usbd);
            }
        } else if (p.kind == Pending::Kind::BulkOrInterrupt &&
                   std::find(served.begin(), served.end(), p.pipe) == served.end()) {
            // One transfer per pipe and frame, oldest first.
            served.push_back(p.pipe);
            auto &r = p.urb->UrbBulkOrInterruptTransfer;
            if (!p.pipe->IsIn()) {
                // An OUT transfer completes in full the first time its pipe is served; its data
                // was logged when it was queued.
                done = true;
                Finish(p, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            } else {
                std::vector<uint8_t> data;
                const ULONG requested = r.TransferBufferLength;
                // A stall takes priority over queued data. An IN transfer with neither stays
                // pending, and because it still holds its pipe's turn, later transfers on that
                // pipe wait behind it.
                if (m_device.TakeInStall(p.pipe->address)) {
                    r.TransferBufferLength = 0;
                    done = true;
                    Finish(p, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
                } else if (m_device.TakeInData(p.pipe->address, data, requested)) {
                    size_t n = std::min<size_t>(data.size(), requested);
                    if (n != 0) {   // a zero-length packet carries no bytes to copy
                        std::memcpy(r.TransferBuffer, data.data(), n);
                    }
                    bool shortOk = (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
                    r.TransferBufferLength = ULONG(n);
                    done = true;
                    // Example: with 64 bytes requested, 10 bytes without USBD_SHORT_TRANSFER_OK
                    // end in ERROR_SHORT_TRANSFER with length 10, and 100 bytes copy 64 and end in
                    // DATA_OVERRUN.
                    if (!shortOk && n < requested) {
                        Finish(p, STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER);
                    } else if (n < data.size()) {
                        Finish(p, STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN);
                    } else {
                        Finish(p, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
                    }
                }
            }
        } else if (p.kind == Pending::Kind::Isochronous) {
            auto &r = p.urb->UrbIsochronousTransfer;
            const ULONG n = r.NumberOfPackets;
            // The frame's index within the transfer; frame index k runs packets k·pps up to
            // (k+1)·pps − 1.
            const int32_t index = FrameDistance(p.startFrame, frame);
            if (index >= 0 && uint32_t(index) < p.frames) {
                for (ULONG i = uint32_t(index) * p.pps; i < n && i < (uint32_t(index) + 1) * p.pps; i++) {
                    USBD_ISO_PACKET_DESCRIPTOR &packet = r.IsoPacket[i];
                    if (packet.Status != USBD_STATUS_PENDING) {
                        continue;   // late
                    }
                    const ULONG offset = packet.Offset;
                    const ULONG size = (i + 1 < n ? r.IsoPacket[i + 1].Offset : r.TransferBufferLength) - offset;
                    // Packets are spread evenly over the 8 microframes. Example: with pps 4,
                    // packets 0 to 3 go to microframes 0, 2, 4 and 6; a full-speed pipe uses
                    // microframe 0.
                    const BusTime when{frame, p.pps == 1 ? 0 : (i % p.pps) * (8 / p.pps)};
                    uint8_t *data = static_cast<uint8_t *>(r.TransferBuffer) + offset;
                    if (!p.pipe->IsIn()) {
                        packet.Status = m_device.IsoOut(p.pipe->address, when, data, size);
                    } else {
                        IsoInPacket &in = m_isoIn;
                        in.status = USBD_STATUS_SUCCESS;
                        in.data.clear();
                        m_device.IsoIn(p.pipe->address, when, size, in);
                        size_t copy = std::min<size_t>(in.data.size(), size);
                        if (copy != 0) {   // an empty packet may hold no storage at all
                            std::memcpy(data, in.data.data(), copy);
                        }
                        packet.Length = USBD_SUCCESS(in.status) ? ULONG(copy) : 0;
                        // An overrun is reported even though the bytes that fit were copied; any
                        // other error leaves Length at 0.
                        packet.Status = in.data.size() > size ? USBD_STATUS_DATA_OVERRUN : in.status;
                    }
                }
            }
            // A transfer is done once its last frame has run, or at once if its start was already
            // behind the frame being processed.
            if (index >= 0 && uint32_t(index) + 1 >= p.frames) {
                done = true;
                ULONG errors = 0;
                for (ULONG i = 0; i < n; i++) {
                    if (USBD_ERROR(r.IsoPacket[i].Status)) {
                        errors++;
                    }
                }
                r.ErrorCount = errors;
                // The request fails only when every packet has an error; otherwise per-packet
                // statuses carry the failures.
                if (errors == n) {
                    Finish(p, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
                } else {
                    Finish(p, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
                }
            }
        }

        it = done ? m_pending.erase(it) : std::next(it);
    }
}

void HostController::Advance(uint32_t frames)
{
    // A frame's completions, delivered with no lock held; the list's room goes back to the
    // controller with the next frame's, so that a steady stream allocates none.
    std::vector<Completed> done;
    for (uint32_t i = 0; i < frames; i++) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ExecuteFrame(m_frame);
            m_frame++;
            // The swap hands back the previous frame's emptied vector to be reused.
            done.swap(m_completed);
        }
        // Frame processing delivers with pairing, so isochronous completions on one pipe can be
        // run concurrently.
        Deliver(done, true);
        done.clear();
    }
}

//
// Port.
//

void HostController::SetPortStatusScript(std::vector<PortResult> script)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_portScript.assign(script.begin(), script.end());
}

NTSTATUS HostController::GetPortStatus(ULONG *bits)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Scripted results are used one per call, before the real port state. A failing entry leaves
    // bits unchanged, and a null bits pointer is allowed.
    if (!m_portScript.empty()) {
        PortResult next = m_portScript.front();
        m_portScript.pop_front();
        if (NT_SUCCESS(next.status) && bits != nullptr) {
            *bits = next.bits;
        }
        return next.status;
    }
    if (bits == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *bits = m_attached ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
    return STATUS_SUCCESS;
}

NTSTATUS HostController::ResetPort()
{
    std::vector<Completed> done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Resets are counted even when the device is detached.
        m_resets++;
        if (!m_attached) {
            return m_goneStatus;
        }
        uint32_t periodic = uint32_t(std::count_if(m_pending.begin(), m_pending.end(), [](const auto &p) {
            return p->kind == Pending::Kind::BulkOrInterrupt;
        }));
        if (periodic != 0) {
            m_pendingAtReset += periodic;
            m_notes.push_back("port reset with interrupt or bulk transfers pending");
        }
        // Every pending request is cancelled, including isochronous, delayed control and hung
        // ones.
        FinishAll(STATUS_CANCELLED, USBD_STATUS_CANCELED, [](const Pending &) { return true; });
        m_device.PortReset();
        // The stack restores the configuration and the alternate settings, so pipe handles stay
        // valid across the reset.
        if (m_configurationValue != 0) {
            m_device.Control({0x00, USB_REQUEST_SET_CONFIGURATION, m_configurationValue, 0, 0}, {});
            std::set<std::pair<uint8_t, uint8_t>> selected;
            // Alternate settings are recovered from open pipes, so a selected alternate setting
            // with no endpoints is not sent again.
            for (const auto &pipe : m_pipes) {
                if (pipe->open && pipe->alternate != 0) {
                    selected.insert({pipe->interfaceNumber, pipe->alternate});
                }
            }
            for (const auto &[number, alt] : selected) {
                m_device.Control({0x01, USB_REQUEST_SET_INTERFACE, alt, number, 0}, {});
            }
        }
        // Each pipe's next ASAP transfer starts fresh after the reset.
        for (auto &pipe : m_pipes) {
            pipe->chained = false;
        }
        done = TakeCompleted();
    }
    // Everything pending was cancelled; the caller's thread finishes it.
    Deliver(done, false);
    return STATUS_SUCCESS;
}

NTSTATUS HostController::CyclePort()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_cycles++;
    }
    // Passing no status makes Unplug use the policy's removal status.
    Unplug(std::nullopt);
    return STATUS_SUCCESS;
}

void HostController::Unplug(std::optional<NTSTATUS> status)
{
    std::function<void()> kick;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_attached = false;
        // Later submissions and resets fail with this status while the device is detached.
        m_goneStatus = status.value_or(m_policy.removalStatus);
        FinishAll(m_goneStatus, USBD_STATUS_DEVICE_GONE, [](const Pending &) { return true; });
        // The completions are delivered by the bus thread, which the kick wakes and which calls
        // DeliverCompletions outside the lock.
        if (!m_completed.empty()) {
            kick = m_kick;
        }
    }
    if (kick) {
        kick();
    }
}

} // namespace host::usb
