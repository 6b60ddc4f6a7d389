// Filling a buffer through a call that reports the size it needs when the
// buffer is too small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvel {

struct FillResult {
  enum class Status { Done, Grow, Failed };
  Status status = Status::Failed;
  std::size_t needed = 0;  // for Grow: the size the call asked for

  static FillResult done() { return {Status::Done, 0}; }
  static FillResult grow(std::size_t needed) { return {Status::Grow, needed}; }
  static FillResult failed() { return {Status::Failed, 0}; }
};

// Calls fill(buffer) with a zero-filled buffer of `initial` bytes. When the
// call asks to grow, the buffer is replaced by a zero-filled one of the size
// it asked for and the call is made again, at most max_calls calls in all.
// The filled buffer, or none when a call failed or the last call still asked
// to grow.
template <typename Fill>
std::optional<std::vector<std::uint8_t>> fill_growing_buffer(std::size_t initial, int max_calls, Fill&& fill) {
  std::vector<std::uint8_t> buffer(initial, 0);
  for (int call = 0; call < max_calls; ++call) {
    const FillResult result = fill(buffer);
    switch (result.status) {
      case FillResult::Status::Done:
        return buffer;
      case FillResult::Status::Failed:
        return std::nullopt;
      case FillResult::Status::Grow:
        buffer.assign(result.needed, 0);
        break;
    }
  }
  return std::nullopt;
}

}  // namespace corvel
