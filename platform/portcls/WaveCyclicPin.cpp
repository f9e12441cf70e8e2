//
// WaveCyclicPin.cpp: a pin of a WaveCyclic filter.
//
// A create relative to an open filter, named by the pin-create name, makes a pin: the request is
// checked, the miniport gives a stream, a DMA channel and a service group (NewStream), and the
// pin joins the group as a service sink. KSSTATE is stepped one state at a time. Client requests
// (IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM) pend in order; each time the group services the
// pin (a DPC after the stream called Notify) the pump copies between them and the cyclic buffer
// up to the stream's position.
//
// No stand-in lock is held while the miniport's code runs, but the pin's mutex around SetState
// and SetFormat and the port's control mutex around NewStream.
//
// Statuses of this stand-in where the documentation fixes none: a stream request during a reset:
// STATUS_DEVICE_NOT_READY; a pin create on a topology filter: STATUS_INVALID_DEVICE_REQUEST.
//
#include "KsInternal.h"

#include "../io/IoInternal.h"

#include <host/Verifier.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace pcls {

namespace {

// Guards s_counters and every PinCounters object reached through it. The pump, CountNotify and the
// host queries all take it before they read or write a counter.
std::mutex s_counterLock;  // the counters of every pin
// Counters are held per port as shared_ptrs, so PinCountersOf can still copy the counters of a pin
// that has been closed. An entry goes away only through ForgetPinCounters or ResetPins.
std::map<CPort *, std::vector<std::shared_ptr<host::portcls::PinCounters>>> s_counters;
// When set, ReadBuffer shrinks the DMA buffer to a whole number of framing units. ResetPins clears
// it.
std::atomic<bool> s_trimToFraming{false};

// Passed to SetNotificationFreq at create and after each accepted format; the stream writes its
// frame size back into framing.
const ULONG kNotificationInterval = 10;  // ms
const WCHAR kPinName[] = KSSTRING_Pin;
// The byte length of the pin-create name without its terminating null: the element count less one,
// times sizeof(WCHAR). For example, a 4-character name (5 elements) gives 8 bytes.
const size_t kPinNameBytes = (sizeof(kPinName) / sizeof(WCHAR) - 1) * sizeof(WCHAR);

// A client's stream request while it is queued.
struct StreamRequest {
    PIRP irp = nullptr;
    struct Chunk {
        PUCHAR data;
        ULONG length;
        PKSSTREAM_HEADER header;  // the client's, to set DataUsed (capture)
    };
    // One chunk per stream header that has a nonzero byte count; headers with no bytes add no
    // chunk.
    std::vector<Chunk> chunks;
    // Index of the next chunk to copy; it equals chunks.size() once every chunk is done.
    size_t chunk = 0;
    ULONG offset = 0;            // into the current chunk
    // The whole header buffer's length, reported as Information when the request succeeds, so the
    // client gets its headers back.
    ULONG headerBytes = 0;
    bool inUse = false;          // the pump copies to or from it outside the lock
    bool cancelled = false;
    bool seenByCancel = false;   // its cancel routine has been and left it to the pump
    NTSTATUS status = STATUS_SUCCESS;
};

using Completions = std::vector<std::pair<PIRP, NTSTATUS>>;

} // namespace

// A KsObject of kind Pin that is also the IServiceSink its service group calls. ClosePin deletes
// it, not the reference count.
class CPin : public KsObject, public IServiceSink
{
public:
    CPin() { kind = KsKind::Pin; }
    virtual ~CPin() = default;

    // The pin lives as long as its file; the service group does not reference its members.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID *object) override
    {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
            *object = static_cast<IServiceSink *>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Counting is not done: both always return 1, and the pin is freed only by ClosePin.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void) RequestService() override;  // the pump (DISPATCH_LEVEL)

    NTSTATUS SetState(KSSTATE target);
    NTSTATUS SetFormat(const KSDATAFORMAT *format, ULONG size, const PCPIN_DESCRIPTOR *descriptor);
    void ReadBuffer();
    KSAUDIO_POSITION Position();
    NTSTATUS Queue(PIRP irp, bool write);
    void CancelAll();
    void CancelOne(PIRP irp);
    void Reset(bool begin);

    Filter *filter = nullptr;
    ULONG pinId = 0;
    bool capture = false;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    PUCHAR format = nullptr;  // the kernel copy the stream was given
    ULONG formatSize = 0;
    KMUTEX mutex;             // SetState, SetFormat
    KSSTATE state = KSSTATE_STOP;
    // Frame size returned by SetNotificationFreq; 0 until a stream reports one.
    ULONG framing = 0;
    std::shared_ptr<host::portcls::PinCounters> counters;

private:
    void ResetOffsets();
    // Copies `length` bytes at `offset` of the cyclic buffer to (render) or from (capture) queued
    // requests; returns the bytes no request took.
    ULONG Transfer(ULONG offset, ULONG length);
    // Under the lock: a request off the queue is completed now, unless its cancel routine is on
    // its way (then that completes it).
    void Finish(StreamRequest *request, NTSTATUS status, Completions &done);
    static void Complete(Completions &done);

    KSPIN_LOCK m_lock = 0;  // everything below
    std::deque<StreamRequest *> m_queue;
    std::vector<StreamRequest *> m_orphans;  // off the queue, waiting for their cancel routine
    // True between KSRESET_BEGIN and KSRESET_END. While it is set, Transfer takes no request and
    // Queue refuses new ones.
    bool m_resetting = false;
    // True only while the pin is in RUN; the pump returns without work otherwise.
    bool m_running = false;
    PUCHAR m_buffer = nullptr;
    ULONG m_bufferSize = 0;
    ULONG m_last = 0;          // render: position at the last service; capture: read position
    ULONGLONG m_moved = 0;     // bytes played (render) or taken from the buffer (capture)
    // RequestService reads it before the unlocked GetPosition call and commits only if it is
    // unchanged. A reset or new buffer in between therefore is not overwritten with a stale
    // position.
    ULONG m_generation = 0;    // moves when the offsets are reset

    friend NTSTATUS CreatePin(PcDevice *device, PIRP irp);
    friend void ClosePin(CPin *pin);
};

namespace {

// With KSDATAFORMAT_ATTRIBUTES, the attribute list starts at the next 8-byte boundary after the
// format, and its KSMULTIPLE_ITEM Size counts the whole list. For example, FormatSize 66 rounds to
// 72; with a list Size of 24 the result is 96. Both callers use it only after CheckFormat has
// accepted the format.
ULONG FormatBytes(const KSDATAFORMAT *format)
{
    ULONG size = format->FormatSize;
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        ULONG at = (size + 7) & ~7u;
        size = at + reinterpret_cast<const KSMULTIPLE_ITEM *>(reinterpret_cast<const UCHAR *>(format) + at)->Size;
    }
    return size;
}

// The pin pointer comes from DriverContext[0], set in Queue. The cancel spin lock is dropped
// before the pin's own lock is taken in CancelOne.
void CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    auto pin = static_cast<CPin *>(irp->Tail.Overlay.DriverContext[0]);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    pin->CancelOne(irp);
}

} // namespace

// Zeroes the positions and moves the generation, so a pump already between its two locked sections
// discards its result.
void CPin::ResetOffsets()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_last = 0;
    m_moved = 0;
    m_generation++;
    KeReleaseSpinLock(&m_lock, irql);
}

// With trimming, AllocatedBufferSize 1000 and framing 192 give SetBufferSize(960). A null
// SystemAddress leaves m_bufferSize 0, which keeps the pump and Position idle. The offsets restart
// at 0 because the buffer may have changed.
void CPin::ReadBuffer()
{
    ULONG allocated = dma->AllocatedBufferSize();
    ULONG size = dma->BufferSize();
    ULONG maximum = dma->MaximumBufferSize();
    if (s_trimToFraming && framing && allocated >= framing) {
        dma->SetBufferSize(allocated / framing * framing);
        size = dma->BufferSize();
    }
    if (size > allocated || allocated > maximum) {
        Violation("the DMA channel reports BufferSize " + std::to_string(size) + ", AllocatedBufferSize " +
                  std::to_string(allocated) + ", MaximumBufferSize " + std::to_string(maximum));
    }
    PUCHAR address = static_cast<PUCHAR>(dma->SystemAddress());
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_buffer = address;
    m_bufferSize = address ? size : 0;
    m_last = 0;
    m_moved = 0;
    m_generation++;
    KeReleaseSpinLock(&m_lock, irql);
}

// If IoSetCancelRoutine returns the old routine, the cancel routine can no longer run, so the IRP
// is recorded for completion and the request freed. If it returns null, the cancel routine already
// owns the IRP; the request waits in m_orphans with its status for CancelOne. CancelOne sets
// seenByCancel to skip this test.
void CPin::Finish(StreamRequest *request, NTSTATUS status, Completions &done)
{
    if (request->seenByCancel || IoSetCancelRoutine(request->irp, nullptr)) {
        request->irp->IoStatus.Information = NT_SUCCESS(status) ? request->headerBytes : 0;
        done.push_back({request->irp, status});
        delete request;
    } else {
        request->status = status;
        m_orphans.push_back(request);
    }
}

// Called only after m_lock has been released; each IRP gets the status that Finish recorded.
void CPin::Complete(Completions &done)
{
    for (auto &entry : done) {
        entry.first->IoStatus.Status = entry.second;
        IoCompleteRequest(entry.first, IO_NO_INCREMENT);
    }
    done.clear();
}

// Each pass takes the head request's current chunk under the lock and marks it inUse, copies
// outside the lock, then advances under the lock. While inUse is set, the cancel paths only mark
// the request cancelled and leave it for this loop. For example, length 300 with a head request
// that has 200 bytes left: 200 go to it and it completes, then 100 go to the next request. If none
// is queued, 100 is returned.
ULONG CPin::Transfer(ULONG offset, ULONG length)
{
    Completions done;
    ULONG left = length;
    while (left) {
        PUCHAR client = nullptr;
        ULONG n = 0;
        StreamRequest *request = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&m_lock, &irql);
        // During a reset no request is taken, so the whole remaining length is returned and the
        // caller silences or counts it.
        while (!m_resetting && !m_queue.empty()) {
            request = m_queue.front();
            if (request->chunk < request->chunks.size() && !request->cancelled) {
                break;
            }
            m_queue.pop_front();
            Finish(request, request->cancelled ? STATUS_CANCELLED : STATUS_SUCCESS, done);
            request = nullptr;
        }
        if (request) {
            StreamRequest::Chunk &chunk = request->chunks[request->chunk];
            client = chunk.data + request->offset;
            n = chunk.length - request->offset;
            n = n < left ? n : left;
            request->inUse = true;
        }
        KeReleaseSpinLock(&m_lock, irql);
        if (!request) {
            break;
        }
        if (capture) {
            dma->CopyFrom(client, m_buffer + offset, n);
        } else {
            dma->CopyTo(m_buffer + offset, client, n);
        }
        KeAcquireSpinLock(&m_lock, &irql);
        request->inUse = false;
        StreamRequest::Chunk &chunk = request->chunks[request->chunk];
        request->offset += n;
        if (capture) {
            // DataUsed grows with each copy, so a capture request cancelled partway reports the
            // bytes it already got.
            chunk.header->DataUsed = request->offset;
        }
        if (request->offset == chunk.length) {
            request->chunk++;
            request->offset = 0;
        }
        // A request emptied or cancelled during the copy is completed here, but only while it is
        // still the queue head.
        if ((request->chunk == request->chunks.size() || request->cancelled) && !m_queue.empty() &&
            m_queue.front() == request) {
            m_queue.pop_front();
            Finish(request, request->cancelled ? STATUS_CANCELLED : STATUS_SUCCESS, done);
        }
        KeReleaseSpinLock(&m_lock, irql);
        offset += n;
        left -= n;
    }
    Complete(done);
    return left;
}

// The bytes moved since the last service are the distance from m_last to the current position,
// modulo the buffer size. For example, size 1000, last 900 and position 100 give
// (100+1000-900)%1000 = 200, split into {900,100} and {0,100}. A position exactly equal to m_last
// counts as no movement.
STDMETHODIMP_(void) CPin::RequestService()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    bool running = m_running && m_bufferSize && m_buffer;
    ULONG size = m_bufferSize;
    ULONG last = m_last;
    ULONG generation = m_generation;
    KeReleaseSpinLock(&m_lock, irql);
    {
        std::lock_guard<std::mutex> guard(s_counterLock);
        // Counted even when the pin is not running, so the count covers every call from the group.
        counters->serviceRuns++;
    }
    if (!running) {
        return;
    }
    ULONG position = 0;
    stream->GetPosition(&position);
    // The position is folded into the buffer, since a stream may report a value at or beyond its
    // size.
    position %= size;
    ULONG moved = (position + size - last) % size;

    KeAcquireSpinLock(&m_lock, &irql);
    // The new position and byte count are committed only if no reset or buffer change came between
    // the two locked sections.
    bool current = generation == m_generation;
    ULONGLONG played = m_moved;
    if (current) {
        m_last = position;
        m_moved += moved;
    }
    KeReleaseSpinLock(&m_lock, irql);
    if (!current || !moved) {
        return;
    }
    // The bytes from the old position to the new one, in at most two pieces.
    ULONG pieces[2][2] = {{last, moved}, {0, 0}};
    if (last + moved > size) {
        pieces[0][1] = size - last;
        pieces[1][1] = moved - pieces[0][1];
    }
    for (auto &piece : pieces) {
        ULONG offset = piece[0];
        ULONG length = piece[1];
        if (!length) {
            continue;
        }
        // For render, the bytes the position just passed are refilled from queued requests for the
        // next lap; for capture, they are the newly recorded bytes handed to clients. What no
        // request took is the tail of the piece, starting at at.
        ULONG left = Transfer(offset, length);
        if (!left) {
            continue;
        }
        ULONG at = offset + length - left;
        if (!capture) {
            stream->Silence(m_buffer + at, left);
        }
        std::lock_guard<std::mutex> guard(s_counterLock);
        if (capture) {
            counters->overrunBytes += left;
        } else {
            counters->underrunBytes += left;
            counters->underruns.push_back({at, left});
            // The silence lies where the position just passed, and plays one buffer later.
            counters->underrunsAt.push_back(played + (at + size - last) % size + size);
        }
    }
}

// Holds the pin mutex and walks one state at a time toward the target. For example, STOP to RUN
// calls the stream with ACQUIRE, PAUSE, then RUN. It stops at the first failure, and state stays
// at the last step the stream accepted.
NTSTATUS CPin::SetState(KSSTATE target)
{
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    while (state != target && NT_SUCCESS(status)) {
        KSSTATE next = (KSSTATE)(target > state ? state + 1 : state - 1);
        // The pump is stopped before the stream leaves RUN. It is turned back on if the stream
        // refuses.
        if (next == KSSTATE_PAUSE && state == KSSTATE_RUN) {
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            m_running = false;
            KeReleaseSpinLock(&m_lock, irql);
        }
        status = stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            if (state == KSSTATE_RUN) {
                KIRQL irql;
                KeAcquireSpinLock(&m_lock, &irql);
                m_running = true;
                KeReleaseSpinLock(&m_lock, irql);
            }
            break;
        }
        KSSTATE previous = state;
        state = next;
        // Entering STOP or ACQUIRE restarts the byte counts from zero.
        if (next == KSSTATE_STOP || next == KSSTATE_ACQUIRE) {
            ResetOffsets();
        } else if (next == KSSTATE_PAUSE && previous == KSSTATE_ACQUIRE && !capture && m_bufferSize) {
            // Prefill the whole buffer from what is queued, silence for the rest.
            ULONG left = Transfer(0, m_bufferSize);
            if (left) {
                stream->Silence(m_buffer + m_bufferSize - left, left);
            }
        } else if (next == KSSTATE_RUN) {
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            m_running = true;
            KeReleaseSpinLock(&m_lock, irql);
        }
    }
    KeReleaseMutex(&mutex, FALSE);
    return status;
}

// The format is checked, copied, and handed to the stream under the pin mutex. On success the copy
// replaces the old format, and the swap leaves the old one in copy to be freed. On failure the new
// copy is freed. The framing and the DMA buffer are read again because a new format can change
// them.
NTSTATUS CPin::SetFormat(const KSDATAFORMAT *newFormat, ULONG size, const PCPIN_DESCRIPTOR *descriptor)
{
    NTSTATUS status = CheckFormat(descriptor, newFormat, size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG bytes = FormatBytes(newFormat);
    if (AllocationFails("PcKb")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto copy = static_cast<PUCHAR>(malloc(bytes));
    memcpy(copy, newFormat, bytes);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    status = stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy));
    if (NT_SUCCESS(status)) {
        std::swap(copy, format);
        formatSize = bytes;
        stream->SetNotificationFreq(kNotificationInterval, &framing);
        ReadBuffer();
    }
    KeReleaseMutex(&mutex, FALSE);
    free(copy);
    return status;
}

// PlayOffset is the committed byte count plus the distance since the last service. For example,
// moved 5000, last 900, now 100 and size 1000 give 5200. A render WriteOffset is one buffer ahead,
// because the buffer holds data up to a lap in advance. With no buffer, every offset is 0.
KSAUDIO_POSITION CPin::Position()
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    ULONG size = m_bufferSize;
    ULONG last = m_last;
    ULONGLONG moved = m_moved;
    KeReleaseSpinLock(&m_lock, irql);
    KSAUDIO_POSITION position = {};
    if (!size) {
        return position;
    }
    ULONG now = 0;
    stream->GetPosition(&now);
    now %= size;
    position.PlayOffset = moved + (now + size - last) % size;
    position.WriteOffset = capture ? position.PlayOffset : moved + size;
    return position;
}

// The stream headers lie back to back in UserBuffer, each advanced by its own Size. Each header is
// copied before it is checked. A write takes DataUsed bytes; a read takes FrameExtent bytes and
// starts DataUsed at 0. On any failure return the IRP is left for the caller to complete, and the
// unique_ptr frees the request.
NTSTATUS CPin::Queue(PIRP irp, bool write)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto headers = static_cast<PUCHAR>(irp->UserBuffer);
    if (!length || !headers) {
        return STATUS_INVALID_PARAMETER;
    }
    if (write == capture) {
        return STATUS_INVALID_DEVICE_REQUEST;  // a render pin takes writes, a capture pin reads
    }
    if (AllocationFails("PcSr")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto request = std::make_unique<StreamRequest>();
    request->irp = irp;
    for (ULONG offset = 0; offset < length;) {
        // A trailing fragment shorter than one header is refused.
        if (length - offset < sizeof(KSSTREAM_HEADER)) {
            return STATUS_INVALID_PARAMETER;
        }
        auto header = reinterpret_cast<PKSSTREAM_HEADER>(headers + offset);
        KSSTREAM_HEADER copy;
        memcpy(&copy, header, sizeof(copy));
        // A Size of at least one header guarantees progress, and a Size within the remaining
        // length keeps the next header inside the buffer.
        if (copy.Size < sizeof(KSSTREAM_HEADER) || copy.Size > length - offset || copy.DataUsed > copy.FrameExtent ||
            (copy.FrameExtent && !copy.Data)) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG bytes = write ? copy.DataUsed : copy.FrameExtent;
        if (!write) {
            header->DataUsed = 0;
        }
        if (bytes) {
            request->chunks.push_back({static_cast<PUCHAR>(copy.Data), bytes, header});
        }
        offset += copy.Size;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    NTSTATUS status = STATUS_PENDING;
    if (state == KSSTATE_STOP) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (m_resetting) {
        status = STATUS_DEVICE_NOT_READY;
    } else {
        request->headerBytes = length;
        irp->Tail.Overlay.DriverContext[0] = this;
        irp->IoStatus.Information = 0;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelRoutine);
        m_queue.push_back(request.release());
    }
    KeReleaseSpinLock(&m_lock, irql);
    // A request cancelled before its cancel routine was set is taken back here.
    if (status == STATUS_PENDING && irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        CancelOne(irp);
    }
    return status;
}

// Every queued request not being copied is completed with STATUS_CANCELLED now; one being copied
// is marked cancelled for Transfer to finish. Orphans are left for their cancel routines.
void CPin::CancelAll()
{
    Completions done;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        StreamRequest *request = *it;
        if (request->inUse) {
            request->cancelled = true;  // the pump finishes it when its copy is done
            ++it;
            continue;
        }
        it = m_queue.erase(it);
        Finish(request, STATUS_CANCELLED, done);
    }
    KeReleaseSpinLock(&m_lock, irql);
    Complete(done);
}

// Reached from the cancel routine, or from Queue when the cancel came before the routine was set.
// A queued request is cancelled as in CancelAll. An orphan is completed with the status its Finish
// recorded.
void CPin::CancelOne(PIRP irp)
{
    Completions done;
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        StreamRequest *request = *it;
        if (request->irp != irp) {
            continue;
        }
        request->seenByCancel = true;
        if (request->inUse) {
            request->cancelled = true;
        } else {
            m_queue.erase(it);
            Finish(request, STATUS_CANCELLED, done);
        }
        break;
    }
    for (auto it = m_orphans.begin(); it != m_orphans.end(); ++it) {
        if ((*it)->irp == irp) {
            StreamRequest *request = *it;
            m_orphans.erase(it);
            request->seenByCancel = true;
            Finish(request, request->status, done);
            break;
        }
    }
    KeReleaseSpinLock(&m_lock, irql);
    Complete(done);
}

// A begin sets the flag and then cancels everything queued. An end only clears the flag; positions
// are not touched.
void CPin::Reset(bool begin)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    m_resetting = begin;
    KeReleaseSpinLock(&m_lock, irql);
    if (begin) {
        CancelAll();
    }
}

//
// What the rest of the layer needs of a pin.
//
CPin *PinOf(KsObject *object)
{
    // Null for a null object or any object that is not a pin.
    return object && object->kind == KsKind::Pin ? static_cast<CPin *>(object) : nullptr;
}

KsObject *AsObject(CPin *pin)
{
    return pin;
}

Filter *FilterOfPin(CPin *pin)
{
    return pin->filter;
}

ULONG PinIdOf(CPin *pin)
{
    return pin->pinId;
}

PUNKNOWN StreamOf(CPin *pin)
{
    return pin->stream;
}

// With a null filter, the pins of that id on every filter of the port are counted.
ULONG CountPins(PcDevice *device, CPort *port, Filter *filter, ULONG pinId)
{
    std::lock_guard<std::mutex> guard(device->lock);
    ULONG count = 0;
    for (CPin *pin : device->pins) {
        count += pin->port == port && pin->pinId == pinId && (!filter || pin->filter == filter);
    }
    return count;
}

//
// The port's own properties of a pin.
//
NTSTATUS PinStateProperty(KsRequest &r)
{
    CPin *pin = r.pin;
    if (r.verb == KSPROPERTY_TYPE_GET) {
        ULONG state = pin->state;
        return FixedAnswer(r, &state, sizeof(state));
    }
    // A set returns no data, so valueSize is zeroed on every set path.
    if (r.valueSize < sizeof(ULONG)) {
        r.valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG target = *static_cast<const ULONG *>(r.value);
    r.valueSize = 0;
    // KSSTATE values run from STOP to RUN, so anything above RUN is refused.
    if (target > KSSTATE_RUN) {
        return STATUS_INVALID_PARAMETER;
    }
    return pin->SetState((KSSTATE)target);
}

NTSTATUS PinFormatProperty(KsRequest &r)
{
    CPin *pin = r.pin;
    if (r.verb == KSPROPERTY_TYPE_GET) {
        return SizedAnswer(r, pin->format, pin->formatSize, SizedKind::Plain);
    }
    ULONG size = r.valueSize;
    r.valueSize = 0;
    // A port whose miniport is gone cannot check a format.
    if (!r.miniport->miniport) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCPIN_DESCRIPTOR *descriptor = PinDescriptor(r.miniport->descriptor, pin->pinId);
    if (!descriptor) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return pin->SetFormat(static_cast<const KSDATAFORMAT *>(r.value), size, descriptor);
}

NTSTATUS PinFramingProperty(KsRequest &r)
{
    CPin *pin = r.pin;
    KSALLOCATOR_FRAMING framing = {};
    framing.PoolType = NonPagedPoolNx;
    // This is 0 when the stream reported no frame size.
    framing.FrameSize = pin->framing;
    framing.Frames = 1;
    return FixedAnswer(r, &framing, sizeof(framing));
}

NTSTATUS PinPositionProperty(KsRequest &r)
{
    KSAUDIO_POSITION position = r.pin->Position();
    return FixedAnswer(r, &position, sizeof(position));
}

//
// Creation, stream requests, cleanup and close.
//
NTSTATUS CreatePin(PcDevice *device, PIRP irp)
{
    // The related file must be an open filter of this device. The checks run before any
    // allocation, and each failure returns its status without creating a pin.
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KsObject *related = ObjectOf(device, file->RelatedFileObject);
    {
        std::lock_guard<std::mutex> guard(device->lock);
        if (device->removed) {
            return STATUS_DELETE_PENDING;
        }
        if (!device->started) {
            return STATUS_DEVICE_NOT_READY;
        }
    }
    if (!related || related->kind != KsKind::Filter) {
        return STATUS_INVALID_PARAMETER;
    }
    auto filter = static_cast<Filter *>(related);
    CPort *port = filter->port;
    CPort::MiniportRef miniport;
    if (!port->ReferenceMiniport(&miniport)) {
        return STATUS_DEVICE_REMOVED;
    }
    auto name = reinterpret_cast<const UCHAR *>(file->FileName.Buffer);
    ULONG nameBytes = file->FileName.Length;
    if (nameBytes < kPinNameBytes + sizeof(WCHAR) || memcmp(name, kPinName, kPinNameBytes) != 0 ||
        reinterpret_cast<const WCHAR *>(name)[kPinNameBytes / sizeof(WCHAR)] != u'\\') {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The binary part is what follows the name and its backslash. For a name of P bytes, the
    // separator, then N bytes, size is N; it must hold at least a KSPIN_CONNECT and a
    // KSDATAFORMAT.
    ULONG size = nameBytes - (ULONG)(kPinNameBytes + sizeof(WCHAR));
    if (size < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The binary part of the name, copied where its structures are aligned.
    if (AllocationFails("PcKb")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::unique_ptr<UCHAR, decltype(&free)> copy(static_cast<PUCHAR>(malloc(size)), free);
    memcpy(copy.get(), name + kPinNameBytes + sizeof(WCHAR), size);
    const UCHAR *buffer = copy.get();
    KSPIN_CONNECT connect;
    memcpy(&connect, buffer, sizeof(connect));
    const PCPIN_DESCRIPTOR *descriptor = PinDescriptor(miniport.descriptor, connect.PinId);
    if (!descriptor || connect.PinToHandle || !IsEqualGUID(connect.Medium.Set, KSMEDIUMSETID_Standard)) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSPIN_DESCRIPTOR &ks = descriptor->KsPinDescriptor;
    bool interfaceOffered = false;
    // A pin that lists no interfaces accepts only standard streaming.
    if (!ks.InterfacesCount || !ks.Interfaces) {
        interfaceOffered = IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) &&
                           connect.Interface.Id == KSINTERFACE_STANDARD_STREAMING;
    }
    for (ULONG i = 0; i < ks.InterfacesCount && ks.Interfaces; i++) {
        interfaceOffered |= IsEqualGUID(connect.Interface.Set, ks.Interfaces[i].Set) &&
                            connect.Interface.Id == ks.Interfaces[i].Id;
    }
    if (!interfaceOffered) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The per-filter limit is checked against pins of this id on this filter, and the global limit
    // against all filters of the port.
    if (CountPins(device, port, filter, connect.PinId) >= descriptor->MaxFilterInstanceCount ||
        CountPins(device, port, nullptr, connect.PinId) >= descriptor->MaxGlobalInstanceCount) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto format = reinterpret_cast<const KSDATAFORMAT *>(buffer + sizeof(KSPIN_CONNECT));
    NTSTATUS status = CheckFormat(descriptor, format, size - (ULONG)sizeof(KSPIN_CONNECT));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (port->Kind() != PortKind::WaveCyclic) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (AllocationFails("PcPn") || AllocationFails("PcKb")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // From here on, a failure frees the format copy and the unique_ptr deletes the pin.
    auto pin = std::make_unique<CPin>();
    pin->device = device;
    pin->port = port;
    pin->file = file;
    pin->filter = filter;
    pin->pinId = connect.PinId;
    pin->capture = ks.DataFlow == KSPIN_DATAFLOW_OUT;
    pin->formatSize = FormatBytes(format);
    pin->format = static_cast<PUCHAR>(malloc(pin->formatSize));
    memcpy(pin->format, format, pin->formatSize);
    KeInitializeMutex(&pin->mutex, 0);
    KeInitializeSpinLock(&pin->m_lock);

    auto wave = static_cast<PMINIPORTWAVECYCLIC>(miniport.miniport);
    port->AcquireControl();
    status = wave->NewStream(&pin->stream, nullptr, NonPagedPoolNx, pin->pinId, pin->capture,
                             reinterpret_cast<PKSDATAFORMAT>(pin->format), &pin->dma, &pin->group);
    port->ReleaseControl();
    // A stream that claims success but leaves a pointer null is reported, and whatever it did
    // return is released.
    if (NT_SUCCESS(status) && (!pin->stream || !pin->dma || !pin->group)) {
        Violation("NewStream succeeded without a stream, a DMA channel and a service group");
        if (pin->stream) {
            pin->stream->Release();
        }
        if (pin->dma) {
            pin->dma->Release();
        }
        if (pin->group) {
            pin->group->Release();
        }
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        free(pin->format);
        return status;
    }
    pin->stream->SetNotificationFreq(kNotificationInterval, &pin->framing);
    pin->counters = std::make_shared<host::portcls::PinCounters>();
    {
        std::lock_guard<std::mutex> guard(s_counterLock);
        s_counters[port].push_back(pin->counters);
    }
    // The pin is attached to the port before it joins the group, so CountNotify can find its
    // counters. Until SetState reaches RUN the pump returns early, so a service before ReadBuffer
    // does nothing.
    port->AttachPin(pin.get());
    pin->group->AddMember(pin.get());
    pin->ReadBuffer();

    // Both are held for the pin's lifetime and dropped at the end of ClosePin.
    port->AddRef();
    ObReferenceObject(filter->file);
    {
        std::lock_guard<std::mutex> guard(device->lock);
        device->pins.push_back(pin.get());
    }
    file->FsContext = static_cast<KsObject *>(pin.release());
    return STATUS_SUCCESS;
}

NTSTATUS DispatchKsStream(PcDevice *device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // pin is null if the file is not a pin. Every code except IOCTL_KS_RESET_STATE is queued, as a
    // write only for IOCTL_KS_WRITE_STREAM.
    CPin *pin = PinOf(ObjectOf(device, stack->FileObject));
    NTSTATUS status = CheckUserRequest(irp, stack->Parameters.DeviceIoControl.Type3InputBuffer,
                                       stack->Parameters.DeviceIoControl.InputBufferLength, irp->UserBuffer,
                                       stack->Parameters.DeviceIoControl.OutputBufferLength);
    if (NT_SUCCESS(status) && !pin) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    if (NT_SUCCESS(status)) {
        if (code == IOCTL_KS_RESET_STATE) {
            ULONG value = 0;
            if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                memcpy(&value, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(value));
                if (value != KSRESET_BEGIN && value != KSRESET_END) {
                    status = STATUS_INVALID_PARAMETER;
                } else {
                    pin->Reset(value == KSRESET_BEGIN);
                }
            }
        } else {
            status = pin->Queue(irp, code == IOCTL_KS_WRITE_STREAM);
            // A pended IRP is completed later by the pump or a cancel path; all others are
            // completed here with Information 0.
            if (status == STATUS_PENDING) {
                return status;
            }
        }
    }
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Cleanup only cancels what is queued; the pin stays usable until close.
void CleanupPin(CPin *pin)
{
    pin->CancelAll();
}

// The order matters. Stopping first idles the pump and the stream. Leaving the group ends service
// calls. CancelAll then catches anything still queued, before the miniport objects are released.
// The port and filter file are read out before the delete, because the pin is freed before they
// are released.
void ClosePin(CPin *pin)
{
    if (!NT_SUCCESS(pin->SetState(KSSTATE_STOP))) {
        host::verifier::Report(host::portcls::kViolation, "a pin could not step down to STOP at close");
    }
    DisableAllEvents(pin);
    pin->group->RemoveMember(pin);
    pin->CancelAll();
    PcDevice *device = pin->device;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        for (auto it = device->pins.begin(); it != device->pins.end(); ++it) {
            if (*it == pin) {
                device->pins.erase(it);
                break;
            }
        }
    }
    pin->port->DetachPin(pin);
    pin->dma->Release();
    pin->group->Release();
    pin->stream->Release();
    free(pin->format);
    PFILE_OBJECT filterFile = pin->filter->file;
    CPort *port = pin->port;
    delete pin;
    port->Release();
    ObDereferenceObject(filterFile);
}

// m_pins is guarded by m_eventLock, the same lock CountNotify takes to search it.
void CPort::AttachPin(CPin *pin)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    m_pins.push_back(pin);
    KeReleaseSpinLock(&m_eventLock, irql);
}

void CPort::DetachPin(CPin *pin)
{
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (auto it = m_pins.begin(); it != m_pins.end(); ++it) {
        if (*it == pin) {
            m_pins.erase(it);
            break;
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
}

// The notify is counted against the first attached pin whose group matches; a group with no pin
// counts nothing.
void CPort::CountNotify(PSERVICEGROUP group)
{
    std::shared_ptr<host::portcls::PinCounters> counters;
    KIRQL irql;
    KeAcquireSpinLock(&m_eventLock, &irql);
    for (CPin *pin : m_pins) {
        if (pin->group == group) {
            counters = pin->counters;
            break;
        }
    }
    KeReleaseSpinLock(&m_eventLock, irql);
    if (counters) {
        std::lock_guard<std::mutex> guard(s_counterLock);
        counters->notifies++;
    }
}

// Counters of that port's pins are dropped; pins still open keep their own shared_ptr.
void ForgetPinCounters(CPort *port)
{
    std::lock_guard<std::mutex> guard(s_counterLock);
    s_counters.erase(port);
}

// Also turns buffer trimming off again.
void ResetPins()
{
    std::lock_guard<std::mutex> guard(s_counterLock);
    s_counters.clear();
    s_trimToFraming = false;
}

} // namespace pcls

namespace host::portcls {

// The counters are copied under s_counterLock, so each is a consistent snapshot. An unknown port
// gives an empty vector.
std::vector<PinCounters> PinCountersOf(PUNKNOWN port)
{
    std::vector<PinCounters> out;
    pcls::CPort *found = pcls::PortFromUnknown(port);
    std::lock_guard<std::mutex> guard(pcls::s_counterLock);
    auto it = pcls::s_counters.find(found);
    if (it != pcls::s_counters.end()) {
        for (auto &counters : it->second) {
            out.push_back(*counters);
        }
    }
    return out;
}

// False for a file that is not a pin, or for a pin with no counters.
bool PinCountersOfPin(PFILE_OBJECT pinFile, PinCounters *counters)
{
    pcls::CPin *pin = pcls::PinOf(pcls::ObjectOfAnyDevice(pinFile));
    if (!pin || !pin->counters) {
        return false;
    }
    std::lock_guard<std::mutex> guard(pcls::s_counterLock);
    *counters = *pin->counters;
    return true;
}

NTSTATUS SetContentId(PFILE_OBJECT pinFile, ULONG contentId, const DRMRIGHTS &rights)
{
    pcls::CPin *pin = pcls::PinOf(pcls::ObjectOfAnyDevice(pinFile));
    if (!pin) {
        return STATUS_INVALID_HANDLE;
    }
    PDRMAUDIOSTREAM drm = nullptr;
    // A stream without IDrmAudioStream makes this return the QueryInterface failure status.
    NTSTATUS status = pin->stream->QueryInterface(IID_IDrmAudioStream, (PVOID *)&drm);
    if (NT_SUCCESS(status)) {
        status = drm->SetContentId(contentId, &rights);
        drm->Release();
    }
    return status;
}

void SetTrimBufferToFraming(bool trim)
{
    pcls::s_trimToFraming = trim;
}

} // namespace host::portcls
