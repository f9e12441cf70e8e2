//
// Vector operations on 32-bit floats: plain loops that the compiler vectorises. Every element is
// computed with the single IEEE operations the header states, in that order, so results are
// bit-exact whatever the vector width. The operations of the signal path (fill, the products,
// the extremes, the (de)interleaving) run on the kernels of the code path in use.
//
#include "ipp/IppKernels.h"

#include <cmath>
#include <cstring>

namespace {

// Checks the pointer before the length, so a null pointer with a length of 0 reports
// ippStsNullPtrErr rather than ippStsSizeErr. Any len below 1 is rejected, so no operation here
// ever runs on an empty vector.
inline IppStatus CheckVector(const void* p, int len)
{
    if (p == nullptr) {
        return ippStsNullPtrErr;
    }
    return (len < 1) ? ippStsSizeErr : ippStsNoErr;
}

// Same order as the one-vector check: either null pointer wins over a bad length.
inline IppStatus CheckVectors(const void* a, const void* b, int len)
{
    if (a == nullptr || b == nullptr) {
        return ippStsNullPtrErr;
    }
    return (len < 1) ? ippStsSizeErr : ippStsNoErr;
}

inline IppStatus CheckVectors(const void* a, const void* b, const void* c, int len)
{
    // The third pointer (the destination or second output) is checked before the other two and the
    // length, so a null there always reports ippStsNullPtrErr.
    if (c == nullptr) {
        return ippStsNullPtrErr;
    }
    return CheckVectors(a, b, len);
}

// An array of ch planes and the interleaved vector they pair with: every plane must be there.
template <class T>
inline IppStatus CheckPlanes(const T* const* planes, int ch, const void* interleaved, int len)
{
    // The plane array and the interleaved vector are checked first, then the channel count, then
    // each plane pointer; the loop stops at the first null plane. With ch = 0 the result is
    // ippStsSizeErr and no plane is read.
    IppStatus status = CheckVectors(planes, interleaved, len);
    if (status == ippStsNoErr && ch < 1) {
        status = ippStsSizeErr;
    }
    for (int c = 0; status == ippStsNoErr && c < ch; c++) {
        if (planes[c] == nullptr) {
            status = ippStsNullPtrErr;
        }
    }
    return status;
}

// Runs Kernel over the planes and their interleaved vector once they are checked.
template <class T, class Kernel>
inline IppStatus WithPlanes(const T* const* planes, int ch, const void* interleaved, int len, Kernel kernel)
{
    IppStatus status = CheckPlanes(planes, ch, interleaved, len);
    if (status == ippStsNoErr) {
        // The kernel runs only once every check has passed, so on any error nothing is read or
        // written.
        kernel();
    }
    return status;
}

} // namespace

extern "C" {

IppStatus ippsZero_32f(Ipp32f* pDst, int len)
{
    // Goes through ippsSet_32f, so zeroing gets the same checks and the same fill kernel.
    return ippsSet_32f(0.0f, pDst, len);
}

IppStatus ippsSet_32f(Ipp32f val, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVector(pDst, len);
    if (status == ippStsNoErr) {
        // The fill is done by the kernel table that IppKernelsFor returns, not by a loop in this
        // file.
        IppKernelsFor("ippsSet_32f").Set(val, pDst, len);
    }
    return status;
}

IppStatus ippsCopy_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        // memmove rather than memcpy keeps overlapping source and destination correct. The length
        // is widened to size_t before the multiply, so the byte count cannot overflow int.
        memmove(pDst, pSrc, static_cast<size_t>(len) * sizeof(Ipp32f));
    }
    return status;
}

IppStatus ippsAdd_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc1, pSrc2, pDst, len);
    if (status == ippStsNoErr) {
        // Each element reads only index i before writing index i, so the in-place forms, which
        // pass one buffer as both source and destination, give the same result.
        for (int i = 0; i < len; i++) {
            pDst[i] = pSrc1[i] + pSrc2[i];
        }
    }
    return status;
}

IppStatus ippsAdd_32f_I(const Ipp32f* pSrc, Ipp32f* pSrcDst, int len)
{
    // pSrcDst is both the second source and the destination, which the element-wise loop of
    // ippsAdd_32f allows.
    return ippsAdd_32f(pSrc, pSrcDst, pSrcDst, len);
}

IppStatus ippsMul_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc1, pSrc2, pDst, len);
    if (status == ippStsNoErr) {
        IppKernelsFor("ippsMul_32f").Mul(pSrc1, pSrc2, pDst, len);
    }
    return status;
}

IppStatus ippsAddC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        for (int i = 0; i < len; i++) {
            pDst[i] = pSrc[i] + val;
        }
    }
    return status;
}

IppStatus ippsAddC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len)
{
    return ippsAddC_32f(pSrcDst, val, pSrcDst, len);
}

IppStatus ippsMulC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        IppKernelsFor("ippsMulC_32f").MulC(pSrc, val, pDst, len);
    }
    return status;
}

IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len)
{
    return ippsMulC_32f(pSrcDst, val, pSrcDst, len);
}

IppStatus ippsDivC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc, pDst, len);
    // The zero divisor is tested only after the pointer and length checks pass. -0.0f compares
    // equal to 0.0f, so it is rejected too, and nothing is written.
    if (status == ippStsNoErr && val == 0.0f) {
        status = ippStsDivByZeroErr;
    }
    if (status == ippStsNoErr) {
        for (int i = 0; i < len; i++) {
            pDst[i] = pSrc[i] / val;
        }
    }
    return status;
}

IppStatus ippsDivC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len)
{
    return ippsDivC_32f(pSrcDst, val, pSrcDst, len);
}

IppStatus ippsAddProductC_32f(const Ipp32f* pSrc, const Ipp32f val, Ipp32f* pSrcDst, int len)
{
    IppStatus status = CheckVectors(pSrc, pSrcDst, len);
    if (status == ippStsNoErr) {
        for (int i = 0; i < len; i++) {
            // The product is formed as its own rounded float before the add, so each element gets
            // two separate IEEE roundings in this order.
            const Ipp32f product = pSrc[i] * val;
            pSrcDst[i] = pSrcDst[i] + product;
        }
    }
    return status;
}

IppStatus ippsAbs_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        for (int i = 0; i < len; i++) {
            pDst[i] = std::fabs(pSrc[i]);
        }
    }
    return status;
}

IppStatus ippsAbs_32f_I(Ipp32f* pSrcDst, int len)
{
    return ippsAbs_32f(pSrcDst, pSrcDst, len);
}

IppStatus ippsFlip_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    IppStatus status = CheckVectors(pSrc, pDst, len);
    if (status == ippStsNoErr) {
        // Reversing in place with the copy loop would overwrite the back half before reading it,
        // so the same-buffer case goes to the swapping version.
        if (pSrc == pDst) {
            return ippsFlip_32f_I(pDst, len);
        }
        for (int i = 0; i < len; i++) {
            pDst[i] = pSrc[len - 1 - i];
        }
    }
    return status;
}

IppStatus ippsFlip_32f_I(Ipp32f* pSrcDst, int len)
{
    IppStatus status = CheckVector(pSrcDst, len);
    if (status == ippStsNoErr) {
        // Swaps from both ends toward the middle. With an odd length the middle element stays put;
        // with len 1, i = j = 0 and nothing moves.
        for (int i = 0, j = len - 1; i < j; i++, j--) {
            const Ipp32f t = pSrcDst[i];
            pSrcDst[i] = pSrcDst[j];
            pSrcDst[j] = t;
        }
    }
    return status;
}

IppStatus ippsPow_32f_A24(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, Ipp32s len)
{
    IppStatus status = CheckVectors(pSrc1, pSrc2, pDst, len);
    if (status == ippStsNoErr) {
        for (int i = 0; i < len; i++) {
            // The power is computed in double and rounded to float once, when the result is
            // narrowed.
            pDst[i] = static_cast<Ipp32f>(std::pow(static_cast<double>(pSrc1[i]),
                                                   static_cast<double>(pSrc2[i])));
        }
    }
    return status;
}

IppStatus ippsPowx_32f_A24(const Ipp32f* pSrc1, const Ipp32f ConstValue, Ipp32f* pDst, Ipp32s len)
{
    IppStatus status = CheckVectors(pSrc1, pDst, len);
    if (status == ippStsNoErr) {
        for (int i = 0; i < len; i++) {
            pDst[i] = static_cast<Ipp32f>(std::pow(static_cast<double>(pSrc1[i]),
                                                   static_cast<double>(ConstValue)));
        }
    }
    return status;
}

IppStatus ippsMinMax_32f(const Ipp32f* pSrc, int len, Ipp32f* pMin, Ipp32f* pMax)
{
    // Both outputs are required, so a null pMin or pMax gives ippStsNullPtrErr before the kernel
    // runs.
    IppStatus status = CheckVectors(pSrc, pMin, pMax, len);
    if (status == ippStsNoErr) {
        IppKernelsFor("ippsMinMax_32f").MinMax(pSrc, len, pMin, pMax);
    }
    return status;
}

IppStatus ippsMax_32f(const Ipp32f* pSrc, int len, Ipp32f* pMax)
{
    Ipp32f unused;
    // A local takes the unwanted minimum only when pMax is non-null. When pMax is null, both
    // outputs are passed as null, so ippsMinMax_32f reports ippStsNullPtrErr.
    return ippsMinMax_32f(pSrc, len, pMax != nullptr ? &unused : nullptr, pMax);
}

IppStatus ippsMin_32f(const Ipp32f* pSrc, int len, Ipp32f* pMin)
{
    Ipp32f unused;
    // Mirrors ippsMax_32f: the local takes the maximum only when pMin is non-null.
    return ippsMinMax_32f(pSrc, len, pMin, pMin != nullptr ? &unused : nullptr);
}

IppStatus ippsInterleave_32f(const Ipp32f* const* pSrc, int ch, int len, Ipp32f* pDst)
{
    // The lambda captures the arguments by reference and runs only after WithPlanes has checked
    // every source plane and pDst.
    return WithPlanes(pSrc, ch, pDst, len, [&] { IppKernelsFor("ippsInterleave_32f").Interleave(pSrc, ch, len, pDst); });
}

IppStatus ippsDeinterleave_32f(const Ipp32f* pSrc, int ch, int len, Ipp32f** pDst)
{
    // Here the planes are the destinations, so pDst is checked as the plane array and pSrc as the
    // interleaved vector.
    return WithPlanes(pDst, ch, pSrc, len, [&] { IppKernelsFor("ippsDeinterleave_32f").Deinterleave(pSrc, ch, len, pDst); });
}

IppStatus ippsInterleave_16s(const Ipp16s* const* pSrc, int ch, int len, Ipp16s* pDst)
{
    // The 16-bit form uses the same plane checks and its own kernel entry.
    return WithPlanes(pSrc, ch, pDst, len, [&] { IppKernelsFor("ippsInterleave_16s").Interleave16s(pSrc, ch, len, pDst); });
}

IppStatus ippsDeinterleave_16s(const Ipp16s* pSrc, int ch, int len, Ipp16s** pDst)
{
    return WithPlanes(pDst, ch, pSrc, len, [&] { IppKernelsFor("ippsDeinterleave_16s").Deinterleave16s(pSrc, ch, len, pDst); });
}

} // extern "C"
