// The pad-level operations of the virtual-pad backend: plugging a slot's pad
// in, writing a phone's pad state to it, the neutral report, and unplugging.
// They run with the server lock held; failures are printed and the server
// goes on.
#pragma once

#include <cstddef>

#include "server/datagram.h"
#include "vigem/bus_handle.h"
#include "vigem/pad_slot.h"

namespace corvel {

// Plugs a new pad into the empty slot: plug-in, wait until ready, then the
// rumble watcher (without rumble when its request cannot be made). False,
// with a "ViGEm: " line on standard error, when the pad could not be brought
// up; nothing of it is left behind then.
bool plug_in_pad(PadSlots& pads, const BusHandle& bus, std::size_t slot);

// Maps the frame's pad state onto a report and submits it; nothing for an
// empty slot or a slot number of 4 or more.
void submit_pad_report(PadSlots& pads, std::size_t slot, const InputFrame& frame);

// Empties the slot: a neutral report, then the unplug.
void unplug_pad(PadSlots& pads, std::size_t slot);

// The all-zero report to a plugged pad; the result is ignored.
void submit_neutral_report(PadSlots& pads, std::size_t slot);

}  // namespace corvel
