//
// AsioPlan.cpp
//
#include "asio/AsioPlan.h"
#include "asio/AsioPrivate.h"

// The DSD type and any unknown type give 0, so a PCM ring of such a type has 0 bytes.
ULONG AsioSampleBytes(_In_ ULONG SampleType)
{
    switch (SampleType)
    {
    case ASIO_ST_INT16_LSB:
        return 2;
    case ASIO_ST_INT24_LSB:
        return 3;
    case ASIO_ST_INT32_LSB:
    case ASIO_ST_INT32_LSB16:
    case ASIO_ST_INT32_LSB18:
    case ASIO_ST_INT32_LSB20:
    case ASIO_ST_INT32_LSB24:
        return 4;
    default:
        return 0;
    }
}

ULONGLONG AsioRingBytes(_In_ ULONG FormatKind, _In_ ULONG SampleType, _In_ ULONG Rate, _In_ ULONG Channels)
{
    if (FormatKind == ASIO_FORMAT_KIND_DSD)
    {
        // Eight one-bit samples of each channel in a byte.
        ULONGLONG frame = ULONGLONG(Channels) * 8;
        // Rate / 64 times 8 bytes per channel is rate / 8 bytes per channel per second: two
        // channels at 2822400 give 44100 * 16 * 40 / 1000 = 28224, a whole number of 16-byte
        // frames.
        ULONGLONG bytes = ULONGLONG(Rate / 64) * frame * ASIO_RING_MILLISECONDS / 1000;
        return frame == 0 ? 0 : (bytes / frame) * frame;
    }
    ULONGLONG frame = ULONGLONG(Channels) * AsioSampleBytes(SampleType);
    if (frame == 0)
    {
        return 0;
    }
    // Three int24 channels at 44100 Hz: the frame is 9 bytes and 44100 * 9 * 40 / 1000 = 15876,
    // already whole frames.
    ULONGLONG bytes = ULONGLONG(Rate) * frame * ASIO_RING_MILLISECONDS / 1000;
    return bytes - bytes % frame;
}

// n is the buffer in plan units, at least 2. At 48000 Hz, 384 frames give n = 8: four 2 ms
// transfers, 3 in flight. n = 30 gives 5 ms transfers, capped at 5.
void AsioComputePlan(_In_ ULONG FormatKind, _In_ ULONG Rate, _In_ ULONG BufferFrames, _Out_ PAsioTransferPlan Plan)
{
    ULONG unit = Rate / (FormatKind == ASIO_FORMAT_KIND_DSD ? ASIO_DSD_RATE_UNIT : ASIO_PCM_RATE_UNIT);
    ULONG n = unit == 0 ? 0 : BufferFrames / unit;
    if (n < 2)
    {
        n = 2;
    }

    if (n >= 20)
    {
        Plan->MillisecondsPerTransfer = 5;
        Plan->Transfers = n / 5 < 5 ? n / 5 : 5;
    }
    else if (n >= 16)
    {
        Plan->MillisecondsPerTransfer = 4;
        Plan->Transfers = n / 4;
    }
    else if (n >= 8)
    {
        Plan->MillisecondsPerTransfer = 2;
        Plan->Transfers = n / 2;
    }
    else
    {
        Plan->MillisecondsPerTransfer = 1;
        Plan->Transfers = n;
    }
    Plan->TransfersInFlight = Plan->Transfers > 2 ? Plan->Transfers - 1 : Plan->Transfers;
}

ULONGLONG AsioBytesPerMillisecond(_In_ ULONG FormatKind, _In_ ULONG SampleType, _In_ ULONG Rate,
                                  _In_ ULONG Channels)
{
    if (FormatKind == ASIO_FORMAT_KIND_DSD)
    {
        // DSD counts 8 bytes per channel per 64000 Hz unit, truncated: two channels at 2822400
        // give 8 * 2 * 44 = 704.
        return 8ULL * Channels * (Rate / ASIO_DSD_RATE_UNIT);
    }
    // Unlike AsioSampleBytes, any type other than 16 and 17 counts as 4 bytes here.
    ULONG sampleBytes = SampleType == ASIO_ST_INT16_LSB ? 2 : SampleType == ASIO_ST_INT24_LSB ? 3 : 4;
    return ULONGLONG(sampleBytes) * Channels * (Rate / ASIO_PCM_RATE_UNIT);
}
