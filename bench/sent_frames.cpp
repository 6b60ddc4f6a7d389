#include "sent_frames.h"

#include <algorithm>

namespace corvel::bench {

SentFrames::SentFrames(std::uint64_t first, std::size_t count)
    : first_(first), count_(count), sent_ns_(std::make_unique<std::atomic<std::int64_t>[]>(count)),
      has_ack_(count, false) {
  for (std::size_t k = 0; k < count; ++k) sent_ns_[k].store(0, std::memory_order_relaxed);
  rtt_us_.reserve(count);
}

void SentFrames::stamp(std::size_t index) { sent_ns_[index].store(steady_now_ns(), std::memory_order_release); }

void SentFrames::match_ack(std::uint64_t seq, std::int64_t at_ns) {
  if (seq < first_ || seq - first_ >= count_) {
    ++unknown_acks_;
    return;
  }
  const std::size_t index = static_cast<std::size_t>(seq - first_);
  const std::int64_t sent = sent_ns_[index].load(std::memory_order_acquire);
  if (sent == 0) {
    ++unknown_acks_;
    return;
  }
  rtt_us_.push_back(static_cast<double>(at_ns - sent) / 1000.0);
  if (!has_ack_[index]) {
    has_ack_[index] = true;
    ++acked_;
  }
  highest_ = std::max(highest_, seq);
}

std::uint64_t SentFrames::covered() const { return acked_ == 0 ? 0 : highest_ - first_ + 1; }

}  // namespace corvel::bench
