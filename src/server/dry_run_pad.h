// The pad backend of the dry run: drives nothing, always attaches, never
// rumbles. It keeps the last frame written and call counts for inspection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "server/datagram.h"
#include "server/pad_backend.h"

namespace corvel {

struct DryRunPad {
  bool attach_pad(std::size_t slot);
  std::pair<std::uint8_t, std::uint8_t> rumble_of(std::size_t slot) const;
  void write_report(std::size_t slot, const InputFrame& frame);
  void reset_pad(std::size_t slot);
  void detach_pad(std::size_t slot);

  std::optional<InputFrame> last_written;
  std::uint64_t attach_calls = 0;
  std::uint64_t write_calls = 0;
  std::uint64_t reset_calls = 0;
  std::uint64_t detach_calls = 0;
};

static_assert(PadBackend<DryRunPad>);

}  // namespace corvel
