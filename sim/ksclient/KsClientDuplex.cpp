//
// A duplex run of the kernel-streaming client: one render and one capture pin served by the same
// periodic wake-up of the audio engine, as when an application plays and records at once.
//
#include "KsClient.h"

#include <algorithm>
#include <deque>

namespace sim::ks {

namespace {

// One pin's side of the run: its queue of requests, in order.
struct Side {
    HANDLE pin = nullptr;
    RunResult *result = nullptr;
    struct Queued {
        std::unique_ptr<host::io::PendingRequest> request;
        ULONG length;
        Bytes buffer;  // capture: what the read fills
    };
    std::deque<Queued> queued;

    ULONG Pending() const
    {
        return (ULONG)std::count_if(queued.begin(), queued.end(),
                                    [](const Queued &q) { return !q.request->Done(); });
    }

    // Takes completed requests off the front, in order; capture appends what they read. At the
    // end, what the client cancels itself is no failure.
    void Reap(Bytes *captured, bool end)
    {
        while (!queued.empty() && queued.front().request->Done()) {
            NTSTATUS status = queued.front().request->Wait();
            if (NT_SUCCESS(status)) {
                result->bytes += queued.front().length;
                if (captured) {
                    captured->insert(captured->end(), queued.front().buffer.begin(), queued.front().buffer.end());
                }
            } else if (NT_SUCCESS(result->status) && !(end && status == STATUS_CANCELLED)) {
                result->status = status;
            }
            queued.pop_front();
        }
    }
};

} // namespace

DuplexResult Client::Duplex(HANDLE render, const Bytes &data, HANDLE capture, Bytes *captured,
                            const DuplexOptions &options)
{
    DuplexResult result;
    Side out, in;
    out.pin = render;
    out.result = &result.render;
    in.pin = capture;
    in.result = &result.capture;
    size_t written = 0;
    auto writeNext = [&]() {
        if (written >= data.size()) {
            return false;
        }
        ULONG length = (ULONG)std::min<size_t>(result.render.periodBytes, data.size() - written);
        out.queued.push_back({Write(render, data.data() + written, length), length, {}});
        written += length;
        return true;
    };
    auto readNext = [&]() {
        Bytes buffer(result.capture.periodBytes);
        auto request = Read(capture, buffer.data(), result.capture.periodBytes);
        in.queued.push_back({std::move(request), result.capture.periodBytes, std::move(buffer)});
    };
    // The data of a queued read must not move: deque elements stay put, and a Bytes' storage
    // moves with it, so the pointer given to Read stays valid.
    auto failed = [&]() { return !NT_SUCCESS(result.render.status) || !NT_SUCCESS(result.capture.status); };

    KSAUDIO_POSITION position = {};
    if (render) {
        result.render.status = Framing(render, &result.render.periodBytes);
        if (NT_SUCCESS(result.render.status)) {
            result.render.status = SetState(render, KSSTATE_ACQUIRE);
        }
        if (NT_SUCCESS(result.render.status)) {
            result.render.status = GetPosition(render, &position);
        }
        if (NT_SUCCESS(result.render.status)) {
            result.render.bufferBytes = (ULONG)(position.WriteOffset - position.PlayOffset);
            ULONG periods = (result.render.bufferBytes + result.render.periodBytes - 1) / result.render.periodBytes +
                            options.queued;
            for (ULONG i = 0; i < periods && writeNext(); i++) {
            }
        }
    }
    if (capture && !failed()) {
        result.capture.status = Framing(capture, &result.capture.periodBytes);
        if (NT_SUCCESS(result.capture.status)) {
            result.capture.status = SetState(capture, KSSTATE_PAUSE);
        }
        if (NT_SUCCESS(result.capture.status)) {
            for (ULONG i = 0; i < options.queued; i++) {
                readNext();
            }
        }
    }
    // Capture runs first, so that the recording covers the whole of what is played.
    if (capture && !failed()) {
        result.capture.status = SetState(capture, KSSTATE_RUN);
    }
    if (render && !failed()) {
        result.render.status = SetState(render, KSSTATE_RUN);
    }

    host::Ticks endBy = options.length + options.tail;
    host::Ticks playedAt = -1;  // when the play position passed the end of the data
    while (!failed() && result.elapsed < endBy) {
        Wake(RunOptions{1, options.queued, options.period});
        result.elapsed += options.period;
        DuplexProgress progress;
        progress.elapsed = result.elapsed;
        if (render) {
            result.render.status = GetPosition(render, &position);
            if (!NT_SUCCESS(result.render.status)) {
                break;
            }
            result.render.positions.push_back(position);
            progress.render = position;
            out.Reap(nullptr, false);
            while (out.Pending() < options.queued && writeNext()) {
            }
            if (playedAt < 0 && position.PlayOffset >= data.size()) {
                playedAt = result.elapsed;
                endBy = std::min(endBy, playedAt + options.tail);
            }
        }
        if (capture) {
            KSAUDIO_POSITION capturePosition;
            result.capture.status = GetPosition(capture, &capturePosition);
            if (!NT_SUCCESS(result.capture.status)) {
                break;
            }
            result.capture.positions.push_back(capturePosition);
            in.Reap(captured, false);
            while (in.queued.size() < options.queued) {
                readNext();
            }
        }
        if (!render) {
            endBy = std::min(endBy, options.length);
        }
        progress.captured = result.capture.bytes;
        if (options.onWake) {
            options.onWake(progress);
        }
    }

    // Down to STOP; a reset cancels what is still queued. What completed before counts.
    for (Side *side : {&out, &in}) {
        if (!side->pin) {
            continue;
        }
        NTSTATUS stopped = SetState(side->pin, KSSTATE_STOP);
        if (side->Pending() && NT_SUCCESS(Reset(side->pin, KSRESET_BEGIN))) {
            Reset(side->pin, KSRESET_END);
        }
        for (Side::Queued &q : side->queued) {
            q.request->Wait();
        }
        side->Reap(side == &in ? captured : nullptr, true);
        if (NT_SUCCESS(side->result->status)) {
            side->result->status = stopped;
        }
    }
    return result;
}

} // namespace sim::ks
