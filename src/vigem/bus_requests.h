// The bus driver's requests: buffered device I/O control codes (device type
// 0x2A) and their little-endian input buffers, whose first field is always
// the buffer's own size.
#pragma once

#include <array>
#include <cstdint>

namespace corvel {

namespace bus_ioctl {
inline constexpr std::uint32_t plugin = 0x2AA004;
inline constexpr std::uint32_t unplug = 0x2AA008;
inline constexpr std::uint32_t version_check = 0x2AA00C;
inline constexpr std::uint32_t wait_ready = 0x2AA010;
inline constexpr std::uint32_t submit_report = 0x2AA808;
inline constexpr std::uint32_t notification = 0x2AE804;
}  // namespace bus_ioctl

// The interface version this client speaks.
inline constexpr std::uint32_t kBusInterfaceVersion = 1;
// Target type of a wired Xbox 360 pad.
inline constexpr std::uint32_t kX360TargetType = 0;

inline constexpr std::size_t kXusbReportSize = 12;
inline constexpr std::size_t kNotificationSize = 12;

using XusbReportBytes = std::array<std::uint8_t, kXusbReportSize>;
using NotificationBuffer = std::array<std::uint8_t, kNotificationSize>;

std::array<std::uint8_t, 8> version_check_input();
std::array<std::uint8_t, 16> plugin_input(std::uint32_t serial, std::uint16_t vendor_id,
                                          std::uint16_t product_id);
// Unplug and wait ready: size and serial.
std::array<std::uint8_t, 8> serial_input(std::uint32_t serial);
std::array<std::uint8_t, 20> report_input(std::uint32_t serial, const XusbReportBytes& report);

// The notification buffer: size 12, serial, then large motor, small motor,
// LED number and padding, all 0 when sent and filled in by the driver.
NotificationBuffer notification_input(std::uint32_t serial);
std::uint32_t notification_serial(const NotificationBuffer& buffer);
void set_notification_serial(NotificationBuffer& buffer, std::uint32_t serial);
inline std::uint8_t notification_large_motor(const NotificationBuffer& b) { return b[8]; }
inline std::uint8_t notification_small_motor(const NotificationBuffer& b) { return b[9]; }

}  // namespace corvel
