// The input frame every benchmark phone sends, built with the server's own
// encoder: the sequence number, button A changing every 50 frames, centred
// sticks and the token.
#pragma once

#include <array>
#include <cstdint>

#include "server/datagram.h"

namespace corvel::bench {

std::array<std::uint8_t, kInputFrameSize> phone_frame(std::uint64_t seq, std::uint32_t token);

}  // namespace corvel::bench
