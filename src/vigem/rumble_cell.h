// One pad's motor strengths as the driver last reported them: a shared 32-bit
// word, large motor in bits 8 to 15, small motor in bits 0 to 7. Copies are
// references to the same word. Only the pad's watcher thread stores into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace corvel {

class RumbleCell {
 public:
  // A new word holding 0.
  RumbleCell() : word_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

  void store(std::uint8_t large, std::uint8_t small) const {
    word_->store(static_cast<std::uint32_t>(large) << 8 | small, std::memory_order_relaxed);
  }
  std::uint32_t load() const { return word_->load(std::memory_order_relaxed); }
  // (large, small) from one load of the word.
  std::pair<std::uint8_t, std::uint8_t> strengths() const {
    const std::uint32_t w = load();
    return {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
  }

  long use_count() const { return word_.use_count(); }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> word_;
};

}  // namespace corvel
