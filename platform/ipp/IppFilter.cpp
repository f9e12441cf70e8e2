//
// The order-3 IIR filter and sampling by an integer factor.
//
// The IIR runs the transposed direct form, rearranged so that the only operations between one
// output and the next are one multiplication and one subtraction:
//   y[n]   = (b0 x[n] + e) - a1 y[n-1]       e  = b1 x[n-1] + d1 (no y[n-1] in it)
//   d1'    = (b2 x[n] + d2) - a2 y[n]
//   d2'    = b3 x[n] - a3 y[n]
// which is algebraically the equation of ipps.h; the transposed form's first delay element is
// e - a1 y[n-1].
//
#include <ipps.h>

#include <cstring>

struct IIRState_32f {
    Ipp32f b0, b1, b2, b3;
    Ipp32f a1, a2, a3;
    Ipp32f e, d1, d2, y;
};

namespace {

constexpr int kOrder = 3;

IppStatus CheckSampling(const Ipp32f* pSrc, int srcLen, const Ipp32f* pDst, const int* pDstLen, int factor,
                        const int* pPhase)
{
    if (pSrc == nullptr || pDst == nullptr || pDstLen == nullptr || pPhase == nullptr) {
        return ippStsNullPtrErr;
    }
    if (srcLen < 1) {
        return ippStsSizeErr;
    }
    if (factor < 1) {
        return ippStsSampleFactorErr;
    }
    if (*pPhase < 0 || *pPhase >= factor) {
        return ippStsSamplePhaseErr;
    }
    return ippStsNoErr;
}

} // namespace

extern "C" {

IppStatus ippsIIRInitAlloc_32f(IppsIIRState_32f** ppState, const Ipp32f* pTaps, int order, const Ipp32f* pDlyLine)
{
    if (ppState == nullptr || pTaps == nullptr) {
        return ippStsNullPtrErr;
    }
    *ppState = nullptr;
    if (order != kOrder) {
        return ippStsIIROrderErr;
    }
    const Ipp32f a0 = pTaps[kOrder + 1];
    if (a0 == 0.0f) {
        return ippStsDivByZeroErr;
    }
    if (i_malloc == nullptr) {
        return ippStsMemAllocErr;
    }
    auto* state = static_cast<IppsIIRState_32f*>(i_malloc(sizeof(IppsIIRState_32f)));
    if (state == nullptr) {
        return ippStsMemAllocErr;
    }
    state->b0 = pTaps[0] / a0;
    state->b1 = pTaps[1] / a0;
    state->b2 = pTaps[2] / a0;
    state->b3 = pTaps[3] / a0;
    state->a1 = pTaps[5] / a0;
    state->a2 = pTaps[6] / a0;
    state->a3 = pTaps[7] / a0;
    state->y = 0.0f;
    state->e = (pDlyLine != nullptr) ? pDlyLine[0] : 0.0f;
    state->d1 = (pDlyLine != nullptr) ? pDlyLine[1] : 0.0f;
    state->d2 = (pDlyLine != nullptr) ? pDlyLine[2] : 0.0f;
    *ppState = state;
    return ippStsNoErr;
}

IppStatus ippsIIRFree_32f(IppsIIRState_32f* pState)
{
    if (pState == nullptr) {
        return ippStsNullPtrErr;
    }
    if (i_free != nullptr) {
        i_free(pState);
    }
    return ippStsNoErr;
}

IppStatus ippsIIR_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len, IppsIIRState_32f* pState)
{
    if (pSrc == nullptr || pDst == nullptr || pState == nullptr) {
        return ippStsNullPtrErr;
    }
    if (len < 1) {
        return ippStsSizeErr;
    }
    const Ipp32f b0 = pState->b0, b1 = pState->b1, b2 = pState->b2, b3 = pState->b3;
    const Ipp32f a1 = pState->a1, a2 = pState->a2, a3 = pState->a3;
    Ipp32f e = pState->e, d1 = pState->d1, d2 = pState->d2, y = pState->y;
    for (int n = 0; n < len; n++) {
        const Ipp32f x = pSrc[n];
        y = (b0 * x + e) - a1 * y;
        e = b1 * x + d1;
        d1 = (b2 * x + d2) - a2 * y;
        d2 = b3 * x - a3 * y;
        pDst[n] = y;
    }
    pState->e = e;
    pState->d1 = d1;
    pState->d2 = d2;
    pState->y = y;
    return ippStsNoErr;
}

IppStatus ippsSampleUp_32f(const Ipp32f* pSrc, int srcLen, Ipp32f* pDst, int* pDstLen, int factor, int* pPhase)
{
    const IppStatus status = CheckSampling(pSrc, srcLen, pDst, pDstLen, factor, pPhase);
    if (status != ippStsNoErr) {
        return status;
    }
    const int phase = *pPhase;
    std::memset(pDst, 0, sizeof(Ipp32f) * static_cast<size_t>(srcLen) * factor);
    for (int k = 0; k < srcLen; k++) {
        pDst[phase + factor * k] = pSrc[k];
    }
    *pDstLen = srcLen * factor;
    return ippStsNoErr;
}

IppStatus ippsSampleDown_32f(const Ipp32f* pSrc, int srcLen, Ipp32f* pDst, int* pDstLen, int factor, int* pPhase)
{
    const IppStatus status = CheckSampling(pSrc, srcLen, pDst, pDstLen, factor, pPhase);
    if (status != ippStsNoErr) {
        return status;
    }
    int count = 0;
    for (int i = *pPhase; i < srcLen; i += factor) {
        pDst[count++] = pSrc[i];
    }
    *pPhase = *pPhase + factor * count - srcLen;
    *pDstLen = count;
    return ippStsNoErr;
}

} // extern "C"
