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
// Len input samples (a multiple of the factor, at most 1024) give Len / factor samples: the
// zero-phase filter keeps every factor-th sample of its output.
//
void CSrc::Downsample(float* Dst, const float* Src, int Len)
{
    CSrc* self = this;
    DownsampleChannels(&self, &Dst, &Src, 1, Len, 0);
}

//
// Len input samples (Len x factor at most 1024) give Len x factor samples: zeros stuffed between
// them, filtered and multiplied by the factor.
//
void CSrc::Upsample(float* Dst, const float* Src, int Len)
{
    CSrc* self = this;
    UpsampleChannels(&self, &Dst, &Src, 1, Len, 0);
}

void CSrc::DownsampleChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src, int Count, int Len,
                              ULONG64 Saved)
{
    ConvertChannels(Converters, Dst, Src, Count, Len, Saved, TRUE);
}

void CSrc::UpsampleChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src, int Count, int Len,
                            ULONG64 Saved)
{
    ConvertChannels(Converters, Dst, Src, Count, Len, Saved, FALSE);
}

//
// Whether the converter takes Len samples in that direction.
//
BOOLEAN CSrc::Takes(int Len, BOOLEAN Decimate) const
{
    const int f = m_nSrcFactor;
    if (m_Work == NULL || Len < 1 || Len > EachChannelSampleCntMax) {
        return FALSE;
    }
    return Decimate ? (m_DownFilter != NULL && Len >= f && Len % f == 0)
                    : (m_UpFilter != NULL && Len <= EachChannelSampleCntMax / f);
}

//
// Channels go to the filters in batches of converters of one factor (the engine builds them
// all alike); a converter of another factor than its batch's converts on its own. Decimating,
// the filters keep every factor-th sample; interpolating, they read the samples with the zeros
// stuffed between them (a factor of 1 stuffs nothing: the filter reads the samples where they
// are) and multiply the output by the factor.
//
void CSrc::ConvertChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src, int Count, int Len,
                           ULONG64 Saved, BOOLEAN Decimate)
{
    CLinearPhaseIIR* filters[ZPR_SRC_BATCH];
    float* dst[ZPR_SRC_BATCH];
    const float* src[ZPR_SRC_BATCH];
    for (int first = 0; first < Count; first += ZPR_SRC_BATCH) {
        int used = 0;
        int factor = 0;
        for (int c = first; c < Count && c < first + ZPR_SRC_BATCH; c++) {
            CSrc* converter = Converters[c];
            const int f = converter->m_nSrcFactor;
            if (!converter->Takes(Len, Decimate)) {
                continue;
            }
            if (used != 0 && f != factor) {
                ConvertChannels(&Converters[c], &Dst[c], &Src[c], 1, Len, Saved, Decimate);
                continue;
            }
            factor = f;
            src[used] = Src[c];
            if (Decimate) {
                converter->m_OutputLength = Len / f;
                filters[used] = converter->m_DownFilter;
            } else {
                converter->m_OutputLength = Len;
                if (f != 1) {
                    ippsSampleUp_32f(Src[c], Len, converter->m_Work, &converter->m_OutputLength, f, &converter->m_Phase);
                    src[used] = converter->m_Work;
                }
                filters[used] = converter->m_UpFilter;
            }
            dst[used] = Dst[c];
            used++;
        }
        if (used == 0) {
            continue;
        }
        if (Decimate) {
            CLinearPhaseIIR::ProcessChannels(filters, dst, src, used, Len, factor, 1.0f, Saved);
        } else {
            CLinearPhaseIIR::ProcessChannels(filters, dst, src, used, Len * factor, 1, static_cast<float>(factor),
                                             Saved);
        }
    }
}
