#include "usb/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvel {
namespace {

using namespace std::chrono_literals;

// The wait doubles while failures repeat, stays at its bound, and starts
// over after a success.
TEST(AcceptBackoff, GrowsWhileFailuresRepeatUpToItsBound) {
  AcceptBackoff backoff;
  std::vector<Duration> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(backoff.failed());
  EXPECT_EQ(waits, (std::vector<Duration>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 500ms, 500ms}));
  backoff.succeeded();
  EXPECT_EQ(backoff.failed(), 10ms);
}

}  // namespace
}  // namespace corvel
