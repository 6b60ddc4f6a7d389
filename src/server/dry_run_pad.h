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

struct DryRunPad final : public PadBackend {
  bool attach_pad(std::size_t slot) override;
  std::pair<std::uint8_t, std::uint8_t> rumble_of(std::size_t slot) const override;
  void write_report(std::size_t slot, const InputFrame& frame) override;
  void reset_pad(std::size_t slot) override;
  void detach_pad(std::size_t slot) override;

  std::optional<InputFrame> last_written;
  std::uint64_t attach_calls = 0;
  std::uint64_t write_calls = 0;
  std::uint64_t reset_calls = 0;
  std::uint64_t detach_calls = 0;
};

}  // namespace corvel
