//
// The ASIO ring exchange: one period of the owner's rings as the transfer path runs it at
// DISPATCH_LEVEL, the render fill (ring into a transfer buffer, with its wrap) or the capture
// copy (transfer buffer into the ring), then the bytes-transferred step that counts the transfer
// and sets the period event. Reported as time per period and as a ratio to a plain memcpy of
// the same bytes (the best of rounds of each, on a shared machine).
//

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "DspBenchSupport.h"
#include "asio/AsioPlan.h"
#include "usb/device/UsbAudioDevice.h"

namespace {

constexpr ULONG kMilliseconds = 5;

// The device object with one ASIO stream whose ring the benchmark owns: the table, the kernel's
// copy of the header and the shared buffer are those CreateBuffers would make, without a mapping.
class CBenchAsioDevice : public CUsbAudioDevice {
public:
    CBenchAsioDevice() : CUsbAudioDevice(NULL) {}

    bool Prepare(ULONG dataBytes, bool input, PKEVENT period)
    {
        m_AsioStreamTable = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioStreamEntry), ASIO_STREAM_TABLE_TAG);
        m_AsioStreamState = PAsioStreamState(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioStreamState), ASIO_STREAM_STATE_TAG));
        PUCHAR buffer = PUCHAR(ExAllocatePoolWithTag(NonPagedPoolNx, ROUND_TO_PAGES(40 + dataBytes), ASIO_BUFFER_TAG));
        if (!m_AsioStreamTable || !m_AsioStreamState || !buffer) {
            return false;
        }
        m_AsioStreamTableCount = 1;
        m_AsioStreamCount = 1;
        RtlZeroMemory(m_AsioStreamTable, sizeof(AsioStreamEntry));
        RtlZeroMemory(m_AsioStreamState, sizeof(AsioStreamState));
        RtlZeroMemory(buffer, ROUND_TO_PAGES(40 + dataBytes));
        RtlZeroMemory(&m_Record, sizeof(m_Record));
        m_Record.Active = TRUE;
        PAsioStreamEntry entry = GetAsioStreamTableEntry(0);
        entry->SharedBuffer = buffer;
        entry->ClientRecord = &m_Record;
        m_AsioStreamState->Ring = buffer + 40;
        m_AsioStreamState->DataBytes = dataBytes;
        m_AsioStreamState->Active = 1;
        m_AsioStreamState->IsInput = input ? 1 : 0;
        m_AsioStreamState->ClockFlag = 1;
        m_AsioPeriodEvent = period;
        return true;
    }

    // The stream's notifications of one transfer.
    void Period(PVOID transfer, ULONG bytes, bool input)
    {
        CyclicControlMessage message;
        RtlZeroMemory(&message, sizeof(message));
        message.Owner = &m_Record;
        message.Code = input ? CYCLIC_NOTIFY_CAPTURE_DATA : CYCLIC_NOTIFY_RENDER_FILL;
        message.Data.Buffer.Buffer = transfer;
        message.Data.Buffer.Length = bytes;
        OnAsioNotify(this, &message, NULL);
        RtlZeroMemory(&message.Data, sizeof(message.Data));
        message.Code = CYCLIC_NOTIFY_POSITION;
        message.Data.Position.Bytes = bytes;
        OnAsioNotify(this, &message, NULL);
    }

    // Nothing is registered on a stream: the destructor only frees the table and the buffer.
    void Forget()
    {
        m_AsioPeriodEvent = NULL;
        m_AsioStreamCount = 0;
        if (m_AsioStreamTable) {
            GetAsioStreamTableEntry(0)->ClientRecord = NULL;
        }
    }

private:
    CyclicClientRecord m_Record;
};

void AsioRingExchange(benchmark::State &state, bool input, ULONG kind, ULONG sampleType, ULONG rate, ULONG channels)
{
    CBenchSystem system(state);
    {
        ULONG dataBytes = ULONG(AsioRingBytes(kind, sampleType, rate, channels));
        ULONG bytes = ULONG(AsioBytesPerMillisecond(kind, sampleType, rate, channels)) * kMilliseconds;
        std::vector<uint8_t> transfer(bytes, 0x5A), copy(bytes);
        KEVENT period;
        KeInitializeEvent(&period, SynchronizationEvent, FALSE);
        auto *device = new (NonPagedPoolNx, USB_DEVICE_TAG) CBenchAsioDevice();
        if (device) {
            device->AddRef();
        }
        if (!device || !device->Prepare(dataBytes, input, &period)) {
            state.SkipWithError("set-up failed");
        } else {
            KIRQL oldIrql;
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            for (auto _ : state) {
                device->Period(transfer.data(), bytes, input);
            }
            enum { Exchange, Memcpy };
            CBestOfRounds rounds(2);
            for (int round = 0; round < BenchRounds(30); round++) {
                rounds.Run(Exchange, 50, [&] { device->Period(transfer.data(), bytes, input); });
                rounds.Run(Memcpy, 50, [&] { memcpy(copy.data(), transfer.data(), bytes); });
            }
            KeLowerIrql(oldIrql);
            state.counters["us/period"] = rounds.Best(Exchange) * 1e6;
            state.counters["x memcpy"] = rounds.Ratio(Exchange, Memcpy);
            state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
        }
        if (device) {
            device->Forget();
            device->Release();
        }
    }
}

BENCHMARK_CAPTURE(AsioRingExchange, render_2ch_48k_16bit, false, ASIO_FORMAT_KIND_PCM, ASIO_ST_INT16_LSB, 48000, 2)
    ->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(AsioRingExchange, capture_2ch_48k_16bit, true, ASIO_FORMAT_KIND_PCM, ASIO_ST_INT16_LSB, 48000, 2)
    ->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(AsioRingExchange, render_8ch_48k_16bit, false, ASIO_FORMAT_KIND_PCM, ASIO_ST_INT16_LSB, 48000, 8)
    ->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(AsioRingExchange, capture_8ch_48k_16bit, true, ASIO_FORMAT_KIND_PCM, ASIO_ST_INT16_LSB, 48000, 8)
    ->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(AsioRingExchange, render_8ch_192k_32bit, false, ASIO_FORMAT_KIND_PCM, ASIO_ST_INT32_LSB, 192000, 8)
    ->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(AsioRingExchange, capture_8ch_192k_32bit, true, ASIO_FORMAT_KIND_PCM, ASIO_ST_INT32_LSB, 192000, 8)
    ->MinTime(BenchMinTime(0.1));
BENCHMARK_CAPTURE(AsioRingExchange, render_dsd64_2ch, false, ASIO_FORMAT_KIND_DSD, 0, 2822400, 2)
    ->MinTime(BenchMinTime(0.1));

}  // namespace
