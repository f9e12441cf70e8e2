//
// host/System.h: building and tearing down the simulated system.
//
// StartSystem builds a fresh system (clock, scheduler, DPC threads, pool, object manager,
// registry, files) and makes the calling thread a simulated thread at PASSIVE_LEVEL (the test
// thread). StopSystem ends it: subsystems stop in reverse order, then the leak reports run and
// their findings go to the verifier.
//
// Other components of the stand-in (I/O manager, USB bus, PortCls) hook into both through
// RegisterSubsystem, typically from a static object in their own source file.
//
#pragma once

#include <nt/kernel.h>
#include <nt/rtl.h>

#include <host/Time.h>

#include <functional>
#include <string>
#include <vector>

namespace host {

enum class ClockMode {
    Manual,     // time moves only when every simulated thread is blocked, or by the test
    WallPaced,  // time follows the host's monotonic clock (tools and demos)
};

struct SystemOptions {
    ClockMode clockMode = ClockMode::Manual;
    double wallSpeed = 1.0;                      // virtual seconds per wall second (WallPaced)
    Ticks bootTime = Seconds(10);                // interrupt time at start
    int64_t systemTimeAtBoot = 0;                // system time (1601-based) at boot; 0 = 2024-01-01
    int64_t performanceFrequency = 10'000'000;   // KeQueryPerformanceCounter frequency
    // Processors. One: a DPC runs on the thread that queued it, as the processor's DISPATCH
    // interrupt delivers it. More (or a wall-paced clock): DPC threads serve the queue, one per
    // processor, concurrently.
    unsigned dpcThreads = 1;
    ULONG osVersion = NTDDI_WIN10;               // what RtlIsNtDdiVersionAvailable compares with
    bool echoDebugOutput = false;                // copy DbgPrint lines to stderr
    std::string systemRoot;                      // host folder of "\SystemRoot\" (empty: none)
    // A test thread that waits without a time-out for longer than this (virtual time, while
    // timers keep firing) is reported as hung. A minute is far beyond any wait a test means, and
    // short enough that a hang beside 1 ms periodic work is found in seconds, sanitizers included.
    Ticks hangAfter = Seconds(60);
    // Fill bytes of memory nobody wrote yet: new pool blocks, and the part of a buffered device
    // control's system buffer that the caller's input did not cover. A reply that depends on
    // them changes when they do.
    unsigned char poolFill = 0xC5;
    unsigned char systemBufferFill = 0xCD;
    // Tags whose non-paged blocks live on pages of their own against a guard page (special pool),
    // as the verifier's special pool is asked for by tag. None by default: a system that needs
    // such blocks (a user mapping of pool, see MmMapLockedPagesSpecifyCache) names their tags. A
    // test run can put every block there (host::pool::SetAllSpecial).
    std::vector<ULONG> specialPoolTags;
};

void StartSystem(const SystemOptions &options = SystemOptions());
void StopSystem();
bool SystemRunning();
const SystemOptions &CurrentOptions();

// A component of the stand-in that lives with the system. start runs at the end of StartSystem (on the
// test thread, a simulated thread: it may create simulated threads); stop runs at the beginning
// of StopSystem, in reverse order of order; it must end the component's threads and report its own
// leaks through host::verifier::Report.
struct Subsystem {
    const char *name;
    int order;  // lower starts first: kernel services 0..99, I/O 100, buses 200, PortCls 300
    std::function<void()> start;
    std::function<void()> stop;
};

void RegisterSubsystem(const Subsystem &subsystem);

// Registers at static-initialisation time: static host::SubsystemRegistration reg{{...}};
struct SubsystemRegistration {
    explicit SubsystemRegistration(const Subsystem &subsystem) { RegisterSubsystem(subsystem); }
};

// Called on every ExSetTimerResolution before it takes effect (set: a request, else a release),
// with the caller's address; cleared by StartSystem. Lets another component of the stand-in flag calls
// made where they can deadlock (the power manager: while a power IRP is being processed).
void SetTimerResolutionObserver(std::function<void(bool set, const void *caller)> observer);

// The version RtlIsNtDdiVersionAvailable answers for.
void SetOsVersion(ULONG ntddiVersion);

} // namespace host
