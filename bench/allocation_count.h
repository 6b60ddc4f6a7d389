// Heap allocations on the path of an accepted frame, counted in this process
// with the global allocation functions replaced: the datagram is queued and
// dispatched on a server record with the dry-run pad, as the receive loop
// does once per receive cycle, one frame per cycle.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "paired_rounds.h"

namespace corvel::bench {

// Allocations per accepted frame over many cycles after a warm-up; an error
// text when the frames were not accepted.
std::expected<double, std::string> allocations_per_accepted_frame(Traffic traffic, std::uint32_t token);

}  // namespace corvel::bench
