//
// Time sources. Interrupt time, system time, the tick count and the performance counter all read
// the one virtual clock.
//
#include "Internal.h"

#include <host/Clock.h>

namespace {

// This is also the tick length: KeQueryTickCount divides interrupt time by it, so 312500 gives
// tick 2.
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms in 100 ns units
// No resolution request is granted a value finer than this.
constexpr ULONG kFinestResolution = 5000; // 0.5 ms

std::mutex g_resolutionLock;
// The number of set requests not yet released. g_requested is the resolution currently granted to
// them.
ULONG g_requests = 0;
ULONG g_requested = kTimeIncrement;
// An optional hook that ExSetTimerResolution calls on each call, with whether it sets and the
// caller's address.
std::function<void(bool, const void *)> g_observer;

} // namespace

namespace kern {

void ResetTimerResolution()
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    g_requests = 0;
    g_requested = kTimeIncrement;
    g_observer = nullptr;
}

void ReportTimerResolution()
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    // Each set request without a matching release is counted in one finding at stop.
    if (g_requests != 0) {
        host::verifier::Report(host::verifier::kTimerResolution,
                               Format("%u ExSetTimerResolution request(s) still set when the system stopped",
                                      g_requests));
    }
}

} // namespace kern

void host::SetTimerResolutionObserver(std::function<void(bool set, const void *caller)> observer)
{
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    g_observer = std::move(observer);
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    // Boot system time plus virtual interrupt time, so system time and interrupt time always
    // advance together.
    CurrentTime->QuadPart = kern::SystemTimeAtBoot() + kern::InterruptTime();
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

ULONGLONG KeQueryInterruptTime(VOID) { return (ULONGLONG)kern::InterruptTime(); }

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp)
{
    // Both values derive from the one virtual clock, so they agree unless the clock moves between
    // the two reads.
    ULONGLONG now = (ULONGLONG)kern::InterruptTime();
    if (QpcTimeStamp) {
        LARGE_INTEGER counter = KeQueryPerformanceCounter(NULL);
        *QpcTimeStamp = (ULONG64)counter.QuadPart;
    }
    return now;
}

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) { CurrentCount->QuadPart = kern::InterruptTime() / kTimeIncrement; }

ULONG KeQueryTimeIncrement(VOID) { return kTimeIncrement; }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    // While stopped, the frequency is 10 MHz, which makes the counter equal to interrupt time in
    // 100 ns units.
    int64_t frequency = host::SystemRunning() ? host::CurrentOptions().performanceFrequency : 10000000;
    LARGE_INTEGER counter;
    // The 128-bit product cannot overflow. At 3,000,000 Hz and an interrupt time of 10,000,000
    // (one second), the counter is 3,000,000.
    counter.QuadPart = (LONGLONG)((__int128)kern::InterruptTime() * frequency / 10000000);
    if (PerformanceFrequency) {
        PerformanceFrequency->QuadPart = frequency;
    }
    return counter;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // A busy wait: the processor is not given up, so virtual time does not move for it.
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    host::verifier::CheckIrql(APC_LEVEL, "ExSetTimerResolution", KERNEL_CALLER);
    // The observer is copied under the lock and called without it, so it can call
    // SetTimerResolutionObserver without deadlocking.
    std::function<void(bool, const void *)> observer;
    {
        std::lock_guard<std::mutex> guard(g_resolutionLock);
        observer = g_observer;
    }
    if (observer) {
        observer(SetResolution != FALSE, KERNEL_CALLER);
    }
    std::lock_guard<std::mutex> guard(g_resolutionLock);
    if (SetResolution) {
        // A request for 1000 is raised to 5000. The first request is granted 5000, and a later
        // request for 20000 leaves the grant at 5000, because only a finer value replaces it.
        ULONG wanted = DesiredTime < kFinestResolution ? kFinestResolution : DesiredTime;
        if (g_requests == 0 || wanted < g_requested) {
            // Values coarser than the tick are capped: 200000 is granted as 156250.
            g_requested = wanted > kTimeIncrement ? kTimeIncrement : wanted;
        }
        g_requests++;
        return g_requested;
    }
    // An unmatched release is recorded, the count stays at zero, and the default tick is returned.
    if (g_requests == 0) {
        host::verifier::Report(host::verifier::kTimerResolution,
                               "ExSetTimerResolution(0, FALSE) releases a resolution that was not set, at " +
                                   host::verifier::DescribeAddress(KERNEL_CALLER));
        return kTimeIncrement;
    }
    // The grant stays at the finest value requested until the last release, which restores the
    // default tick.
    if (--g_requests == 0) {
        g_requested = kTimeIncrement;
    }
    return g_requested;
}
