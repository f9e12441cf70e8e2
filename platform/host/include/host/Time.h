//
// host/Time.h: units of the simulated clock.
//
// Every time of the simulated system is a count of 100 ns units (interrupt time counts them since
// boot). These helpers keep test code readable: Milliseconds(100) rather than 1000000.
//
#pragma once

#include <cstdint>

namespace host {

using Ticks = int64_t;  // 100 ns units

constexpr Ticks Microseconds(int64_t n) { return n * 10; }
constexpr Ticks Milliseconds(int64_t n) { return n * 10'000; }
constexpr Ticks Seconds(int64_t n) { return n * 10'000'000; }

// A relative due time or time-out as the kernel takes it (negative = relative).
constexpr int64_t Relative(Ticks t) { return -t; }

} // namespace host
