//
// The core domain of the primitive library: SIMD floating-point modes and the memory hooks.
//
#include <ippcore.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define IPP_HAVE_MXCSR 1
#endif

namespace {

// MXCSR bits.
constexpr Ipp32u kDenormalsAreZero = 1u << 6;
constexpr Ipp32u kUnderflowMask = 1u << 11;
constexpr Ipp32u kFlushToZero = 1u << 15;

} // namespace

extern "C" {

void* (*i_malloc)(size_t size) = nullptr;
void* (*i_calloc)(size_t count, size_t size) = nullptr;
void* (*i_realloc)(void* block, size_t size) = nullptr;
void (*i_free)(void* block) = nullptr;

IppStatus ippSetFlushToZero(int value, unsigned int* pUMask)
{
#if IPP_HAVE_MXCSR
    Ipp32u csr = _mm_getcsr();
    if (value != 0) {
        if (pUMask != nullptr) {
            *pUMask = (csr & kUnderflowMask) ? 1u : 0u;
        }
        csr |= kFlushToZero | kUnderflowMask;
    } else {
        csr &= ~kFlushToZero;
        if (pUMask != nullptr) {
            csr = (*pUMask != 0) ? (csr | kUnderflowMask) : (csr & ~kUnderflowMask);
        }
    }
    _mm_setcsr(csr);
    return ippStsNoErr;
#else
    return ippStsCpuNotSupportedErr;
#endif
}

IppStatus ippSetDenormAreZeros(int value)
{
#if IPP_HAVE_MXCSR
    Ipp32u csr = _mm_getcsr();
    csr = (value != 0) ? (csr | kDenormalsAreZero) : (csr & ~kDenormalsAreZero);
    _mm_setcsr(csr);
    return ippStsNoErr;
#else
    return ippStsCpuNotSupportedErr;
#endif
}

void* ippMalloc(int length)
{
    if (length < 1 || i_malloc == nullptr) {
        return nullptr;
    }
    return i_malloc(static_cast<size_t>(length));
}

void ippFree(void* ptr)
{
    if (ptr != nullptr && i_free != nullptr) {
        i_free(ptr);
    }
}

} // extern "C"
