#include "vigem/xusb_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace corvel {

namespace {

// Report mask of phone button bit i (0 to 14).
constexpr std::array<std::uint16_t, 15> kButtonMasks = {
    0x1000,  // A
    0x2000,  // B
    0x4000,  // X
    0x8000,  // Y
    0x0100,  // left shoulder
    0x0200,  // right shoulder
    0x0010,  // Start
    0x0020,  // Back
    0x0040,  // left stick press
    0x0080,  // right stick press
    0x0001,  // D-pad up
    0x0002,  // D-pad down
    0x0004,  // D-pad left
    0x0008,  // D-pad right
    0x0400,  // Guide
};

void put_u16(XusbReportBytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

XusbReportBytes XusbReport::bytes() const {
  XusbReportBytes b{};
  put_u16(b, 0, buttons);
  b[2] = left_trigger;
  b[3] = right_trigger;
  put_u16(b, 4, static_cast<std::uint16_t>(thumb_lx));
  put_u16(b, 6, static_cast<std::uint16_t>(thumb_ly));
  put_u16(b, 8, static_cast<std::uint16_t>(thumb_rx));
  put_u16(b, 10, static_cast<std::uint16_t>(thumb_ry));
  return b;
}

std::uint16_t xusb_buttons(std::uint16_t phone_buttons) {
  std::uint16_t out = 0;
  for (std::size_t bit = 0; bit < kButtonMasks.size(); ++bit) {
    if (phone_buttons & (1u << bit)) out |= kButtonMasks[bit];
  }
  return out;
}

std::int16_t xusb_axis(std::uint8_t stick, bool inverted) {
  const int offset = static_cast<int>(stick) - 128;
  double x = 0.0;
  if (std::abs(offset) >= 2) x = std::max(offset / 127.0, -1.0);
  const double scaled = x * (inverted ? -32767.0 : 32767.0);
  // std::round rounds halves away from zero.
  const double rounded = std::clamp(std::round(scaled), -32768.0, 32767.0);
  return static_cast<std::int16_t>(rounded);
}

XusbReport xusb_report_of(const PadState& pad) {
  XusbReport r;
  r.buttons = xusb_buttons(pad.buttons);
  r.left_trigger = pad.lt;
  r.right_trigger = pad.rt;
  r.thumb_lx = xusb_axis(pad.lx, false);
  r.thumb_ly = xusb_axis(pad.ly, true);
  r.thumb_rx = xusb_axis(pad.rx, false);
  r.thumb_ry = xusb_axis(pad.ry, true);
  return r;
}

}  // namespace corvel
