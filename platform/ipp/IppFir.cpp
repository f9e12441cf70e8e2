//
// FIR filter states: sizing, initialisation in a caller's buffer, and the delay line.
//
// A state is one block: the header, then the taps, then the delay line, each float array
// aligned to 16 bytes. Nothing is allocated here.
//
#include <ipps.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Header at the first 16-byte boundary of the caller's buffer; taps and dly point further into the
// same buffer, so the whole state lives and dies with that buffer.
struct FIRState_32f {
    uint32_t magic;
    int tapsLen;
    int upFactor, upPhase;
    int downFactor, downPhase;
    // Number of input samples kept, ceil(tapsLen / upFactor): tapsLen 10 with upFactor 4 gives (10
    // + 3) / 4 = 3.
    int dlyLen;
    Ipp32f* taps;
    Ipp32f* dly;
};

namespace {

// Written last-but-taps by Build; SetDlyLine and GetDlyLine return ippStsBadArgErr for a header
// without it.
constexpr uint32_t kMagic = 0x46495231;  // "FIR1"
constexpr size_t kAlign = 16;
// Large enough for any filter a driver designs, small enough that no size overflows an int.
constexpr int kMaxTaps = 1 << 20;
constexpr int kMaxFactor = 1 << 12;

size_t Aligned(size_t bytes)
{
    // Rounds up to the next multiple of kAlign, which must be a power of two for the mask to work:
    // 20 becomes 32, 32 stays 32.
    return (bytes + kAlign - 1) & ~(kAlign - 1);
}

int DelayLength(int tapsLen, int upFactor)
{
    return (tapsLen + upFactor - 1) / upFactor;
}

int StateSize(int tapsLen, int dlyLen)
{
    // The extra kAlign pays for the up to 15 bytes Build skips to align the header when pBuffer
    // itself is not aligned; the phases take no space, so the size depends only on tapsLen and
    // upFactor.
    return static_cast<int>(Aligned(sizeof(FIRState_32f)) + kAlign + Aligned(sizeof(Ipp32f) * tapsLen) +
                            Aligned(sizeof(Ipp32f) * dlyLen));
}

IppStatus CheckFactors(int tapsLen, int upFactor, int downFactor)
{
    if (tapsLen < 1 || tapsLen > kMaxTaps) {
        return ippStsFIRLenErr;
    }
    if (upFactor < 1 || downFactor < 1 || upFactor > kMaxFactor || downFactor > kMaxFactor) {
        return ippStsFIRMRFactorErr;
    }
    return ippStsNoErr;
}

IppStatus Build(IppsFIRState_32f** ppState, const Ipp32f* pTaps, int tapsLen, int upFactor, int upPhase,
                int downFactor, int downPhase, const Ipp32f* pDlyLine, Ipp8u* pBuffer)
{
    if (ppState == nullptr || pTaps == nullptr || pBuffer == nullptr) {
        return ippStsNullPtrErr;
    }
    *ppState = nullptr;
    IppStatus status = CheckFactors(tapsLen, upFactor, downFactor);
    if (status != ippStsNoErr) {
        return status;
    }
    // Phases are checked here and not in GetStateSize because they do not change the size.
    if (upPhase < 0 || upPhase >= upFactor || downPhase < 0 || downPhase >= downFactor) {
        return ippStsFIRMRPhaseErr;
    }
    // The header starts at the first aligned byte of the buffer (GetStateSize allows for it).
    uintptr_t at = (reinterpret_cast<uintptr_t>(pBuffer) + kAlign - 1) & ~(uintptr_t)(kAlign - 1);
    auto* state = reinterpret_cast<FIRState_32f*>(at);
    state->magic = kMagic;
    state->tapsLen = tapsLen;
    state->upFactor = upFactor;
    state->upPhase = upPhase;
    state->downFactor = downFactor;
    state->downPhase = downPhase;
    state->dlyLen = DelayLength(tapsLen, upFactor);
    // Taps follow the aligned header and the delay line follows the aligned taps, the same three
    // terms StateSize adds, so the block ends inside the buffer even with the alignment skip.
    state->taps = reinterpret_cast<Ipp32f*>(at + Aligned(sizeof(FIRState_32f)));
    state->dly = reinterpret_cast<Ipp32f*>(reinterpret_cast<uintptr_t>(state->taps) +
                                           Aligned(sizeof(Ipp32f) * tapsLen));
    std::memcpy(state->taps, pTaps, sizeof(Ipp32f) * tapsLen);
    // Runs before *ppState is set but after magic and dlyLen are written, which SetDlyLine reads;
    // a null pDlyLine zeroes the line.
    ippsFIRSetDlyLine_32f(state, pDlyLine);
    *ppState = state;
    return ippStsNoErr;
}

} // namespace

extern "C" {

IppStatus ippsFIRGetStateSize_32f(int tapsLen, int* pStateSize)
{
    // Factors of 1 make the delay line tapsLen floats long.
    return ippsFIRMRGetStateSize_32f(tapsLen, 1, 1, pStateSize);
}

IppStatus ippsFIRMRGetStateSize_32f(int tapsLen, int upFactor, int downFactor, int* pStateSize)
{
    if (pStateSize == nullptr) {
        return ippStsNullPtrErr;
    }
    *pStateSize = 0;
    IppStatus status = CheckFactors(tapsLen, upFactor, downFactor);
    if (status != ippStsNoErr) {
        return status;
    }
    *pStateSize = StateSize(tapsLen, DelayLength(tapsLen, upFactor));
    return ippStsNoErr;
}

IppStatus ippsFIRInit_32f(IppsFIRState_32f** ppState, const Ipp32f* pTaps, int tapsLen, const Ipp32f* pDlyLine,
                          Ipp8u* pBuffer)
{
    return Build(ppState, pTaps, tapsLen, 1, 0, 1, 0, pDlyLine, pBuffer);
}

IppStatus ippsFIRMRInit_32f(IppsFIRState_32f** ppState, const Ipp32f* pTaps, int tapsLen, int upFactor,
                            int upPhase, int downFactor, int downPhase, const Ipp32f* pDlyLine, Ipp8u* pBuffer)
{
    return Build(ppState, pTaps, tapsLen, upFactor, upPhase, downFactor, downPhase, pDlyLine, pBuffer);
}

IppStatus ippsFIRSetDlyLine_32f(IppsFIRState_32f* pState, const Ipp32f* pDlyLine)
{
    if (pState == nullptr) {
        return ippStsNullPtrErr;
    }
    if (pState->magic != kMagic) {
        return ippStsBadArgErr;
    }
    if (pDlyLine != nullptr) {
        // Copies dlyLen floats, so the caller's array must hold at least that many.
        std::memcpy(pState->dly, pDlyLine, sizeof(Ipp32f) * pState->dlyLen);
    } else {
        std::memset(pState->dly, 0, sizeof(Ipp32f) * pState->dlyLen);
    }
    return ippStsNoErr;
}

IppStatus ippsFIRGetDlyLine_32f(const IppsFIRState_32f* pState, Ipp32f* pDlyLine)
{
    if (pState == nullptr || pDlyLine == nullptr) {
        return ippStsNullPtrErr;
    }
    if (pState->magic != kMagic) {
        return ippStsBadArgErr;
    }
    // The caller's array must hold dlyLen floats, as many as GetStateSize's factors implied.
    std::memcpy(pDlyLine, pState->dly, sizeof(Ipp32f) * pState->dlyLen);
    return ippStsNoErr;
}

} // extern "C"
