// What the receive loop, the batch application and the USB bridge need of a
// pad backend. Every operation takes the session's pad slot (0 to 3) and runs
// with the server lock held.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/datagram.h"

namespace corvel {

// The number of pad slots, and so of controller sessions.
inline constexpr std::size_t kPadSlots = 4;

template <typename B>
concept PadBackend = requires(B& b, std::size_t slot, const InputFrame& frame) {
  // Plugs a pad into the slot when it holds none; true on success.
  { b.attach_pad(slot) } -> std::same_as<bool>;
  // (large, small) motor strengths of the slot's pad.
  { b.rumble_of(slot) } -> std::same_as<std::pair<std::uint8_t, std::uint8_t>>;
  { b.write_report(slot, frame) } -> std::same_as<void>;
  { b.reset_pad(slot) } -> std::same_as<void>;
  { b.detach_pad(slot) } -> std::same_as<void>;
};

}  // namespace corvel
