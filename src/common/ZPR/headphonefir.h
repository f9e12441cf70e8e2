//
// headphonefir.h
//
// CHeadphoneFir: the convolution core of the ZPR headphone engine. Per block of 512 samples it
// convolves five virtual speakers (left, right, centre, surround 4, surround 5) with a 1024-tap
// head response per ear, adds a stereo room tail of up to 7168 taps driven by the sum of the
// speakers and starting 1024 samples after the direct sound, scales by 2 and delays the result
// by 255 samples. The convolution is uniformly partitioned overlap-save: real FFTs of 1024
// points, partitions of 512 taps.
//
// A change of room or angle code is recorded by SetRoomAngle (PASSIVE_LEVEL, without the owner's
// lock) and loaded by the next Process, which crossfades from the old filters to the new ones
// over that block. Process and Reset run at DISPATCH_LEVEL under the owner's lock; the only
// allocation there is the pair of crossfade blocks of a change ("HFIR"). Process runs inside the
// caller's save of the signal code's wide register state (CDspWideState): the transforms need it,
// and so do the products, which run on the AVX registers where the processor has AVX2 and that
// save covers them.
//
// The object is part of the engine object in NonPagedPoolNx ("ZPRP"); its FFT spec structure is
// the signal library's ("IPP "). Without a spec structure it loads no tables and outputs silence;
// InitStatus tells the owner so.
//
#pragma once

#include "common/ZPR/ZprMemory.h"
#include "common/ZPR/ZprTables.h"
#include "common/ZPR/headphonefirMac.h"

#include <ipps.h>

#define HEADPHONEFIR_FFT_ORDER 10
#define HEADPHONEFIR_FFT_LEN (2 * HEADPHONEFIR_N)
#define HEADPHONEFIR_HEAD_PARTITIONS (HEADPHONEFIR_HEAD_TAPS / HEADPHONEFIR_N)
#define HEADPHONEFIR_MAX_TAIL_PARTITIONS (HEADPHONEFIR_MAX_TAIL_TAPS / HEADPHONEFIR_N)
#define HEADPHONEFIR_CTC_DELAY 255
#define HEADPHONEFIR_DELAY_LINE 768
#define HEADPHONEFIR_PREVIOUS_INPUTS 6
#define HEADPHONEFIR_MAX_INPUTS 8
#define HEADPHONEFIR_MAX_TERMS \
    (HEADPHONEFIR_HEAD_PARTITIONS * HEADPHONEFIR_SPEAKERS + HEADPHONEFIR_MAX_TAIL_PARTITIONS)

// Room settings and the internal rooms they select.
#define ROOMSIZE_UNDEFINED (-1)

class CHeadphoneFir : public CZprObject
{
public:
    explicit CHeadphoneFir(const ZPR_IMPULSE_TABLES* Tables);
    ~CHeadphoneFir();

    NTSTATUS InitStatus() const { return m_Transform != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES; }

    void SetRoomAngle(int Room, int Code);
    void Process(float** Out, int OutCount, float** In, int InCount, int Len);
    void Reset();

    // For the owner's queries and the tests.
    LONG GetRoom() const { return m_nRoom; }
    LONG GetAngle() const { return m_nAngle; }
    LONG GetTailPartitions() const { return m_TailPartitions; }

private:
    typedef float Spectrum[HEADPHONEFIR_FFT_LEN];

    static BOOLEAN CheckNumInChans(int Count);
    static BOOLEAN CheckNumOutChans(int Count);
    static BOOLEAN CheckDataLen(int Len);

    void LoadTables();
    void TransformToSplit(float* Spectrum);
    void TransformPartition(float* Spectrum, const float* Taps);
    void BuildPartitions(const float* Head, const float* Tail, LONG TailLength);
    LONG BlockTerms(HEADPHONEFIR_TERM* Terms, LONG Speakers) const;
    void Convolve(int Pass, float** Out, float** In, int InCount);
    void TransformSpeakers(float** In, int InCount);
    void ApplyCtc(float** Out);

    LONG m_nRoom;
    LONG m_nAngle;
    LONG m_ChangePending;
    LONG m_HeadPartitions;      // -1 while no tables are loaded
    LONG m_TailPartitions;      // -1 while no tables are loaded
    const ZPR_IMPULSE_TABLES* m_Tables;
    Spectrum m_HeadSpectra[HEADPHONEFIR_HEAD_FILTERS][HEADPHONEFIR_HEAD_PARTITIONS];
    Spectrum m_TailSpectra[HEADPHONEFIR_EARS][HEADPHONEFIR_MAX_TAIL_PARTITIONS];
    float m_DelayLine[HEADPHONEFIR_EARS][HEADPHONEFIR_DELAY_LINE];
    IppsFFTSpec_R_32f* m_Transform;
    float m_PreviousInput[HEADPHONEFIR_PREVIOUS_INPUTS][HEADPHONEFIR_N];
    Spectrum m_SpeakerRing[HEADPHONEFIR_SPEAKERS][HEADPHONEFIR_HEAD_PARTITIONS];
    Spectrum m_TailRing[HEADPHONEFIR_MAX_TAIL_PARTITIONS];
    Spectrum m_Scratch;         // a spectrum in Perm layout: the transform's input and output
    Spectrum m_Accumulator[HEADPHONEFIR_EARS];
    LONG m_HeadIndex;
    LONG m_TailIndex;
    BOOLEAN m_WideMac;          // the products run on the AVX registers (AVX2 without FMA)
};
