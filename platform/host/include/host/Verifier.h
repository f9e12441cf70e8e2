//
// host/Verifier.h: how the simulated system reports the driver's faults.
//
// Hard faults are bug checks: they print the fault and the call site and end the process, so the
// test that caused them fails (every test runs in its own process). Soft faults (leaks, unbalanced
// timer resolution, permanent objects left behind, ...) are collected; the test fixture checks
// them when the test ends. Each soft category has a policy: fail the test, warn, or ignore.
//
#pragma once

#include <nt/kernel.h>

#include <string>
#include <vector>

namespace host::verifier {

// Soft fault categories.
inline constexpr const char *kPoolLeak = "pool-leak";
inline constexpr const char *kPoolCorruption = "pool-corruption";  // a live block overrun
inline constexpr const char *kLookasideLeak = "lookaside-leak";
inline constexpr const char *kHandleLeak = "handle-leak";
inline constexpr const char *kReferenceLeak = "reference-leak";
inline constexpr const char *kPermanentObject = "permanent-object";
inline constexpr const char *kThreadLeak = "thread-leak";
inline constexpr const char *kTimerResolution = "timer-resolution";
inline constexpr const char *kCallbackRegistration = "callback-registration";
inline constexpr const char *kMisuse = "misuse";

enum class Policy { Fail, Warn, Ignore };

struct Finding {
    std::string category;
    std::string text;
};

// Bug check: prints "*** BUG CHECK <name>: <detail>" with the call site (symbolised when
// possible) and a backtrace, then aborts.
[[noreturn]] void BugCheck(const char *name, const std::string &detail, const void *callSite);

// Records a soft fault (ignored when the category's policy is Ignore).
void Report(const char *category, const std::string &text);

void SetPolicy(const std::string &category, Policy policy);
Policy GetPolicy(const std::string &category);
// Back to the defaults: Fail for everything but kPermanentObject, which warns.
void ResetPolicies();

std::vector<Finding> Findings();
std::vector<Finding> TakeFindings();

// "file:line (function)" for a code address, or its hexadecimal value.
std::string DescribeAddress(const void *address);

// Checks made around a routine the system calls back (DPC, completion routine, callback): on
// return the IRQL, the spin locks held and MXCSR must be as they were on entry.
class BoundaryCheck {
public:
    BoundaryCheck();
    // Bug-checks naming `what` (e.g. "DPC routine") and the routine's address.
    void Verify(const char *what, const void *routine) const;

private:
    KIRQL m_irql;
    int m_spinLocks;
    unsigned m_mxcsr;
};

// Bug-checks when the current IRQL is above `maximum` (API-entry rule), naming the API.
void CheckIrql(KIRQL maximum, const char *api, const void *callSite);

// Bug-checks when the calling thread's open KeSaveExtendedProcessorState calls do not cover the
// extended components `needed` (XSTATE_MASK_...) that `routine` uses; 0 (SSE alone) always passes.
void CheckExtendedState(ULONG64 needed, const char *routine, const void *callSite);

} // namespace host::verifier
