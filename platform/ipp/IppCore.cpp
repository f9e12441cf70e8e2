//
// The core domain of the primitive library: the processor's features and the code path chosen
// from them, SIMD floating-point modes and the memory hooks.
//
#include "ipp/IppKernels.h"

#include <host/Verifier.h>

#include <atomic>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <xmmintrin.h>
// Defined only on x86 and x86-64. Elsewhere, no features are detected and the MXCSR setters return
// ippStsCpuNotSupportedErr.
#define IPP_HAVE_MXCSR 1
#endif

namespace {

// MXCSR bits.
constexpr Ipp32u kDenormalsAreZero = 1u << 6;
// When this bit is set, an underflow does not trap.
constexpr Ipp32u kUnderflowMask = 1u << 11;
constexpr Ipp32u kFlushToZero = 1u << 15;

// What every path needs, and what the AVX2 and AVX-512 paths (the second with VBMI) need on top.
constexpr Ipp64u kBaselineFeatures = ippCPUID_MMX | ippCPUID_SSE | ippCPUID_SSE2;
// Each path's feature set contains the one below it, so UseFeatures can test from the widest set
// downward.
constexpr Ipp64u kAvx2Features = kBaselineFeatures | ippCPUID_AVX | ippAVX_ENABLEDBYOS | ippCPUID_AVX2;
constexpr Ipp64u kAvx512Features = kAvx2Features | ippCPUID_AVX512F | ippCPUID_AVX512CD | ippCPUID_AVX512BW |
                                   ippCPUID_AVX512DQ | ippCPUID_AVX512VL | ippAVX512_ENABLEDBYOS;
constexpr Ipp64u kAvx512VbmiFeatures = kAvx512Features | ippCPUID_AVX512VBMI;

// The features the path in use was chosen for.
std::atomic<Ipp64u> g_EnabledFeatures{0};

// CPUID leaf 1 and leaf 7 bits are mapped to the library's feature flags through tables. Leaf 7 is
// read only when leaf 1 succeeds.
Ipp64u ProcessorFeatures(Ipp32u regs[4])
{
    Ipp32u a = 0, b = 0, c = 0, d = 0;
    Ipp64u features = 0;
#if IPP_HAVE_MXCSR
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        const struct {
            Ipp32u reg;
            int bit;
            Ipp64u feature;
        } leaf1[] = {
            {d, 23, ippCPUID_MMX},   {d, 25, ippCPUID_SSE},   {d, 26, ippCPUID_SSE2},
            {c, 0, ippCPUID_SSE3},   {c, 9, ippCPUID_SSSE3},  {c, 22, ippCPUID_MOVBE},
            {c, 19, ippCPUID_SSE41}, {c, 20, ippCPUID_SSE42}, {c, 28, ippCPUID_AVX},
            {c, 29, ippCPUID_F16C},
        };
        for (const auto& f : leaf1) {
            if ((f.reg >> f.bit) & 1) {
                features |= f.feature;
            }
        }
        // The system saves the AVX registers (XMM and YMM state enabled), and the AVX-512 ones
        // (opmask and both halves of the ZMM state as well): as the system reports them, so that a
        // feature the host hides takes its path with it.
        if ((c >> 27) & 1) {
            // This is read only when the ECX bit 27 test above passes. 6 is bits 1 and 2, and 0xE6
            // is 6 plus bits 5, 6 and 7. Both need every bit present.
            const Ipp64u enabled = RtlGetEnabledExtendedFeatures(~0ull);
            if ((enabled & 6) == 6) {
                features |= ippAVX_ENABLEDBYOS;
            }
            if ((enabled & 0xE6) == 0xE6) {
                features |= ippAVX512_ENABLEDBYOS;
            }
        }
        Ipp32u a7, b7, c7, d7;
        // AVX2 and AVX-512 come from subleaf 0's EBX; VBMI comes from bit 1 of its ECX.
        if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7)) {
            const struct {
                int bit;
                Ipp64u feature;
            } leaf7[] = {
                {5, ippCPUID_AVX2},       {16, ippCPUID_AVX512F},  {17, ippCPUID_AVX512DQ},
                {28, ippCPUID_AVX512CD},  {30, ippCPUID_AVX512BW}, {31, ippCPUID_AVX512VL},
            };
            for (const auto& f : leaf7) {
                if ((b7 >> f.bit) & 1) {
                    features |= f.feature;
                }
            }
            if ((c7 >> 1) & 1) {
                features |= ippCPUID_AVX512VBMI;
            }
        }
    }
#endif
    // regs receives leaf 1's registers, or zeros when CPUID is missing or the build is not x86.
    if (regs != nullptr) {
        regs[0] = a;
        regs[1] = b;
        regs[2] = c;
        regs[3] = d;
    }
    return features;
}

// The widest table whose entire feature set is present is chosen. For example, AVX2 without
// ippAVX_ENABLEDBYOS falls back to Px.
void UseFeatures(Ipp64u features)
{
    const IppKernels* kernels = &g_IppKernelsPx;
    if ((features & kAvx512VbmiFeatures) == kAvx512VbmiFeatures) {
        kernels = &g_IppKernelsK1;
    } else if ((features & kAvx512Features) == kAvx512Features) {
        kernels = &g_IppKernelsK0;
    } else if ((features & kAvx2Features) == kAvx2Features) {
        kernels = &g_IppKernelsL9;
    }
    g_EnabledFeatures.store(features, std::memory_order_relaxed);
    // Features are stored before the release store of the table. A thread that acquires the new
    // table therefore also sees its features.
    g_IppActiveKernels.store(kernels, std::memory_order_release);
}

//
// The table in use until a path is chosen: each of its entries chooses one, then runs the same
// entry of the chosen path. A primitive thus never checks whether there is a path.
//
template <class Kernel>
struct FirstUse;

// Run calls the same entry of the chosen table with the same arguments.
template <class... Args>
struct FirstUse<void (*)(Args...)> {
    template <void (*IppKernels::*Entry)(Args...)>
    static void Run(Args... args)
    {
        (IppChooseKernels().*Entry)(args...);
    }

    // Mode fixes which slot of the three-entry array this function fills, so each slot forwards to
    // the same slot of the chosen table.
    template <void (*(IppKernels::*Entries)[3])(Args...), int Mode>
    static void RunMode(Args... args)
    {
        (IppChooseKernels().*Entries)[Mode](args...);
    }
};

#define IPP_FIRST_USE(entry) FirstUse<decltype(IppKernels::entry)>::Run<&IppKernels::entry>
#define IPP_FIRST_USE_MODES(entry)                                                                 \
    {                                                                                              \
        FirstUse<std::decay_t<decltype(IppKernels::entry[0])>>::RunMode<&IppKernels::entry, ippRndZero>,         \
            FirstUse<std::decay_t<decltype(IppKernels::entry[0])>>::RunMode<&IppKernels::entry, ippRndNear>,     \
            FirstUse<std::decay_t<decltype(IppKernels::entry[0])>>::RunMode<&IppKernels::entry, ippRndFinancial> \
    }

// This initializer is positional, so its entries must follow the order of IppKernels' fields.
const IppKernels g_IppKernelsFirstUse = {
    "none",
    0,
    IPP_FIRST_USE(Convert16s32f),
    IPP_FIRST_USE(Convert32s32f),
    IPP_FIRST_USE(Convert24s32f),
    IPP_FIRST_USE_MODES(Convert32f16s),
    IPP_FIRST_USE_MODES(Convert32f32s),
    IPP_FIRST_USE(Convert32f24s),
    IPP_FIRST_USE(Interleave),
    IPP_FIRST_USE(Deinterleave),
    IPP_FIRST_USE(Interleave16s),
    IPP_FIRST_USE(Deinterleave16s),
    IPP_FIRST_USE(Set),
    IPP_FIRST_USE(MulC),
    IPP_FIRST_USE(Mul),
    IPP_FIRST_USE(MinMax),
};

} // namespace

// IppForgetCodePath puts this back to the first-use table, so the next primitive detects features
// again.
std::atomic<const IppKernels*> g_IppActiveKernels{&g_IppKernelsFirstUse};

// Threads that both see the first-use table each run ippInit. Each one stores a table chosen by
// the same detection.
const IppKernels& IppChooseKernels()
{
    const IppKernels* kernels = g_IppActiveKernels.load(std::memory_order_acquire);
    if (kernels == &g_IppKernelsFirstUse) {
        ippInit();
        kernels = g_IppActiveKernels.load(std::memory_order_acquire);
    }
    return *kernels;
}

void IppForgetCodePath()
{
    g_IppActiveKernels.store(&g_IppKernelsFirstUse, std::memory_order_release);
}

// The table is chosen first, and the verifier checks extended register state only for tables whose
// state is nonzero.
const IppKernels& IppKernelsFor(const char* Routine)
{
    const IppKernels& kernels = IppChooseKernels();
    if (kernels.state != 0) {
        host::verifier::CheckExtendedState(kernels.state, Routine, nullptr);
    }
    return kernels;
}

extern "C" {

// These stay null until set. While they are null, ippMalloc returns null, ippFree does nothing,
// and the FFT spec allocation fails.
void* (*i_malloc)(size_t size) = nullptr;
void* (*i_calloc)(size_t count, size_t size) = nullptr;
void* (*i_realloc)(void* block, size_t size) = nullptr;
void (*i_free)(void* block) = nullptr;

IppStatus ippInit(void)
{
    UseFeatures(ProcessorFeatures(nullptr));
    return ippStsNoErr;
}

// This reports what the processor offers, not what is enabled; pCpuidInfoRegs may be null.
IppStatus ippGetCpuFeatures(Ipp64u* pFeaturesMask, Ipp32u pCpuidInfoRegs[4])
{
    if (pFeaturesMask == nullptr) {
        return ippStsNullPtrErr;
    }
    *pFeaturesMask = ProcessorFeatures(pCpuidInfoRegs);
    return ippStsNoErr;
}

IppStatus ippSetCpuFeatures(Ipp64u cpuFeatures)
{
    const Ipp64u available = ProcessorFeatures(nullptr);
    // The set must contain the baseline and nothing beyond the detected features. For example,
    // asking for AVX2 on a processor without it fails and leaves the path unchanged.
    if ((cpuFeatures & kBaselineFeatures) != kBaselineFeatures || (cpuFeatures & ~available) != 0) {
        return ippStsCpuNotSupportedErr;
    }
    UseFeatures(cpuFeatures);
    return ippStsNoErr;
}

Ipp64u ippGetEnabledCpuFeatures(void)
{
    // A path is chosen first, so the features are valid even when no primitive has run yet.
    IppChooseKernels();
    return g_EnabledFeatures.load(std::memory_order_relaxed);
}

// A nonzero value saves whether underflow was masked into *pUMask, then sets FTZ and masks
// underflow. Zero clears FTZ and restores the mask from *pUMask. Passing the same pUMask to both
// calls returns MXCSR to its earlier state.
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
    // A length of zero or less returns null without calling the hook.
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
