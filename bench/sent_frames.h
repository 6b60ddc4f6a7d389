// The frames one phone sends one target in a round: which sequence numbers it
// really sent and when, stamped by the sending thread just before each send,
// and the ACKs that came back, matched by the receiving thread to the frame
// each one names. An ACK for a number that was not sent (yet) is unknown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvel::bench {

// The steady clock in nanoseconds, the time base of the stamps.
inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class SentFrames {
 public:
  // Frames numbered first to first + count - 1, none sent yet.
  SentFrames(std::uint64_t first, std::size_t count);

  std::uint64_t first() const { return first_; }
  std::size_t count() const { return count_; }

  // The sending thread: frame `index` (number first + index) goes out now.
  void stamp(std::size_t index);

  // The receiving thread: an ACK naming seq arrived at at_ns; a round trip
  // for a frame that was sent, else one more unknown ACK.
  void match_ack(std::uint64_t seq, std::int64_t at_ns);

  // Read after the receiving thread has finished.
  const std::vector<double>& rtt_us() const { return rtt_us_; }  // one sample per matched ACK
  std::uint64_t unknown_acks() const { return unknown_acks_; }
  std::uint64_t acked() const { return acked_; }  // frames with an ACK of their own
  std::uint64_t covered() const;                  // frames up to the highest ACKed number

 private:
  std::uint64_t first_;
  std::size_t count_;
  std::unique_ptr<std::atomic<std::int64_t>[]> sent_ns_;  // 0: not sent
  std::vector<bool> has_ack_;
  std::vector<double> rtt_us_;
  std::uint64_t unknown_acks_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t highest_ = 0;
};

}  // namespace corvel::bench
