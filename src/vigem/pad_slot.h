// The client's four pad slots: a slot is empty or holds a plugged target with
// the RumbleCell its watcher thread writes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "server/pad_backend.h"
#include "vigem/rumble_cell.h"
#include "vigem/x360_target.h"

namespace corvel {

struct PadSlot {
  X360Target target;
  RumbleCell rumble;
};

using PadSlots = std::array<std::optional<PadSlot>, kPadSlots>;

}  // namespace corvel
