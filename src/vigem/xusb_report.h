// The 12-byte Xbox 360 pad report the driver takes, and the mapping of a
// phone's pad state onto it.
#pragma once

#include <cstdint>

#include "server/datagram.h"
#include "vigem/bus_requests.h"

namespace corvel {

struct XusbReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t thumb_lx = 0;  // negative = left
  std::int16_t thumb_ly = 0;  // positive = up
  std::int16_t thumb_rx = 0;
  std::int16_t thumb_ry = 0;

  // The wire form, little-endian: buttons at 0, triggers at 2 and 3, LX, LY,
  // RX, RY at 4, 6, 8, 10. All zero is the neutral report.
  XusbReportBytes bytes() const;

  friend bool operator==(const XusbReport&, const XusbReport&) = default;
};

// The report buttons of the phone's button bits (bit 15 has no control).
std::uint16_t xusb_buttons(std::uint16_t phone_buttons);

// One stick byte (128 = centre) as an axis: 127 to 129 are centred, the rest
// scale to +-32767; inverted for the Y axes, where the phone's down is
// positive.
std::int16_t xusb_axis(std::uint8_t stick, bool inverted);

XusbReport xusb_report_of(const PadState& pad);

}  // namespace corvel
