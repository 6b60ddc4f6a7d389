// The send schedule of a side-by-side round: in every millisecond each phone
// of each target sends one frame, staggered inside the millisecond (phones
// 250 µs apart, the targets in rotating order in between, so that no target
// is always first), so that the targets share the machine's state frame by
// frame.
#pragma once

#include <cstddef>
#include <functional>

namespace corvel::bench {

// Calls send(target, phone, frame) at each frame's moment, frame 0 to
// frames - 1 of every phone of every target, from 20 ms after the call on;
// returns after the last send. send runs on the calling thread.
void send_side_by_side(std::size_t targets, std::size_t phones, std::size_t frames,
                       const std::function<void(std::size_t target, std::size_t phone, std::size_t frame)>& send);

}  // namespace corvel::bench
