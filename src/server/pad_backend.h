// What the receive loop, the batch application and the USB bridge need of a
// pad backend: the virtual-pad client, the dry run and the tests' recorders
// implement it. Every operation takes the session's pad slot (0 to 3) and
// runs with the server lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "server/datagram.h"

namespace corvel {

// The number of pad slots, and so of controller sessions.
inline constexpr std::size_t kPadSlots = 4;

class PadBackend {
 public:
  virtual ~PadBackend() = default;

  // Plugs a pad into the slot when it holds none; true on success.
  virtual bool attach_pad(std::size_t slot) = 0;
  // (large, small) motor strengths of the slot's pad.
  virtual std::pair<std::uint8_t, std::uint8_t> rumble_of(std::size_t slot) const = 0;
  virtual void write_report(std::size_t slot, const InputFrame& frame) = 0;
  virtual void reset_pad(std::size_t slot) = 0;
  virtual void detach_pad(std::size_t slot) = 0;

 protected:
  PadBackend() = default;
  PadBackend(const PadBackend&) = default;
  PadBackend(PadBackend&&) = default;
  PadBackend& operator=(const PadBackend&) = default;
  PadBackend& operator=(PadBackend&&) = default;
};

}  // namespace corvel
