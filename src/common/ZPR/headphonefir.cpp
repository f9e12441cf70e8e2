//
// headphonefir.cpp
//
// CHeadphoneFir: uniformly partitioned overlap-save convolution of five virtual speakers with
// head responses, a shared room tail, the crossfade of a filter change and the output delay.
//
// Spectra are kept in split layout (the Perm layout's real parts, then its imaginary parts, with
// bin N/2 beside bin 0), so that the products run on whole vectors; the scratch spectrum holds
// the Perm layout that the transform reads and writes.
//
// Rings. Each block's speaker spectra go to the speaker ring slot at the head index; head
// partition j multiplies the slot j steps ahead, which holds the spectra of j blocks earlier.
// The tail ring slot at the tail index takes the sum of the speaker slots that are about to be
// overwritten (the spectra of two blocks earlier), so the tail starts 1024 samples after the
// direct sound; tail partition j multiplies the slot j steps ahead. After each block both
// indices step back by one. The tail ring is indexed modulo its capacity, never modulo the
// current partition count: a change of tail length then keeps every slot's age, and a longer
// tail never reads spectra left from whenever it last ran.
//
#include "common/ZPR/headphonefir.h"
#include "dsp/WideState.h"

namespace {

// The output gain of 2 and the inverse transform's 1/N, both powers of two, in one product.
const float kOutputScale = 2.0f / HEADPHONEFIR_FFT_LEN;
const float kSurroundSame = 0.95f;
const float kSurroundCross = 0.312f;

const LONG kSpeakerLeft = 0;
const LONG kSpeakerRight = 1;
const LONG kSpeakerCentre = 2;
[[maybe_unused]] const LONG kSpeakerSurround4 = 3;
const LONG kSpeakerSurround5 = 4;

// Internal room of a room setting: 0 has the longest tail, 2 the shortest.
LONG InternalRoom(int Room)
{
    switch (Room) {
    case 0:
        return 3;
    case 2:
        return 1;
    default:
        return 2;
    }
}

} // namespace

//
// Creates the transform and loads internal room 1 with angle code 29.
//
CHeadphoneFir::CHeadphoneFir(const ZPR_IMPULSE_TABLES* Tables)
    : m_nRoom(1),
      m_nAngle(29),
      m_ChangePending(0),
      m_HeadPartitions(-1),
      m_TailPartitions(-1),
      m_Tables(Tables),
      m_Transform(NULL),
      m_HeadIndex(0),
      m_TailIndex(0),
      m_WideMac(FALSE)
{
    PAGED_CODE();

    if (ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) &&
        (CDspWideState::SignalState() & XSTATE_MASK_AVX) != 0) {
        m_WideMac = TRUE;
    }
    if (ippsFFTInitAlloc_R_32f(&m_Transform, HEADPHONEFIR_FFT_ORDER, IPP_FFT_NODIV_BY_ANY, ippAlgHintNone) !=
        ippStsNoErr) {
        m_Transform = NULL;
    }
    Reset();
    // Outside the processing chain, the tables' transforms need a save of the wide register state
    // of their own; without one the first block loads them.
    CDspWideState wideState;
    if (NT_SUCCESS(wideState.Status())) {
        LoadTables();
    } else {
        InterlockedExchange(&m_ChangePending, 1);
    }
}

CHeadphoneFir::~CHeadphoneFir()
{
    if (m_Transform != NULL) {
        ippsFFTFree_R_32f(m_Transform);
        m_Transform = NULL;
    }
}

BOOLEAN CHeadphoneFir::CheckNumInChans(int Count)
{
    return Count == 2 || Count == 6 || Count == 8;
}

BOOLEAN CHeadphoneFir::CheckNumOutChans(int Count)
{
    return Count == HEADPHONEFIR_EARS;
}

BOOLEAN CHeadphoneFir::CheckDataLen(int Len)
{
    return Len == HEADPHONEFIR_N;
}

//
// Records a room setting and an angle code for the next block. Runs without the owner's lock:
// room and code are written whole before the pending mark is set.
//
void CHeadphoneFir::SetRoomAngle(int Room, int Code)
{
    PAGED_CODE();

    LONG code = Code;
    if (ZprAngleCodeIndex(code) < 0) {
        code = 24;
    }
    InterlockedExchange(&m_nRoom, InternalRoom(Room));
    InterlockedExchange(&m_nAngle, code);
    InterlockedExchange(&m_ChangePending, 1);
}

//
// Zeroes the block history: previous inputs, rings, accumulators, ring indices and the output
// delay lines, so that nothing of an earlier stream is heard. Filters and settings stay.
//
void CHeadphoneFir::Reset()
{
    RtlZeroMemory(m_PreviousInput, sizeof(m_PreviousInput));
    RtlZeroMemory(m_SpeakerRing, sizeof(m_SpeakerRing));
    RtlZeroMemory(m_TailRing, sizeof(m_TailRing));
    RtlZeroMemory(m_Accumulator, sizeof(m_Accumulator));
    RtlZeroMemory(m_DelayLine, sizeof(m_DelayLine));
    m_HeadIndex = 0;
    m_TailIndex = 0;
}

//
// Loads the filters of the recorded room and code. The mark is cleared before they are read, so
// a change that arrives meanwhile is loaded again with the next block. A pair without tables
// leaves both counts at -1: the convolution then contributes nothing. So does a table whose
// length is not the one its selection needs.
//
void CHeadphoneFir::LoadTables()
{
    InterlockedExchange(&m_ChangePending, 0);
    const LONG room = InterlockedCompareExchange(&m_nRoom, 0, 0);
    const LONG code = InterlockedCompareExchange(&m_nAngle, 0, 0);

    m_HeadPartitions = -1;
    m_TailPartitions = -1;
    if (m_Transform == NULL || m_Tables == NULL) {
        return;
    }
    const LONG head = ZprHeadTableIndex(room, code);
    const LONG group = ZprCodeGroup(code);
    const LONG tail = ZprTailTableIndex(room, group);
    if (head < 0 || tail < 0 || m_Tables->Head[head] == NULL || m_Tables->Tail[tail] == NULL) {
        return;
    }
    const LONG tailLength = ZprTailLength(room, group);
    if (m_Tables->HeadFloats[head] != HEADPHONEFIR_HEAD_FILTERS * HEADPHONEFIR_HEAD_TAPS ||
        m_Tables->TailFloats[tail] != static_cast<ULONG>(HEADPHONEFIR_EARS * tailLength)) {
        return;
    }
    BuildPartitions(m_Tables->Head[head], m_Tables->Tail[tail], tailLength);
}

//
// The spectrum of one 512-tap partition, zero-padded to the transform length, in split layout.
//
void CHeadphoneFir::TransformPartition(float* Spectrum, const float* Taps)
{
    float* scratch = m_Scratch;
    ippsCopy_32f(Taps, scratch, HEADPHONEFIR_N);
    ippsZero_32f(scratch + HEADPHONEFIR_N, HEADPHONEFIR_N);
    TransformToSplit(Spectrum);
}

//
// The forward transform of the scratch spectrum, stored in split layout.
//
void CHeadphoneFir::TransformToSplit(float* Spectrum)
{
    float* halves[2] = {Spectrum, Spectrum + HEADPHONEFIR_N};
    ippsFFTFwd_RToPerm_32f_I(m_Scratch, m_Transform, NULL);
    ippsDeinterleave_32f(m_Scratch, 2, HEADPHONEFIR_N, halves);
}

//
// Spectra of every 512-tap partition of the head filters and of the tail, each zero-padded to
// the transform length.
//
void CHeadphoneFir::BuildPartitions(const float* Head, const float* Tail, LONG TailLength)
{
    for (LONG f = 0; f < HEADPHONEFIR_HEAD_FILTERS; f++) {
        for (LONG j = 0; j < HEADPHONEFIR_HEAD_PARTITIONS; j++) {
            TransformPartition(m_HeadSpectra[f][j], Head + f * HEADPHONEFIR_HEAD_TAPS + j * HEADPHONEFIR_N);
        }
    }
    const LONG partitions = TailLength / HEADPHONEFIR_N;
    for (LONG e = 0; e < HEADPHONEFIR_EARS; e++) {
        for (LONG j = 0; j < partitions; j++) {
            TransformPartition(m_TailSpectra[e][j], Tail + e * TailLength + j * HEADPHONEFIR_N);
        }
    }
    m_HeadPartitions = HEADPHONEFIR_HEAD_PARTITIONS;
    m_TailPartitions = partitions;
}

//
// The speaker spectra of a new block at the head index, each of [previous 512 | new 512]
// samples. With six or eight inputs the low-frequency channel feeds both sides; the eight-input
// surrounds are first folded into channels 4 and 5.
//
void CHeadphoneFir::TransformSpeakers(float** In, int InCount)
{
    const LONG h = m_HeadIndex;
    float* scratch = m_Scratch;

    if (InCount == 8) {
        for (int i = 0; i < HEADPHONEFIR_N; i++) {
            const float c4 = In[4][i], c5 = In[5][i], c6 = In[6][i], c7 = In[7][i];
            In[4][i] = (kSurroundSame * c4 + kSurroundCross * c5) + c6;
            In[5][i] = (kSurroundCross * c4 + kSurroundSame * c5) + c7;
        }
    }
    if (InCount == 2) {
        for (LONG s = kSpeakerLeft; s <= kSpeakerRight; s++) {
            ippsCopy_32f(m_PreviousInput[s], scratch, HEADPHONEFIR_N);
            ippsCopy_32f(In[s], scratch + HEADPHONEFIR_N, HEADPHONEFIR_N);
            TransformToSplit(m_SpeakerRing[s][h]);
            ippsCopy_32f(In[s], m_PreviousInput[s], HEADPHONEFIR_N);
        }
        return;
    }
    for (LONG s = kSpeakerLeft; s <= kSpeakerRight; s++) {
        ippsAdd_32f(m_PreviousInput[s], m_PreviousInput[3], scratch, HEADPHONEFIR_N);
        ippsAdd_32f(In[s], In[3], scratch + HEADPHONEFIR_N, HEADPHONEFIR_N);
        TransformToSplit(m_SpeakerRing[s][h]);
    }
    // Centre, then the surrounds 4 and 5 from input channels 4 and 5.
    const int channel[HEADPHONEFIR_SPEAKERS] = {0, 1, 2, 4, 5};
    for (LONG s = kSpeakerCentre; s <= kSpeakerSurround5; s++) {
        ippsCopy_32f(m_PreviousInput[channel[s]], scratch, HEADPHONEFIR_N);
        ippsCopy_32f(In[channel[s]], scratch + HEADPHONEFIR_N, HEADPHONEFIR_N);
        TransformToSplit(m_SpeakerRing[s][h]);
    }
    for (int c = 0; c < HEADPHONEFIR_PREVIOUS_INPUTS; c++) {
        ippsCopy_32f(In[c], m_PreviousInput[c], HEADPHONEFIR_N);
    }
}

//
// The products of the current block in the order they are added, for each ear: head partition
// 0 (the block's own speaker spectra), then 1, the speakers in order within each, then every
// tail partition.
//
LONG CHeadphoneFir::BlockTerms(HEADPHONEFIR_TERM* Terms, LONG Speakers) const
{
    LONG count = 0;
    for (LONG j = 0; j < m_HeadPartitions; j++) {
        const LONG slot = (m_HeadIndex + j) % HEADPHONEFIR_HEAD_PARTITIONS;
        for (LONG s = 0; s < Speakers; s++) {
            Terms[count].Filter[0] = m_HeadSpectra[s * HEADPHONEFIR_EARS][j];
            Terms[count].Filter[1] = m_HeadSpectra[s * HEADPHONEFIR_EARS + 1][j];
            Terms[count].Input = m_SpeakerRing[s][slot];
            count++;
        }
    }
    for (LONG j = 0; j < m_TailPartitions; j++) {
        const LONG slot = (m_TailIndex + j) % HEADPHONEFIR_MAX_TAIL_PARTITIONS;
        Terms[count].Filter[0] = m_TailSpectra[0][j];
        Terms[count].Filter[1] = m_TailSpectra[1][j];
        Terms[count].Input = m_TailRing[slot];
        count++;
    }
    return count;
}

//
// One block. Pass 0 consumes a new input block; pass 1 repeats the block with the filters just
// loaded, on the same ring slots.
//
void CHeadphoneFir::Convolve(int Pass, float** Out, float** In, int InCount)
{
    const LONG speakers = (InCount == 2) ? 2 : HEADPHONEFIR_SPEAKERS;

    if (Pass == 1) {
        m_HeadIndex = (m_HeadIndex + 1) % HEADPHONEFIR_HEAD_PARTITIONS;
        m_TailIndex = (m_TailIndex + 1) % HEADPHONEFIR_MAX_TAIL_PARTITIONS;
    } else {
        float* tailInput = m_TailRing[m_TailIndex];
        ippsCopy_32f(m_SpeakerRing[0][m_HeadIndex], tailInput, HEADPHONEFIR_FFT_LEN);
        for (LONG s = 1; s < speakers; s++) {
            ippsAdd_32f_I(m_SpeakerRing[s][m_HeadIndex], tailInput, HEADPHONEFIR_FFT_LEN);
        }
        TransformSpeakers(In, InCount);
    }

    HEADPHONEFIR_TERM terms[HEADPHONEFIR_MAX_TERMS];
    const LONG count = BlockTerms(terms, speakers);
    ippsZero_32f(m_Accumulator[0], 2 * HEADPHONEFIR_FFT_LEN);
    if (count > 0) {
        if (m_WideMac) {
            HeadphoneFirMacAvx2(m_Accumulator[0], m_Accumulator[1], terms, count);
        } else {
            HeadphoneFirMac(m_Accumulator[0], m_Accumulator[1], terms, count);
        }
    }
    for (LONG e = 0; e < HEADPHONEFIR_EARS; e++) {
        const float* halves[2] = {m_Accumulator[e], m_Accumulator[e] + HEADPHONEFIR_N};
        ippsInterleave_32f(halves, 2, HEADPHONEFIR_N, m_Scratch);
        ippsFFTInv_PermToR_32f_I(m_Scratch, m_Transform, NULL);
        ippsMulC_32f(m_Scratch + HEADPHONEFIR_N, kOutputScale, Out[e], HEADPHONEFIR_N);
    }

    m_HeadIndex = (m_HeadIndex - 1 + HEADPHONEFIR_HEAD_PARTITIONS) % HEADPHONEFIR_HEAD_PARTITIONS;
    m_TailIndex = (m_TailIndex - 1 + HEADPHONEFIR_MAX_TAIL_PARTITIONS) % HEADPHONEFIR_MAX_TAIL_PARTITIONS;
}

//
// Delays each output channel by 255 samples through its delay line.
//
void CHeadphoneFir::ApplyCtc(float** Out)
{
    for (LONG e = 0; e < HEADPHONEFIR_EARS; e++) {
        float* line = m_DelayLine[e];
        ippsCopy_32f(Out[e], line + HEADPHONEFIR_CTC_DELAY, HEADPHONEFIR_N);
        ippsCopy_32f(line, Out[e], HEADPHONEFIR_N);
        // The newest 255 samples move to the front for the next block (ranges do not overlap).
        ippsCopy_32f(line + HEADPHONEFIR_N, line, HEADPHONEFIR_CTC_DELAY);
    }
}

//
// One block of 512 samples: 2, 6 or 8 input planes, 2 output planes. A pending change is loaded
// and crossfaded over this block; when its two blocks cannot be allocated, the new filters take
// effect with the next block without a crossfade.
//
void CHeadphoneFir::Process(float** Out, int OutCount, float** In, int InCount, int Len)
{
    if (Out == NULL || !CheckNumOutChans(OutCount) || !CheckDataLen(Len) || Out[0] == NULL || Out[1] == NULL) {
        return;
    }
    if (In == NULL || !CheckNumInChans(InCount) || m_Transform == NULL) {
        ippsZero_32f(Out[0], HEADPHONEFIR_N);
        ippsZero_32f(Out[1], HEADPHONEFIR_N);
        return;
    }
    for (int c = 0; c < InCount; c++) {
        if (In[c] == NULL) {
            ippsZero_32f(Out[0], HEADPHONEFIR_N);
            ippsZero_32f(Out[1], HEADPHONEFIR_N);
            return;
        }
    }

    Convolve(0, Out, In, InCount);

    if (InterlockedCompareExchange(&m_ChangePending, 0, 0) != 0) {
        LoadTables();
        float* fresh[HEADPHONEFIR_EARS];
        fresh[0] = static_cast<float*>(ZprAllocate(HEADPHONEFIR_N * sizeof(float), HFIR_POOL_TAG));
        fresh[1] = static_cast<float*>(ZprAllocate(HEADPHONEFIR_N * sizeof(float), HFIR_POOL_TAG));
        if (fresh[0] != NULL && fresh[1] != NULL) {
            Convolve(1, fresh, In, InCount);
            for (LONG e = 0; e < HEADPHONEFIR_EARS; e++) {
                for (int i = 0; i < HEADPHONEFIR_N; i++) {
                    const float toNew = static_cast<float>(i) / HEADPHONEFIR_N;
                    const float toOld = static_cast<float>(HEADPHONEFIR_N - i) / HEADPHONEFIR_N;
                    Out[e][i] = toNew * fresh[e][i] + toOld * Out[e][i];
                }
            }
        }
        ZprFree(fresh[0], HFIR_POOL_TAG);
        ZprFree(fresh[1], HFIR_POOL_TAG);
    }

    ApplyCtc(Out);
}
