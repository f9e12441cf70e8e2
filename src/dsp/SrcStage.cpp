//
// SrcStage.cpp
//
// The stages' buffers and filter states. No filter is designed: every FIR state starts with
// zero taps and a zero delay line.
//
#include "dsp/SrcStage.h"

#define SRC_X2_TAPS         66
#define SRC_X4_TAPS         132
#define SRC_147_TAPS        20
#define SRC_160_TAPS        24

static const Ipp32f ZeroTaps[SRC_X4_TAPS] = {0};

void *CSrcStage::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void *memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (memory) {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

void CSrcStage::operator delete(void *Memory)
{
    if (Memory) {
        ExFreePool(Memory);
    }
}

void CSrcStage::operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);

    operator delete(Memory);
}

CSrcStage::CSrcStage()
    : m_Initialised(FALSE),
      m_Raise(FALSE),
      m_Position(0)
{
    RtlZeroMemory(m_StateBuffer, sizeof(m_StateBuffer));
    RtlZeroMemory(m_State, sizeof(m_State));
    RtlZeroMemory(m_Buffer, sizeof(m_Buffer));
}

CSrcStage::~CSrcStage()
{
    Free();
}

BOOLEAN CSrcStage::Init()
{
    PAGED_CODE();

    ULONG sizes[2] = {GetStateSize0(), GetStateSize1()};
    if (sizes[0] == 0 || sizes[1] == 0) {
        return FALSE;
    }
    for (ULONG channel = 0; channel < DSP_MAX_CHANNELS; channel++) {
        for (ULONG i = 0; i < 2; i++) {
            m_StateBuffer[channel][i] = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, sizes[i], SRC_BUFFER_TAG);
            if (m_StateBuffer[channel][i] == NULL) {
                return FALSE;
            }
            RtlZeroMemory(m_StateBuffer[channel][i], sizes[i]);
        }
        m_Buffer[channel] =
            (PFLOAT)ExAllocatePoolWithTag(NonPagedPoolNx, SRC_STAGE_FRAMES * sizeof(FLOAT), SRC_BUFFER_TAG);
        if (m_Buffer[channel] == NULL) {
            return FALSE;
        }
        RtlZeroMemory(m_Buffer[channel], SRC_STAGE_FRAMES * sizeof(FLOAT));
        if (!InitStates(channel)) {
            return FALSE;
        }
    }
    m_Position = 0;
    m_Initialised = TRUE;
    return TRUE;
}

VOID CSrcStage::Free()
{
    for (ULONG channel = 0; channel < DSP_MAX_CHANNELS; channel++) {
        for (ULONG i = 0; i < 2; i++) {
            if (m_StateBuffer[channel][i]) {
                ExFreePoolWithTag(m_StateBuffer[channel][i], SRC_BUFFER_TAG);
                m_StateBuffer[channel][i] = NULL;
            }
            m_State[channel][i] = NULL;
        }
        if (m_Buffer[channel]) {
            ExFreePoolWithTag(m_Buffer[channel], SRC_BUFFER_TAG);
            m_Buffer[channel] = NULL;
        }
    }
    m_Initialised = FALSE;
}

// The base keeps no filter state: its two buffers are plain memory.
BOOLEAN CSrcStage::InitStates(ULONG Channel)
{
    UNREFERENCED_PARAMETER(Channel);
    return TRUE;
}

VOID CSrcStage::Reset()
{
    m_Position = 0;
    for (ULONG channel = 0; channel < DSP_MAX_CHANNELS; channel++) {
        for (ULONG i = 0; i < 2; i++) {
            if (m_State[channel][i]) {
                ippsFIRSetDlyLine_32f(m_State[channel][i], NULL);
            }
        }
    }
}

//
// 2:1 and 4:1.
//
CSrcMultiRate::CSrcMultiRate(int Factor, int Taps) : m_Factor(Factor), m_Taps(Taps) {}

// The size a query gave, or 0 when it failed.
static ULONG StateSizeOf(IppStatus Status, const int *Size)
{
    return (Status == ippStsNoErr && *Size > 0) ? ULONG(*Size) : 0;
}

ULONG CSrcMultiRate::GetStateSize0()
{
    int size = 0;
    return StateSizeOf(ippsFIRMRGetStateSize_32f(m_Taps, m_Factor, 1, &size), &size);
}

ULONG CSrcMultiRate::GetStateSize1()
{
    int size = 0;
    return StateSizeOf(ippsFIRMRGetStateSize_32f(m_Taps, 1, m_Factor, &size), &size);
}

BOOLEAN CSrcMultiRate::InitStates(ULONG Channel)
{
    return ippsFIRMRInit_32f(&m_State[Channel][0], ZeroTaps, m_Taps, m_Factor, 0, 1, 0, NULL,
                             m_StateBuffer[Channel][0]) == ippStsNoErr &&
           ippsFIRMRInit_32f(&m_State[Channel][1], ZeroTaps, m_Taps, 1, 0, m_Factor, 0, NULL,
                             m_StateBuffer[Channel][1]) == ippStsNoErr;
}

CSrcX2::CSrcX2() : CSrcMultiRate(2, SRC_X2_TAPS) {}

CSrcX4::CSrcX4() : CSrcMultiRate(4, SRC_X4_TAPS) {}

//
// 147:160.
//
ULONG CSrc147To160::GetStateSize0()
{
    int size = 0;
    return StateSizeOf(ippsFIRGetStateSize_32f(SRC_147_TAPS, &size), &size);
}

ULONG CSrc147To160::GetStateSize1()
{
    int size = 0;
    return StateSizeOf(ippsFIRGetStateSize_32f(SRC_160_TAPS, &size), &size);
}

BOOLEAN CSrc147To160::InitStates(ULONG Channel)
{
    return ippsFIRInit_32f(&m_State[Channel][0], ZeroTaps, SRC_147_TAPS, NULL, m_StateBuffer[Channel][0]) ==
               ippStsNoErr &&
           ippsFIRInit_32f(&m_State[Channel][1], ZeroTaps, SRC_160_TAPS, NULL, m_StateBuffer[Channel][1]) ==
               ippStsNoErr;
}
