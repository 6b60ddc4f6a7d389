// The listener's wait after a failed accept: a failure that repeats at once
// (out of file descriptors, out of memory) must not turn the accept loop
// into a spin. The wait doubles while failures repeat, up to a bound short
// enough that serving resumes soon after the cause is gone.
#pragma once

#include <chrono>

#include "util/clock.h"

namespace corvel {

class AcceptBackoff {
 public:
  static constexpr Duration kFirstWait = std::chrono::milliseconds(10);
  static constexpr Duration kLongestWait = std::chrono::milliseconds(500);

  // The wait before the next accept after one more failure in a row.
  Duration failed() {
    const Duration wait = next_;
    next_ = next_ * 2 > kLongestWait ? kLongestWait : next_ * 2;
    return wait;
  }
  // An accept succeeded: the next failure waits the shortest time again.
  void succeeded() { next_ = kFirstWait; }

 private:
  Duration next_ = kFirstWait;
};

}  // namespace corvel
