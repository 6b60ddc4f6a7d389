// The calling thread's CPU time, for telling a busy thread from a preempted
// one. Fine-grained on Linux; on Windows it advances in scheduler ticks.
#pragma once

#include <cstdint>

namespace corvel::bench {

std::int64_t thread_cpu_ns();

// Whether thread_cpu_ns resolves microseconds (false on Windows, where it
// advances in scheduler ticks of about 10 ms).
bool thread_cpu_is_fine_grained();

}  // namespace corvel::bench
