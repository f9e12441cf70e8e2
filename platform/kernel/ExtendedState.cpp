//
// Processor features and the extended register state.
//
// ExIsProcessorFeaturePresent answers from the processor (CPUID) and the state the system enabled
// (XCR0), less what the host hides (host/Processor.h). KeSaveExtendedProcessorState really saves the
// requested components (XSAVE into an area of the calling thread) and
// KeRestoreExtendedProcessorState really restores them, so code that uses the wide registers pays
// what it pays on Windows. Misuse is a bug check: a save above DISPATCH_LEVEL, a restore at
// another IRQL than its save, out of order, twice or on another thread, and a routine the system
// calls back that returns with a save still open.
//
// Kernel code may use the SSE registers freely, but the AVX and AVX-512 registers only inside a
// save that covers them: every wide-register routine of the stand-in (the primitives' AVX2 and
// AVX-512 paths, the transforms) checks that the calling thread holds one, and a routine that
// finds none bug-checks, as a wait at DISPATCH_LEVEL does.
//
#include "Internal.h"

#include "ipp/IppKernels.h"

#include <host/Processor.h>
#include <host/Threads.h>

#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace {

constexpr ULONG64 kCookie = 0x5853544154455631ull;   // "XSTATEV1"

// The layout of the opaque XSTATE_SAVE here.
struct SaveRecord {
    SaveRecord *prev;
    void *thread;
    ULONG64 level;
    ULONG64 mask;
    void *area;
    ULONG64 cookie;
};
static_assert(sizeof(SaveRecord) <= sizeof(XSTATE_SAVE), "XSTATE_SAVE too small");

struct Processor {
    ULONG64 xcr0 = 0;           // the components the system enabled
    uint32_t areaSize = 0;      // the XSAVE area of those components
    bool avx = false, avx2 = false, avx512f = false;
    bool sse3 = false, ssse3 = false, sse41 = false, sse42 = false, xsave = false;
};

Processor ReadProcessor()
{
    Processor p;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return p;
    }
    p.sse3 = (c >> 0) & 1;
    p.ssse3 = (c >> 9) & 1;
    p.sse41 = (c >> 19) & 1;
    p.sse42 = (c >> 20) & 1;
    p.xsave = (c >> 27) & 1;
    if (!p.xsave) {
        return p;
    }
    unsigned low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    p.xcr0 = (ULONG64(high) << 32) | low;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7);
    p.avx = ((c >> 28) & 1) && (p.xcr0 & 6) == 6;
    p.avx2 = p.avx && ((b7 >> 5) & 1);
    p.avx512f = p.avx && ((b7 >> 16) & 1) && (p.xcr0 & 0xE6) == 0xE6;
    unsigned ad = 0, bd = 0, cd = 0, dd = 0;
    __get_cpuid_count(0xD, 0, &ad, &bd, &cd, &dd);
    p.areaSize = bd;
    return p;
}

const Processor &TheProcessor()
{
    static const Processor processor = ReadProcessor();
    return processor;
}

std::atomic<uint64_t> g_hidden{0};

bool Hidden(ULONG feature)
{
    return feature < 64 && ((g_hidden.load(std::memory_order_relaxed) >> feature) & 1) != 0;
}

// The extended components the system offers drivers.
ULONG64 EnabledFeatures()
{
    const Processor &p = TheProcessor();
    ULONG64 enabled = p.xcr0;
    if (!p.avx || Hidden(PF_AVX_INSTRUCTIONS_AVAILABLE)) {
        enabled &= ~(XSTATE_MASK_AVX | XSTATE_MASK_AVX512);
    }
    if (!p.avx512f || Hidden(PF_AVX512F_INSTRUCTIONS_AVAILABLE)) {
        enabled &= ~XSTATE_MASK_AVX512;
    }
    return enabled;
}

// The calling thread's open saves, innermost first, and the areas they saved into (one per depth).
struct ThreadState {
    SaveRecord *top = nullptr;
    int depth = 0;
    std::vector<void *> areas;

    ~ThreadState()
    {
        for (void *area : areas) {
            std::free(area);
        }
    }
};

thread_local ThreadState t_state;
// The components the calling thread's open saves cover together (apart, as every wide routine
// reads it).
thread_local ULONG64 t_covered = 0;
// A host thread keeps its save areas from one simulated thread to the next, but no open save.
[[maybe_unused]] const bool g_saveReset = host::threads::RegisterThreadStateReset([] {
    t_state.top = nullptr;
    t_state.depth = 0;
    t_covered = 0;
});
std::atomic<uint64_t> g_saves{0};

ULONG64 CoveredBy(const SaveRecord *top)
{
    ULONG64 covered = 0;
    for (const SaveRecord *record = top; record != nullptr; record = record->prev) {
        covered |= record->mask;
    }
    return covered;
}

void *AreaAt(int depth)
{
    while (static_cast<int>(t_state.areas.size()) <= depth) {
        const size_t size = (TheProcessor().areaSize + 63) & ~size_t(63);
        void *area = std::aligned_alloc(64, size);
        if (area == nullptr) {
            return nullptr;
        }
        std::memset(area, 0, size);
        t_state.areas.push_back(area);
    }
    return t_state.areas[depth];
}

} // namespace

namespace kern {

int OpenExtendedStateSaves() { return t_state.depth; }

InterruptedSaves SetAsideExtendedStateSaves()
{
    InterruptedSaves saves = {t_state.top, t_covered};
    t_state.top = nullptr;
    t_covered = 0;
    return saves;
}

void TakeBackExtendedStateSaves(const InterruptedSaves &saves)
{
    t_state.top = (SaveRecord *)saves.top;
    t_covered = saves.covered;
}
void ResetProcessorFeatures()
{
    g_hidden.store(0, std::memory_order_relaxed);
    IppForgetCodePath();
}

} // namespace kern

namespace host::processor {

void HideFeatures(uint64_t features)
{
    g_hidden.store(features, std::memory_order_relaxed);
    IppForgetCodePath();
}
uint64_t ExtendedStateSaves() { return g_saves.load(std::memory_order_relaxed); }

} // namespace host::processor

namespace host::verifier {

void CheckExtendedState(ULONG64 needed, const char *routine, const void *callSite)
{
    const ULONG64 missing = needed & ~t_covered;
    if (missing != 0) {
        kern::BugCheck("INVALID_EXTENDED_PROCESSOR_STATE",
                       kern::Format("%s uses the %s registers outside a KeSaveExtendedProcessorState that covers "
                                    "them (it needs %#llx, the open saves cover %#llx)",
                                    routine, (missing & XSTATE_MASK_AVX512) != 0 ? "AVX-512" : "AVX",
                                    static_cast<unsigned long long>(needed),
                                    static_cast<unsigned long long>(t_covered)),
                       callSite);
    }
}

} // namespace host::verifier

BOOLEAN ExIsProcessorFeaturePresent(ULONG ProcessorFeature)
{
    const Processor &p = TheProcessor();
    bool present = false;
    switch (ProcessorFeature) {
    case PF_SSE3_INSTRUCTIONS_AVAILABLE: present = p.sse3; break;
    case PF_SSSE3_INSTRUCTIONS_AVAILABLE: present = p.ssse3; break;
    case PF_SSE4_1_INSTRUCTIONS_AVAILABLE: present = p.sse41; break;
    case PF_SSE4_2_INSTRUCTIONS_AVAILABLE: present = p.sse42; break;
    case PF_XSAVE_ENABLED: present = p.xsave; break;
    case PF_AVX_INSTRUCTIONS_AVAILABLE: present = (EnabledFeatures() & XSTATE_MASK_AVX) != 0; break;
    case PF_AVX2_INSTRUCTIONS_AVAILABLE:
        present = p.avx2 && (EnabledFeatures() & XSTATE_MASK_AVX) != 0;
        break;
    case PF_AVX512F_INSTRUCTIONS_AVAILABLE: present = (EnabledFeatures() & XSTATE_MASK_AVX512) != 0; break;
    default: break;
    }
    return (present && !Hidden(ProcessorFeature)) ? TRUE : FALSE;
}

ULONG64 RtlGetEnabledExtendedFeatures(ULONG64 FeatureMask) { return EnabledFeatures() & FeatureMask; }

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave)
{
    host::verifier::CheckIrql(DISPATCH_LEVEL, "KeSaveExtendedProcessorState", KERNEL_CALLER);
    SaveRecord *record = reinterpret_cast<SaveRecord *>(XStateSave);
    if (record == nullptr) {
        kern::BugCheck("INVALID_EXTENDED_PROCESSOR_STATE", "KeSaveExtendedProcessorState without a save buffer",
                       KERNEL_CALLER);
    }
    void *area = AreaAt(t_state.depth);
    if (area == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG64 mask = Mask & EnabledFeatures();
    if (mask != 0) {
        __asm__ volatile("xsave64 %0"
                         : "+m"(*static_cast<unsigned char(*)[512]>(area))
                         : "a"(static_cast<uint32_t>(mask)), "d"(static_cast<uint32_t>(mask >> 32))
                         : "memory");
    }
    record->prev = t_state.top;
    record->thread = KeGetCurrentThread();
    record->level = kern::CurrentIrql();
    record->mask = mask;
    record->area = area;
    record->cookie = kCookie;
    t_state.top = record;
    t_state.depth++;
    t_covered |= mask;
    g_saves.fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave)
{
    SaveRecord *record = reinterpret_cast<SaveRecord *>(XStateSave);
    if (record == nullptr || record->cookie != kCookie) {
        kern::BugCheck("INVALID_EXTENDED_PROCESSOR_STATE",
                       "KeRestoreExtendedProcessorState of a buffer that holds no open save", KERNEL_CALLER);
    }
    if (record != t_state.top) {
        kern::BugCheck("INVALID_EXTENDED_PROCESSOR_STATE",
                       record->thread != KeGetCurrentThread()
                           ? std::string("KeRestoreExtendedProcessorState on another thread than its save")
                           : std::string("KeRestoreExtendedProcessorState out of order: a later save is still open"),
                       KERNEL_CALLER);
    }
    if (record->level != kern::CurrentIrql()) {
        kern::BugCheck("INVALID_EXTENDED_PROCESSOR_STATE",
                       kern::Format("KeRestoreExtendedProcessorState at IRQL %u, saved at IRQL %u",
                                    kern::CurrentIrql(), static_cast<unsigned>(record->level)),
                       KERNEL_CALLER);
    }
    if (record->mask != 0) {
        __asm__ volatile("xrstor64 %0"
                         :
                         : "m"(*static_cast<unsigned char(*)[512]>(record->area)),
                           "a"(static_cast<uint32_t>(record->mask)), "d"(static_cast<uint32_t>(record->mask >> 32))
                         : "memory");
    }
    record->cookie = 0;
    t_state.top = record->prev;
    t_state.depth--;
    t_covered = CoveredBy(t_state.top);
}
