//
// Simulated interrupt request level: one per host thread. PASSIVE_LEVEL for test and system
// threads, DISPATCH_LEVEL on the DPC threads, in a DPC and wherever a spin lock is held. Lowering
// it below DISPATCH_LEVEL delivers the DPCs queued meanwhile.
//
#include "Internal.h"

#include <host/Threads.h>

namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
[[maybe_unused]] const bool g_irqlReset =
    host::threads::RegisterThreadStateReset([] { t_irql = PASSIVE_LEVEL; });

} // namespace

namespace kern {

KIRQL CurrentIrql() { return t_irql; }
void SetIrql(KIRQL irql) { t_irql = irql; }

unsigned ReadMxcsr() { return _mm_getcsr(); }

} // namespace kern

KIRQL KeGetCurrentIrql(VOID) { return t_irql; }

VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    if (NewIrql < t_irql) {
        kern::BugCheck("IRQL_NOT_GREATER_OR_EQUAL",
                       kern::Format("KeRaiseIrql to %u from the higher IRQL %u", NewIrql, t_irql), KERNEL_CALLER);
    }
    *OldIrql = t_irql;
    t_irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > t_irql) {
        kern::BugCheck("IRQL_NOT_LESS_OR_EQUAL",
                       kern::Format("KeLowerIrql to %u from the lower IRQL %u", NewIrql, t_irql), KERNEL_CALLER);
    }
    KIRQL old = t_irql;
    t_irql = NewIrql;
    if (old >= DISPATCH_LEVEL && NewIrql < DISPATCH_LEVEL) {
        kern::DeliverDpcs();
    }
}

KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    KIRQL old = t_irql;
    if (old > DISPATCH_LEVEL) {
        kern::BugCheck("IRQL_NOT_GREATER_OR_EQUAL",
                       kern::Format("KeRaiseIrqlToDpcLevel from the higher IRQL %u", old), KERNEL_CALLER);
    }
    t_irql = DISPATCH_LEVEL;
    return old;
}

VOID KeCheckPagedCode(const char *Function, const char *File, int Line)
{
    if (t_irql > APC_LEVEL) {
        kern::BugCheck("DRIVER_IRQL_NOT_LESS_OR_EQUAL",
                       kern::Format("pageable code %s (%s:%d) reached at IRQL %u", Function, File, Line, t_irql),
                       KERNEL_CALLER);
    }
}

BOOLEAN KeAreApcsDisabled(VOID) { return t_irql >= APC_LEVEL; }
VOID KeEnterCriticalRegion(VOID) {}
VOID KeLeaveCriticalRegion(VOID) {}
