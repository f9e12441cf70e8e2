//
// SRC.h
//
// CSrc: converts one channel between the stream rate and the engine's internal rate by an
// integer factor of 1 or 2, through zero-phase low-pass filters (CLinearPhaseIIR). Downsample
// filters and keeps every factor-th sample; Upsample stuffs zeros, filters and restores the
// level. With a factor of 1 both still low-pass filter the signal. A stream's channels convert
// together (DownsampleChannels, UpsampleChannels), each through its own converter.
//
// NonPagedPoolNx ("ZPRP"); Init runs at PASSIVE_LEVEL, the conversions at DISPATCH_LEVEL
// without allocating.
//
#pragma once

#include "common/ZPR/LinearPhaseIIR.h"

#define ZPR_FILTER_OVERLAP 64
#define ZPR_SRC_WORK_SAMPLES (EachChannelSampleCntMax * 4)
// Channels converted together at most.
#define ZPR_SRC_BATCH 8

class CSrc : public CZprObject
{
public:
    CSrc();
    ~CSrc();

    NTSTATUS Init(int StreamRate, int InternalRate, int LinearPhase);

    void Downsample(float* Dst, const float* Src, int Len);
    void Upsample(float* Dst, const float* Src, int Len);

    // Channel c through Converters[c], as Downsample and Upsample; a converter that cannot take
    // Len leaves its channel alone. Saved: the extended register components (XSTATE_MASK_...)
    // the caller's save covers.
    static void DownsampleChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src, int Count,
                                   int Len, ULONG64 Saved);
    static void UpsampleChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src, int Count,
                                 int Len, ULONG64 Saved);

    int GetFactor() const { return m_nSrcFactor; }
    int GetDirection() const { return m_Direction; }

private:
    void FreeFilters();
    BOOLEAN Takes(int Len, BOOLEAN Decimate) const;
    static void ConvertChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src, int Count, int Len,
                                ULONG64 Saved, BOOLEAN Decimate);

    int m_InternalRate;
    int m_StreamRate;
    int m_Direction;            // +1 stream above the internal rate, -1 below, 0 equal
    int m_nSrcFactor;
    int m_OutputLength;
    int m_Phase;
    CLinearPhaseIIR* m_DownFilter;
    CLinearPhaseIIR* m_UpFilter;
    float* m_Work;              // ZPR_SRC_WORK_SAMPLES floats
    int m_LinearPhase;
};
