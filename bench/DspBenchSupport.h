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
