#include "usb/deadline_stream.h"

namespace corvel {

std::expected<std::size_t, OsError> DeadlineStream::recv(std::span<std::uint8_t> data) {
  const Instant now = Clock::now();
  if (now >= deadline_) return std::unexpected(timed_out_error());
  // Whole milliseconds, rounded up: never 0, which would wait for ever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
  if (left != timeout_) {
    (void)socket_.set_receive_timeout(left);
    timeout_ = left;
  }
  return socket_.recv(data);
}

}  // namespace corvel
