/*
 * Attach, write, reset and detach each bump one counter whatever the slot, so the counts and the
 * last frame are shared by all slots.
 */
#include "server/dry_run_pad.h"

namespace corvel {

bool DryRunPad::attach_pad(std::size_t) {
  ++attach_calls;
  return true;
}

std::pair<std::uint8_t, std::uint8_t> DryRunPad::rumble_of(std::size_t) const { return {0, 0}; }

void DryRunPad::write_report(std::size_t, const InputFrame& frame) {
  ++write_calls;
  last_written = frame;
}

void DryRunPad::reset_pad(std::size_t) { ++reset_calls; }

void DryRunPad::detach_pad(std::size_t) { ++detach_calls; }

}  // namespace corvel
