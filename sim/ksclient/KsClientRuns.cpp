//
// Paced render and capture runs of the kernel-streaming client: the audio engine wakes once per
// period of virtual time and moves one framing period of data each time, keeping a few periods
// queued ahead of the device.
//
#include "KsClient.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace sim::ks {

NTSTATUS Client::Framing(HANDLE pin, ULONG *frameSize)
{
    Answer answer = Get(pin, Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                                      KSPROPERTY_TYPE_GET),
                        sizeof(KSALLOCATOR_FRAMING));
    if (!NT_SUCCESS(answer.status)) {
        return answer.status;
    }
    KSALLOCATOR_FRAMING framing;
    memcpy(&framing, answer.value.data(), sizeof(framing));
    *frameSize = framing.FrameSize;
    return framing.FrameSize ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

// The engine's periodic wake-up: one period of virtual time asleep (a wait of the process).
void Client::Wake(const RunOptions &options)
{
    LARGE_INTEGER interval;
    interval.QuadPart = host::Relative(options.period);
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

// Down to STOP, then a reset cancels the requests still queued; every request has ended when
// this returns, so that no header or buffer is left to the driver.
NTSTATUS Client::StopAndCancel(HANDLE pin, std::vector<StreamRequest> &queued)
{
    NTSTATUS status = SetState(pin, KSSTATE_STOP);
    bool pending = std::any_of(queued.begin(), queued.end(),
                               [](const StreamRequest &stream) { return !stream.request->Done(); });
    if (pending && NT_SUCCESS(Reset(pin, KSRESET_BEGIN))) {
        Reset(pin, KSRESET_END);
    }
    for (StreamRequest &stream : queued) {
        stream.request->Wait();
    }
    return status;
}

RunResult Client::Render(HANDLE pin, const Bytes &data, const RunOptions &options)
{
    RunResult result;
    std::vector<StreamRequest> queued;
    size_t written = 0;
    // Queues the next period of the data, if any is left.
    auto writeNext = [&]() {
        if (written >= data.size()) {
            return false;
        }
        ULONG length = (ULONG)std::min<size_t>(result.periodBytes, data.size() - written);
        uint8_t *bytes = const_cast<uint8_t *>(data.data()) + written;
        queued.push_back(Stream(pin, IOCTL_KS_WRITE_STREAM, bytes, length, length));
        written += length;
        return true;
    };
    // Takes completed requests off the front of the queue, in order. At the end, the requests the
    // client cancels itself are no failure.
    auto reap = [&](bool end) {
        while (!queued.empty() && queued.front().request->Done()) {
            NTSTATUS status = queued.front().request->Wait();
            if (NT_SUCCESS(status)) {
                result.bytes += queued.front().header->DataUsed;
            } else if (NT_SUCCESS(result.status) && !(end && status == STATUS_CANCELLED)) {
                result.status = status;
            }
            queued.erase(queued.begin());
        }
    };
    auto pendingCount = [&]() {
        return (ULONG)std::count_if(queued.begin(), queued.end(),
                                    [](const StreamRequest &stream) { return !stream.request->Done(); });
    };

    result.status = Framing(pin, &result.periodBytes);
    if (NT_SUCCESS(result.status)) {
        result.status = SetState(pin, KSSTATE_ACQUIRE);
    }
    KSAUDIO_POSITION position = {};
    if (NT_SUCCESS(result.status)) {
        result.status = GetPosition(pin, &position);
    }
    if (NT_SUCCESS(result.status)) {
        // A whole cyclic buffer and `queued` periods more before RUN, as the engine queues them.
        result.bufferBytes = (ULONG)(position.WriteOffset - position.PlayOffset);
        ULONG periods = (result.bufferBytes + result.periodBytes - 1) / result.periodBytes + options.queued;
        for (ULONG i = 0; i < periods && writeNext(); i++) {
        }
        result.status = SetState(pin, KSSTATE_RUN);
    }
    for (ULONG wake = 0; wake < options.wakeUps && NT_SUCCESS(result.status); wake++) {
        Wake(options);
        result.status = GetPosition(pin, &position);
        if (!NT_SUCCESS(result.status)) {
            break;
        }
        result.positions.push_back(position);
        reap(false);
        while (pendingCount() < options.queued && writeNext()) {
        }
    }
    NTSTATUS stopped = StopAndCancel(pin, queued);
    reap(true);
    if (NT_SUCCESS(result.status)) {
        result.status = stopped;
    }
    return result;
}

RunResult Client::Capture(HANDLE pin, Bytes *data, const RunOptions &options)
{
    RunResult result;
    std::deque<Bytes> buffers;  // one per queued read, in order
    std::vector<StreamRequest> queued;
    auto readNext = [&]() {
        buffers.emplace_back(result.periodBytes);
        queued.push_back(Stream(pin, IOCTL_KS_READ_STREAM, buffers.back().data(), result.periodBytes, 0));
    };
    auto reap = [&](bool end) {
        while (!queued.empty() && queued.front().request->Done()) {
            NTSTATUS status = queued.front().request->Wait();
            if (NT_SUCCESS(status)) {
                ULONG used = std::min<ULONG>(queued.front().header->DataUsed, result.periodBytes);
                data->insert(data->end(), buffers.front().begin(), buffers.front().begin() + used);
                result.bytes += used;
            } else if (NT_SUCCESS(result.status) && !(end && status == STATUS_CANCELLED)) {
                result.status = status;
            }
            queued.erase(queued.begin());
            buffers.pop_front();
        }
    };

    result.status = Framing(pin, &result.periodBytes);
    if (NT_SUCCESS(result.status)) {
        result.status = SetState(pin, KSSTATE_PAUSE);
    }
    if (NT_SUCCESS(result.status)) {
        for (ULONG i = 0; i < options.queued; i++) {
            readNext();
        }
        result.status = SetState(pin, KSSTATE_RUN);
    }
    for (ULONG wake = 0; wake < options.wakeUps && NT_SUCCESS(result.status); wake++) {
        Wake(options);
        KSAUDIO_POSITION position;
        result.status = GetPosition(pin, &position);
        if (!NT_SUCCESS(result.status)) {
            break;
        }
        result.positions.push_back(position);
        reap(false);
        while (queued.size() < options.queued) {
            readNext();
        }
    }
    // What completed before the stop counts; what the reset cancels does not.
    NTSTATUS stopped = StopAndCancel(pin, queued);
    reap(true);
    if (NT_SUCCESS(result.status)) {
        result.status = stopped;
    }
    return result;
}

} // namespace sim::ks
