//
// The verifier: bug checks (hard faults that end the test's process) and collected soft faults.
//
#include "Internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <map>
#include <unistd.h>

namespace {

// One lock guards both the findings and the policies.
std::mutex g_findingsLock;
std::vector<host::verifier::Finding> g_findings;
std::map<std::string, host::verifier::Policy> g_policies;

std::string RunAddr2Line(const char *module, uintptr_t address)
{
    char command[1024];
    snprintf(command, sizeof(command), "addr2line -C -f -i -e '%s' 0x%lx 2>/dev/null", module,
             (unsigned long)address);
    FILE *pipe = popen(command, "r");
    if (!pipe) {
        return "";
    }
    char function[512] = "", location[512] = "";
    // With -f, addr2line prints the function name first and the location second. If either line is
    // missing, the location is cleared and the result is empty.
    if (!fgets(function, sizeof(function), pipe) || !fgets(location, sizeof(location), pipe)) {
        location[0] = 0;
    }
    pclose(pipe);
    std::string f(function), l(location);
    while (!f.empty() && f.back() == '\n') f.pop_back();
    while (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.empty() || l.rfind("??", 0) == 0) {
        return "";
    }
    return l + " (" + f + ")";
}

} // namespace

namespace kern {

std::string Format(const char *format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Output longer than 2047 characters is cut off, since vsnprintf always terminates the buffer.
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

std::string Hex(const void *p) { return Format("%p", p); }

[[noreturn]] void BugCheck(const char *name, const std::string &detail, const void *callSite)
{
    host::verifier::BugCheck(name, detail, callSite);
}

} // namespace kern

namespace host::verifier {

std::string DescribeAddress(const void *address)
{
    if (!address) {
        return "(unknown)";
    }
    Dl_info info{};
    // A return address points after the call: look one byte back for the call itself.
    uintptr_t target = (uintptr_t)address - 1;
    std::string where;
    // The module-relative offset is tried first, which suits shared objects and
    // position-independent executables. Then the absolute address is tried, then the dynamic
    // symbol name, and finally the raw pointer.
    if (dladdr((void *)target, &info) && info.dli_fname) {
        where = RunAddr2Line(info.dli_fname, target - (uintptr_t)info.dli_fbase);
        if (where.empty()) {
            where = RunAddr2Line(info.dli_fname, target);
        }
        if (where.empty() && info.dli_sname) {
            where = info.dli_sname;
        }
    }
    return where.empty() ? kern::Hex(address) : where;
}

[[noreturn]] void BugCheck(const char *name, const std::string &detail, const void *callSite)
{
    // The message, call site and a backtrace of up to 48 frames all go to stderr before abort, so
    // no stop reports or destructors run afterwards.
    std::string text = "\n*** BUG CHECK " + std::string(name) + ": " + detail + "\n";
    if (callSite) {
        text += "*** called from " + DescribeAddress(callSite) + "\n";
    }
    fputs(text.c_str(), stderr);
    void *frames[48];
    int n = backtrace(frames, 48);
    fputs("*** backtrace:\n", stderr);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    fflush(stderr);
    abort();
}

void Report(const char *category, const std::string &text)
{
    // The policy is read under the lock, then the lock is taken again to append. Warn and Fail
    // both record the finding, and Ignore drops it.
    Policy policy = GetPolicy(category);
    if (policy == Policy::Ignore) {
        return;
    }
    std::lock_guard<std::mutex> guard(g_findingsLock);
    g_findings.push_back({category, text});
}

void SetPolicy(const std::string &category, Policy policy)
{
    std::lock_guard<std::mutex> guard(g_findingsLock);
    g_policies[category] = policy;
}

Policy GetPolicy(const std::string &category)
{
    std::lock_guard<std::mutex> guard(g_findingsLock);
    auto it = g_policies.find(category);
    if (it != g_policies.end()) {
        return it->second;
    }
    // With no policy set, kPermanentObject findings warn and every other category fails.
    return category == kPermanentObject ? Policy::Warn : Policy::Fail;
}

void ResetPolicies()
{
    std::lock_guard<std::mutex> guard(g_findingsLock);
    g_policies.clear();
}

std::vector<Finding> Findings()
{
    std::lock_guard<std::mutex> guard(g_findingsLock);
    return g_findings;
}

std::vector<Finding> TakeFindings()
{
    std::lock_guard<std::mutex> guard(g_findingsLock);
    std::vector<Finding> findings;
    // The swap empties the store in one step under the lock, so a concurrent Report lands either
    // in the returned list or in the next one.
    findings.swap(g_findings);
    return findings;
}

// Records IRQL, the spin lock count and MXCSR on entry, for Verify to compare when the routine
// returns.
BoundaryCheck::BoundaryCheck()
    : m_irql(kern::CurrentIrql()), m_spinLocks(kern::SpinLocksHeld()), m_mxcsr(kern::ReadMxcsr())
{
}

void BoundaryCheck::Verify(const char *what, const void *routine) const
{
    KIRQL irql = kern::CurrentIrql();
    if (irql != m_irql) {
        BugCheck("IRQL_UNEXPECTED_VALUE",
                 kern::Format("%s returned at IRQL %u, entered at IRQL %u", what, irql, m_irql), routine);
    }
    int held = kern::SpinLocksHeld();
    if (held != m_spinLocks) {
        BugCheck("SPIN_LOCK_NOT_RELEASED",
                 kern::Format("%s returned holding %d spin lock(s) more than on entry", what, held - m_spinLocks),
                 routine);
    }
    unsigned mxcsr = kern::ReadMxcsr();
    // The low six bits of MXCSR are sticky exception flags that a routine may leave set, while the
    // control bits must match. Entry 0x1F80 with exit 0x1F81 passes.
    if ((mxcsr & ~0x3Fu) != (m_mxcsr & ~0x3Fu)) {
        BugCheck("FLOATING_POINT_STATE_NOT_RESTORED",
                 kern::Format("%s returned with MXCSR %#x, entered with %#x", what, mxcsr, m_mxcsr), routine);
    }
}

void CheckIrql(KIRQL maximum, const char *api, const void *callSite)
{
    KIRQL irql = kern::CurrentIrql();
    // The maximum is inclusive: CheckIrql(DISPATCH_LEVEL, ...) passes at DISPATCH_LEVEL and fails
    // only above it.
    if (irql > maximum) {
        BugCheck("IRQL_NOT_LESS_OR_EQUAL",
                 kern::Format("%s called at IRQL %u; it requires IRQL <= %u", api, irql, maximum), callSite);
    }
}

} // namespace host::verifier

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    // The code and all four parameters appear in hex, under the bug check name "KeBugCheckEx".
    host::verifier::BugCheck("KeBugCheckEx",
                             kern::Format("code %#x (%#llx, %#llx, %#llx, %#llx)", BugCheckCode,
                                          (unsigned long long)P1, (unsigned long long)P2,
                                          (unsigned long long)P3, (unsigned long long)P4),
                             KERNEL_CALLER);
}

VOID KeBugCheck(ULONG BugCheckCode)
{
    host::verifier::BugCheck("KeBugCheck", kern::Format("code %#x", BugCheckCode), KERNEL_CALLER);
}

VOID RtlFailFast(ULONG Code)
{
    // Only FAST_FAIL_CORRUPT_LIST_ENTRY gets a descriptive text. Every other code is shown as its
    // number.
    host::verifier::BugCheck("KERNEL_SECURITY_CHECK_FAILURE",
                             Code == FAST_FAIL_CORRUPT_LIST_ENTRY ? "corrupt LIST_ENTRY"
                                                                  : kern::Format("fast fail %u", Code),
                             KERNEL_CALLER);
}
