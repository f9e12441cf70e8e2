//
// DspInterleaveSrc.cpp
//
// The format stage: its stages, its format checks and the choice of its chain.
//
#include "dsp/DspInterleaveSrc.h"

// Each supported rate is 44100 or 48000 times 1, 2 or 4, which is the form SplitRate relies on.
static const ULONG SupportedRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

static BOOLEAN IsSupportedRate(ULONG Rate)
{
    for (ULONG i = 0; i < ARRAYSIZE(SupportedRates); i++) {
        if (SupportedRates[i] == Rate) {
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN IsSupportedBits(ULONG Bits)
{
    return Bits == 16 || Bits == 24 || Bits == 32;
}

static BOOLEAN IsSupportedTag(USHORT Tag)
{
    return Tag == WAVE_FORMAT_PCM || Tag == WAVE_FORMAT_IEEE_FLOAT;
}

// A supported rate as base x 2^k: the base (44100 or 48000) and k (0, 1 or 2).
static VOID SplitRate(ULONG Rate, PULONG Base, PULONG Shift)
{
    *Shift = 0;
    // Halving stops at the base: 176400 goes to 88200 and then 44100 with shift 2, 96000 goes to
    // 48000 with shift 1, and 44100 or 48000 keep shift 0.
    while (Rate > 48000 && (Rate & 1) == 0 && *Shift < 2) {
        Rate >>= 1;
        (*Shift)++;
    }
    *Base = Rate;
}

// The object is zero-filled; because the function is noexcept, a NULL return makes the
// new-expression yield NULL without running the constructor.
void *CDspInterleaveSrc::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void *memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (memory) {
        RtlZeroMemory(memory, Size);
    }
    return memory;
}

void CDspInterleaveSrc::operator delete(void *Memory)
{
    if (Memory) {
        ExFreePool(Memory);
    }
}

// The placement form is called only when a constructor run through the matching placement new
// throws, and it frees as the plain form does.
void CDspInterleaveSrc::operator delete(void *Memory, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);

    operator delete(Memory);
}

CDspInterleaveSrc::CDspInterleaveSrc()
    : m_pSplit(NULL),
      m_pX2(NULL),
      m_pX4(NULL),
      m_p147To160(NULL),
      m_WorkBuffer(NULL),
      m_Initialised(FALSE)
{
    RtlZeroMemory(&m_InputFormat, sizeof(m_InputFormat));
    RtlZeroMemory(&m_OutputFormat, sizeof(m_OutputFormat));
    RtlZeroMemory(m_Chain, sizeof(m_Chain));
}

CDspInterleaveSrc::~CDspInterleaveSrc()
{
    Free();
}

template <class T> BOOLEAN CDspInterleaveSrc::CreateStage(T **Stage)
{
    *Stage = new (NonPagedPoolNx, DSP_STAGE_TAG) T();
    // A stage whose Init fails stays in *Stage, so Free releases it with the rest.
    return *Stage != NULL && (*Stage)->Init();
}

BOOLEAN CDspInterleaveSrc::Init()
{
    PAGED_CODE();

    // A second Init returns FALSE and changes nothing; a failure partway keeps what was made until
    // Free or the destructor runs.
    if (m_Initialised) {
        return FALSE;
    }
    m_pSplit = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSplit();
    if (m_pSplit == NULL || !m_pSplit->CreateConversion() || !m_pSplit->Init()) {
        return FALSE;
    }
    if (!CreateStage(&m_pX2) || !CreateStage(&m_pX4) || !CreateStage(&m_p147To160)) {
        return FALSE;
    }
    m_WorkBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, DSP_WORK_BUFFER_BYTES, DSP_STAGE_TAG);
    if (m_WorkBuffer == NULL) {
        return FALSE;
    }
    RtlZeroMemory(m_WorkBuffer, DSP_WORK_BUFFER_BYTES);
    m_Initialised = TRUE;
    return TRUE;
}

VOID CDspInterleaveSrc::Free()
{
    if (m_WorkBuffer) {
        ExFreePoolWithTag(m_WorkBuffer, DSP_STAGE_TAG);
        m_WorkBuffer = NULL;
    }
    if (m_pSplit) {
        delete m_pSplit;
        m_pSplit = NULL;
    }
    if (m_pX2) {
        delete m_pX2;
        m_pX2 = NULL;
    }
    if (m_pX4) {
        delete m_pX4;
        m_pX4 = NULL;
    }
    if (m_p147To160) {
        delete m_p147To160;
        m_p147To160 = NULL;
    }
    // The chain held the freed stages, so it is emptied with them and the object can be
    // initialised again.
    RtlZeroMemory(m_Chain, sizeof(m_Chain));
    m_Initialised = FALSE;
}

BOOLEAN CDspInterleaveSrc::Reset()
{
    // Stages not yet made are skipped, so Reset may run before Init; it always returns TRUE.
    CSrcStage *stages[] = {m_pX2, m_pX4, m_p147To160, m_pSplit};
    for (ULONG i = 0; i < ARRAYSIZE(stages); i++) {
        if (stages[i]) {
            stages[i]->Reset();
        }
    }
    return TRUE;
}

CSrcStage *CDspInterleaveSrc::RateStage(ULONG Factor) const
{
    // Any factor but 2 picks m_pX4; SetFormat passes only 2 or 4, since the shifts differ by 1 or
    // 2.
    return Factor == 2 ? static_cast<CSrcStage *>(m_pX2) : static_cast<CSrcStage *>(m_pX4);
}

//
// The checks run in a fixed order and only the first failure is reported. A refusal before the
// split changes nothing; a refusal by the split keeps the new formats with the previous chain.
//
BOOLEAN CDspInterleaveSrc::SetFormat(_In_ const WAVEFORMATEXTENSIBLE *Input, _In_ const WAVEFORMATEXTENSIBLE *Output)
{
    static const char Name[] = "CDspInterleaveSrc::SetFormat";

    if (!IsSupportedTag(DspFormatTag(Input))) {
        DbgPrint("%s Tag not PCM\n", Name);
        return FALSE;
    }
    // This is only an upper bound: zero channels pass the check.
    if (Input->Format.nChannels > DSP_MAX_CHANNELS) {
        DbgPrint("%s InFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", Name);
        return FALSE;
    }
    if (!IsSupportedRate(Input->Format.nSamplesPerSec)) {
        DbgPrint("%s InFormat.Format.nSamplesPerSec not in List\n", Name);
        return FALSE;
    }
    if (!IsSupportedBits(Input->Format.wBitsPerSample)) {
        DbgPrint("%s InFormat.Format.wBitsPerSample not in List\n", Name);
        return FALSE;
    }
    if (!IsSupportedTag(DspFormatTag(Output))) {
        DbgPrint("%s Output Tag not PCM\n", Name);
        return FALSE;
    }
    if (Output->Format.nChannels > DSP_MAX_CHANNELS) {
        DbgPrint("%s Output OutFormat.Format.nChannels > MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n", Name);
        return FALSE;
    }
    if (!IsSupportedRate(Output->Format.nSamplesPerSec)) {
        DbgPrint("%s OutFormat.Format.nSamplesPerSec not in List\n", Name);
        return FALSE;
    }
    if (!IsSupportedBits(Output->Format.wBitsPerSample)) {
        // This refusal is the only one that prints nothing.
        return FALSE;
    }

    m_InputFormat = *Input;
    m_OutputFormat = *Output;
    // The split gets local copies, so whatever it writes into them reaches neither the caller's
    // formats nor the stored ones.
    WAVEFORMATEXTENSIBLE input = *Input;
    WAVEFORMATEXTENSIBLE output = *Output;
    if (m_pSplit == NULL || !m_pSplit->SetFormat(&input, &output)) {
        DbgPrint("%s m_pSplit->SetFormat False\n", Name);
        return FALSE;
    }

    // All stages are reset and the chain is rebuilt from empty, so no entry of the previous format
    // survives.
    Reset();
    RtlZeroMemory(m_Chain, sizeof(m_Chain));
    ULONG inBase, inShift, outBase, outShift;
    SplitRate(Input->Format.nSamplesPerSec, &inBase, &inShift);
    SplitRate(Output->Format.nSamplesPerSec, &outBase, &outShift);

    ULONG length = 0;
    // The split comes first, then a power-of-two step down, then the 44100/48000 base change, then
    // a power-of-two step up, and at most one of the two power steps is used. 192000 to 44100
    // gives split, m_pX4 down, m_p147To160 down; 44100 to 96000 gives split, m_p147To160 up, m_pX2
    // up.
    m_Chain[length++] = m_pSplit;
    if (inShift > outShift) {
        CSrcStage *stage = RateStage(1UL << (inShift - outShift));
        stage->SetDirection(FALSE);
        stage->Reset();
        m_Chain[length++] = stage;
    }
    if (inBase != outBase) {
        // The direction is TRUE when the base rises from 44100 to 48000.
        m_p147To160->SetDirection(outBase > inBase);
        m_p147To160->Reset();
        m_Chain[length++] = m_p147To160;
    }
    if (outShift > inShift) {
        CSrcStage *stage = RateStage(1UL << (outShift - inShift));
        stage->SetDirection(TRUE);
        stage->Reset();
        m_Chain[length++] = stage;
    }
    // Equal rates leave the split as the only entry, and 96000 to 48000 adds just m_pX2 going
    // down.
    return TRUE;
}
