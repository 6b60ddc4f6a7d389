#include "side_by_side_schedule.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvel::bench {

namespace {

constexpr auto kFrameSpacing = std::chrono::milliseconds(1);
constexpr auto kPhoneSpacing = std::chrono::microseconds(250);
constexpr auto kLeadIn = std::chrono::milliseconds(20);

}  // namespace

void send_side_by_side(std::size_t targets, std::size_t phones, std::size_t frames,
                       const std::function<void(std::size_t target, std::size_t phone, std::size_t frame)>& send) {
  const auto slot = kPhoneSpacing / static_cast<long>(std::max<std::size_t>(targets, 1));
  const auto start = std::chrono::steady_clock::now() + kLeadIn;
  for (std::size_t k = 0; k < frames; ++k) {
    const auto tick = start + kFrameSpacing * static_cast<long>(k);
    for (std::size_t p = 0; p < phones; ++p) {
      for (std::size_t i = 0; i < targets; ++i) {
        std::this_thread::sleep_until(tick + kPhoneSpacing * static_cast<long>(p) + slot * static_cast<long>(i));
        send((i + k) % targets, p, k);
      }
    }
  }
}

}  // namespace corvel::bench
