// Every instant in the system comes from the monotonic clock.
#pragma once

#include <chrono>

namespace corvel {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// b - a, or zero when b is earlier than a (a clock reading earlier than a
// stored instant counts as no time elapsed).
inline Duration elapsed_between(Instant a, Instant b) { return b > a ? b - a : Duration::zero(); }

}  // namespace corvel
