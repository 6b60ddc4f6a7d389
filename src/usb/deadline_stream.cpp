#include "usb/deadline_stream.h"

namespace corvel {

std::expected<std::size_t, OsError> DeadlineStream::recv(std::span<std::uint8_t> data) {
  const Instant now = Clock::now();
  if (now >= deadline_) return std::unexpected(timed_out_error());
  // Whole milliseconds, rounded up: never 0, which would wait for ever. The
  // time-out is set again only when the one set would overshoot the
  // deadline by more than the slack, so that a request read byte by byte
  // costs a few dozen option calls rather than one per millisecond.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
  if (!timeout_ || *timeout_ - left > kSlack) {
    (void)socket_.set_receive_timeout(left);
    timeout_ = left;
  }
  return socket_.recv(data);
}

}  // namespace corvel
