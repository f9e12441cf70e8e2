//
// What the signal-processing benchmarks share: the simulated system that gives the driver code
// its pool and IRQL, started once for the whole program.
//
#pragma once

#include <host/System.h>

inline void EnsureSimulatedSystem()
{
    if (!host::SystemRunning()) {
        host::StartSystem();
    }
}

#include <ctime>

// The calling thread's CPU time, so that a loaded machine does not count other work; every
// engine measured with it runs in the calling thread.
struct ThreadClock {
    typedef double time_point;
    static double now()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
    }
};

inline double SecondsSince(double start)
{
    return ThreadClock::now() - start;
}
