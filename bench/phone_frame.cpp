#include "phone_frame.h"

namespace corvel::bench {

std::array<std::uint8_t, kInputFrameSize> phone_frame(std::uint64_t seq, std::uint32_t token) {
  InputFrame frame;
  frame.seq = seq;
  frame.buttons = static_cast<std::uint16_t>((seq / 50) & 1);  // button A changes every 50 frames
  frame.lx = frame.ly = frame.rx = frame.ry = 128;
  frame.token = token;
  return encode_input_frame(frame);
}

}  // namespace corvel::bench
