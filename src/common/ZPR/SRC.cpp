//
// SRC.cpp
//
// CSrc: rate conversion by an integer factor through zero-phase low-pass filters.
//
#include "common/ZPR/SRC.h"

CSrc::CSrc()
    : m_InternalRate(0),
      m_StreamRate(0),
      m_Direction(0),
      m_nSrcFactor(1),
      m_OutputLength(0),
      m_Phase(0),
      m_DownFilter(NULL),
      m_UpFilter(NULL),
      m_Work(NULL),
      m_LinearPhase(1)
{
}

CSrc::~CSrc()
{
    FreeFilters();
    ZprFree(m_Work, ZPR_POOL_TAG);
    m_Work = NULL;
}

void CSrc::FreeFilters()
{
    delete m_DownFilter;
    delete m_UpFilter;
    m_DownFilter = NULL;
    m_UpFilter = NULL;
}

//
// Chooses the direction and the factor and builds the filters. Fails for a factor other than
// 1 or 2 (no filter exists, and longer blocks would overrun the filters' buffers) and when an
// allocation fails; the converter then has no filters and must stay out of the processing path.
//
NTSTATUS CSrc::Init(int StreamRate, int InternalRate, int LinearPhase)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_SUCCESS;

    FreeFilters();
    ZprFree(m_Work, ZPR_POOL_TAG);
    m_Work = NULL;
    m_StreamRate = StreamRate;
    m_InternalRate = InternalRate;
    m_LinearPhase = LinearPhase;
    m_OutputLength = 0;
    m_Phase = 0;
    if (StreamRate <= 0 || InternalRate <= 0) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (InternalRate < StreamRate) {
        m_Direction = 1;
        m_nSrcFactor = StreamRate / InternalRate;
    } else if (InternalRate > StreamRate) {
        m_Direction = -1;
        m_nSrcFactor = InternalRate / StreamRate;
    } else {
        m_Direction = 0;
        m_nSrcFactor = 1;
    }
    if (m_nSrcFactor != 1 && m_nSrcFactor != 2) {
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    if (m_Direction != 0) {
        m_DownFilter = new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(ZPR_FILTER_OVERLAP);
        m_UpFilter = new (NonPagedPoolNx, ZPR_POOL_TAG) CLinearPhaseIIR(ZPR_FILTER_OVERLAP);
        if (m_DownFilter == NULL || m_UpFilter == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        status = m_DownFilter->Init(m_nSrcFactor);
        if (NT_SUCCESS(status)) {
            status = m_UpFilter->Init(m_nSrcFactor);
        }
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
    }
    m_Work = static_cast<float*>(ZprAllocate(ZPR_SRC_WORK_SAMPLES * sizeof(float), ZPR_POOL_TAG));
    if (m_Work == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }

Exit:
    if (!NT_SUCCESS(status)) {
        FreeFilters();
    }
    return status;
}

//
// Len input samples (a multiple of the factor, at most 1024) give Len / factor samples.
//
void CSrc::Downsample(float* Dst, const float* Src, int Len)
{
    if (m_DownFilter == NULL || m_Work == NULL || Len < m_nSrcFactor || Len > EachChannelSampleCntMax ||
        Len % m_nSrcFactor != 0) {
        return;
    }
    m_DownFilter->Process(m_Work, Src, Len);
    ippsSampleDown_32f(m_Work, Len, Dst, &m_OutputLength, m_nSrcFactor, &m_Phase);
}

//
// Len input samples (Len x factor at most 1024) give Len x factor samples.
//
void CSrc::Upsample(float* Dst, const float* Src, int Len)
{
    if (m_UpFilter == NULL || m_Work == NULL || Len < 1 || Len * m_nSrcFactor > EachChannelSampleCntMax) {
        return;
    }
    ippsSampleUp_32f(Src, Len, m_Work, &m_OutputLength, m_nSrcFactor, &m_Phase);
    m_UpFilter->Process(Dst, m_Work, m_OutputLength);
    ippsMulC_32f_I(static_cast<float>(m_nSrcFactor), Dst, m_OutputLength);
}
