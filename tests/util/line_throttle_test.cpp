#include "util/line_throttle.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

using namespace std::chrono_literals;

// Lines come through at most once per spacing; the ones held back in
// between are counted on the next one that comes through.
TEST(LineThrottle, LetsALineThroughPerSpacingAndCountsTheOthers) {
  LineThrottle throttle(250ms);
  const Instant t0 = Clock::now();
  struct Step {
    Duration at;
    std::optional<std::string> printed;
  } steps[] = {
      {0ms, "x"},
      {1ms, std::nullopt},
      {249ms, std::nullopt},
      {250ms, "x [2 more not shown]"},
      {600ms, "x"},
      {601ms, std::nullopt},
      {2s, "x [1 more not shown]"},
  };
  for (const Step& s : steps) EXPECT_EQ(throttle.admit("x", t0 + s.at), s.printed) << s.at.count();
}

}  // namespace
}  // namespace corvel
