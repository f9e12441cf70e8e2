//
// host/Clock.h: the one virtual clock and the scheduler's controls.
//
// Interrupt time, system time, the performance counter, timer expiries, timed waits and delays
// all derive from it. In manual mode virtual time moves only when every simulated thread is
// blocked (it then jumps to the next deadline) or when the test runs the clock; a thread that
// waits 100 ms comes back after exactly 100 ms of virtual time and at once in wall time. Each
// deadline fires only when the consequences of the previous one have settled, so runs are
// deterministic. A wait that nothing can ever satisfy is reported as a hang (bug check).
//
#pragma once

#include <host/Time.h>

namespace host::clock {

Ticks Now();  // interrupt time

// Called on the test thread. Each blocks the caller until the rest of the simulated system is
// quiescent (every other simulated thread blocked, DPC queues empty or paused).
void Settle();                  // time does not move
void RunFor(Ticks duration);    // fires every deadline up to now + duration; ends at that time
void RunUntil(Ticks interruptTime);
// Fires deadlines up to `limit` while needed; returns at the first quiescence with no deadline
// at or before `limit` (the clock stays at the last deadline fired).
void RunUntilIdle(Ticks limit);

// Next pending deadline (timer expiry, timed wait) or -1.
Ticks NextDeadline();

} // namespace host::clock
