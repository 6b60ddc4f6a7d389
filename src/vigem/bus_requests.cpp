/*
 * Lays out the driver's input buffers byte by byte, so the result depends on neither struct
 * padding nor the host's byte order. Each builder starts from a zeroed array and writes the total
 * size at offset 0. The serial, where there is one, sits at offset 4, where notification_serial
 * reads it back.
 */
#include "vigem/bus_requests.h"

#include <cstddef>

namespace corvel {

namespace {

template <std::size_t N>
void put_u32(std::array<std::uint8_t, N>& b, std::size_t at, std::uint32_t v) {
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <std::size_t N>
void put_u16(std::array<std::uint8_t, N>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::array<std::uint8_t, 8> version_check_input() {
  std::array<std::uint8_t, 8> b{};
  put_u32(b, 0, 8);
  put_u32(b, 4, kBusInterfaceVersion);
  return b;
}

std::array<std::uint8_t, 16> plugin_input(std::uint32_t serial, std::uint16_t vendor_id,
                                          std::uint16_t product_id) {
  std::array<std::uint8_t, 16> b{};
  put_u32(b, 0, 16);
  put_u32(b, 4, serial);
  put_u32(b, 8, kX360TargetType);
  put_u16(b, 12, vendor_id);
  put_u16(b, 14, product_id);
  return b;
}

std::array<std::uint8_t, 8> serial_input(std::uint32_t serial) {
  std::array<std::uint8_t, 8> b{};
  put_u32(b, 0, 8);
  put_u32(b, 4, serial);
  return b;
}

std::array<std::uint8_t, 20> report_input(std::uint32_t serial, const XusbReportBytes& report) {
  std::array<std::uint8_t, 20> b{};
  put_u32(b, 0, 20);
  put_u32(b, 4, serial);
  // The 12 report bytes follow the 8-byte header and fill the buffer exactly to 20.
  for (std::size_t i = 0; i < report.size(); ++i) b[8 + i] = report[i];
  return b;
}

NotificationBuffer notification_input(std::uint32_t serial) {
  NotificationBuffer b{};
  put_u32(b, 0, kNotificationSize);
  put_u32(b, 4, serial);
  return b;
}

std::uint32_t notification_serial(const NotificationBuffer& b) {
  // Widened before shifting, because a byte would promote to signed int and a shift by 24 could
  // reach its sign bit.
  return static_cast<std::uint32_t>(b[4]) | static_cast<std::uint32_t>(b[5]) << 8 |
         static_cast<std::uint32_t>(b[6]) << 16 | static_cast<std::uint32_t>(b[7]) << 24;
}

// watch_notifications writes 0 here after an abort, which ends its loop condition and tells
// release() that there is nothing to cancel.
void set_notification_serial(NotificationBuffer& b, std::uint32_t serial) { put_u32(b, 4, serial); }

}  // namespace corvel
