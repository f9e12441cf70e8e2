//
// The real FFT in Perm layout, computed by FFTW in single precision, and the Perm product.
//
// A spec structure is one block taken through the memory hooks: its header, then the real and
// the half-complex work arrays, aligned for FFTW's vector code. The two plans are made when the
// spec structure is created (FFTW_ESTIMATE, so that every run computes the same bits) and live in
// host memory until ippsFFTFree_R_32f destroys them. A transform reads its input from, or writes
// its output to, the caller's array directly where FFTW's vector code may (see SameAlignment).
// FFTW's planner is not thread-safe: plans are made and destroyed under one process-wide lock;
// executing a plan needs none. The transforms run as wide as the library's code path in use, and
// need the same save of the register state.
//
#include "ipp/IppKernels.h"

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

struct FFTSpec_R_32f {
    int order;
    int flag;
    int length;
    Ipp32f forwardScale;
    Ipp32f inverseScale;
    fftwf_plan forward;
    fftwf_plan inverse;
    Ipp32f* real;       // length floats
    Ipp32f* complex;    // length + 2 floats: bins 0 .. N/2, real and imaginary parts
};

namespace {

constexpr int kMaxOrder = 24;
constexpr size_t kAlignment = 64;

std::mutex& PlannerLock()
{
    static std::mutex lock;
    return lock;
}

size_t AlignUp(size_t value)
{
    return (value + kAlignment - 1) & ~(kAlignment - 1);
}

// A plan runs on other arrays than its own only where their alignment for the vector code is the
// same; the same plan then computes the same bits. Otherwise the data goes through its own.
bool SameAlignment(const Ipp32f* data, const Ipp32f* own)
{
    return fftwf_alignment_of(const_cast<Ipp32f*>(data)) == fftwf_alignment_of(const_cast<Ipp32f*>(own));
}

void Scale(Ipp32f* data, int length, Ipp32f scale)
{
    if (scale != 1.0f) {
        for (int i = 0; i < length; i++) {
            data[i] *= scale;
        }
    }
}

} // namespace

extern "C" {

IppStatus ippsFFTInitAlloc_R_32f(IppsFFTSpec_R_32f** ppFFTSpec, int order, int flag, IppHintAlgorithm hint)
{
    (void)hint;
    if (ppFFTSpec == nullptr) {
        return ippStsNullPtrErr;
    }
    *ppFFTSpec = nullptr;
    if (order < 1 || order > kMaxOrder) {
        return ippStsFftOrderErr;
    }
    if (flag != IPP_FFT_DIV_FWD_BY_N && flag != IPP_FFT_DIV_INV_BY_N && flag != IPP_FFT_DIV_BY_SQRTN &&
        flag != IPP_FFT_NODIV_BY_ANY) {
        return ippStsFftFlagErr;
    }
    const int length = 1 << order;
    const size_t header = AlignUp(sizeof(FFTSpec_R_32f));
    const size_t realBytes = AlignUp(sizeof(Ipp32f) * static_cast<size_t>(length));
    const size_t complexBytes = AlignUp(sizeof(Ipp32f) * static_cast<size_t>(length + 2));
    if (i_malloc == nullptr) {
        return ippStsMemAllocErr;
    }
    void* block = i_malloc(header + realBytes + complexBytes + kAlignment);
    if (block == nullptr) {
        return ippStsMemAllocErr;
    }
    auto* base = reinterpret_cast<Ipp8u*>(AlignUp(reinterpret_cast<uintptr_t>(block)));
    // The spec structure sits at the start of the block so that the free finds the block again.
    auto* spec = static_cast<FFTSpec_R_32f*>(block);
    std::memset(spec, 0, sizeof(*spec));
    spec->order = order;
    spec->flag = flag;
    spec->length = length;
    spec->forwardScale = 1.0f;
    spec->inverseScale = 1.0f;
    if (flag == IPP_FFT_DIV_FWD_BY_N) {
        spec->forwardScale = 1.0f / static_cast<Ipp32f>(length);
    } else if (flag == IPP_FFT_DIV_INV_BY_N) {
        spec->inverseScale = 1.0f / static_cast<Ipp32f>(length);
    } else if (flag == IPP_FFT_DIV_BY_SQRTN) {
        spec->forwardScale = static_cast<Ipp32f>(1.0 / std::sqrt(static_cast<double>(length)));
        spec->inverseScale = spec->forwardScale;
    }
    spec->real = reinterpret_cast<Ipp32f*>(base + header);
    spec->complex = reinterpret_cast<Ipp32f*>(base + header + realBytes);
    std::memset(spec->real, 0, realBytes + complexBytes);
    {
        std::lock_guard<std::mutex> guard(PlannerLock());
        spec->forward = fftwf_plan_dft_r2c_1d(length, spec->real,
                                              reinterpret_cast<fftwf_complex*>(spec->complex), FFTW_ESTIMATE);
        spec->inverse = fftwf_plan_dft_c2r_1d(length, reinterpret_cast<fftwf_complex*>(spec->complex),
                                              spec->real, FFTW_ESTIMATE);
    }
    if (spec->forward == nullptr || spec->inverse == nullptr) {
        ippsFFTFree_R_32f(spec);
        return ippStsMemAllocErr;
    }
    *ppFFTSpec = spec;
    return ippStsNoErr;
}

IppStatus ippsFFTFree_R_32f(IppsFFTSpec_R_32f* pFFTSpec)
{
    if (pFFTSpec == nullptr) {
        return ippStsNullPtrErr;
    }
    {
        std::lock_guard<std::mutex> guard(PlannerLock());
        if (pFFTSpec->forward != nullptr) {
            fftwf_destroy_plan(pFFTSpec->forward);
        }
        if (pFFTSpec->inverse != nullptr) {
            fftwf_destroy_plan(pFFTSpec->inverse);
        }
    }
    if (i_free != nullptr) {
        i_free(pFFTSpec);
    }
    return ippStsNoErr;
}

IppStatus ippsFFTFwd_RToPerm_32f_I(Ipp32f* pSrcDst, const IppsFFTSpec_R_32f* pFFTSpec, Ipp8u* pBuffer)
{
    (void)pBuffer;
    if (pSrcDst == nullptr || pFFTSpec == nullptr) {
        return ippStsNullPtrErr;
    }
    IppKernelsFor("ippsFFTFwd_RToPerm_32f_I");
    const int n = pFFTSpec->length;
    if (SameAlignment(pSrcDst, pFFTSpec->real)) {
        fftwf_execute_dft_r2c(pFFTSpec->forward, pSrcDst, reinterpret_cast<fftwf_complex*>(pFFTSpec->complex));
    } else {
        std::memcpy(pFFTSpec->real, pSrcDst, sizeof(Ipp32f) * n);
        fftwf_execute(pFFTSpec->forward);
    }
    // Bins 0 and N/2 are real: their real parts go first, the other bins follow as they are.
    const Ipp32f* c = pFFTSpec->complex;
    pSrcDst[0] = c[0];
    pSrcDst[1] = c[n];
    std::memcpy(pSrcDst + 2, c + 2, sizeof(Ipp32f) * (n - 2));
    Scale(pSrcDst, n, pFFTSpec->forwardScale);
    return ippStsNoErr;
}

IppStatus ippsFFTInv_PermToR_32f_I(Ipp32f* pSrcDst, const IppsFFTSpec_R_32f* pFFTSpec, Ipp8u* pBuffer)
{
    (void)pBuffer;
    if (pSrcDst == nullptr || pFFTSpec == nullptr) {
        return ippStsNullPtrErr;
    }
    IppKernelsFor("ippsFFTInv_PermToR_32f_I");
    const int n = pFFTSpec->length;
    Ipp32f* c = pFFTSpec->complex;
    c[0] = pSrcDst[0];
    c[1] = 0.0f;
    c[n] = pSrcDst[1];
    c[n + 1] = 0.0f;
    std::memcpy(c + 2, pSrcDst + 2, sizeof(Ipp32f) * (n - 2));
    if (SameAlignment(pSrcDst, pFFTSpec->real)) {
        fftwf_execute_dft_c2r(pFFTSpec->inverse, reinterpret_cast<fftwf_complex*>(c), pSrcDst);
    } else {
        fftwf_execute(pFFTSpec->inverse);
        std::memcpy(pSrcDst, pFFTSpec->real, sizeof(Ipp32f) * n);
    }
    Scale(pSrcDst, n, pFFTSpec->inverseScale);
    return ippStsNoErr;
}

IppStatus ippsMulPerm_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len)
{
    if (pSrc1 == nullptr || pSrc2 == nullptr || pDst == nullptr) {
        return ippStsNullPtrErr;
    }
    if (len < 1) {
        return ippStsSizeErr;
    }
    pDst[0] = pSrc1[0] * pSrc2[0];
    if (len > 1) {
        pDst[1] = pSrc1[1] * pSrc2[1];
    }
    for (int i = 2; i + 1 < len; i += 2) {
        const Ipp32f ar = pSrc1[i], ai = pSrc1[i + 1];
        const Ipp32f br = pSrc2[i], bi = pSrc2[i + 1];
        pDst[i] = ar * br - ai * bi;
        pDst[i + 1] = ar * bi + ai * br;
    }
    return ippStsNoErr;
}

} // extern "C"
