#include "netenv/tether_detection_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvel {
namespace {

using namespace std::chrono_literals;

TEST(TetherDetectionThread, DetectsOffTheCallingThreadAndHandsOverTheLatestList) {
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  std::atomic<int> detections{0};
  TetherDetectionThread thread(
      [&] {
        if (std::this_thread::get_id() == caller) on_caller = true;
        return std::vector<std::string>{"10.66." + std::to_string(39 + (detections++ > 0 ? 1 : 0))};
      },
      {"192.168.42"}, 10ms);
  // Until the first detection the start-up list stands, without detecting here.
  if (detections == 0) {
    const auto first = thread.latest();
    EXPECT_TRUE(first == std::vector<std::string>{"192.168.42"} || first == std::vector<std::string>{"10.66.39"});
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (thread.latest() != std::vector<std::string>{"10.66.40"} && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(thread.latest(), std::vector<std::string>{"10.66.40"});
  EXPECT_FALSE(on_caller);
  // Each finished detection is counted, so the loop can tell a new list.
  EXPECT_TRUE(thread.running());
  const std::uint64_t counted = thread.detections();
  EXPECT_GE(counted, 2u);
  EXPECT_LE(counted, static_cast<std::uint64_t>(detections.load()));
  while (thread.detections() == counted && std::chrono::steady_clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(thread.detections(), counted);
}

}  // namespace
}  // namespace corvel
