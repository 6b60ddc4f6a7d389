#include "thread_clock.h"

#include <time.h>

namespace corvel::bench {

std::int64_t thread_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool thread_cpu_is_fine_grained() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

}  // namespace corvel::bench
