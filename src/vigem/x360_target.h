// One virtual Xbox 360 wired pad on the bus, and the requests on it.
#pragma once

#include <cstdint>
#include <expected>

#include "vigem/bus_handle.h"
#include "vigem/vigem_error.h"
#include "vigem/xusb_report.h"

namespace corvel {

inline constexpr std::uint16_t kX360VendorId = 0x045E;
inline constexpr std::uint16_t kX360ProductId = 0x028E;
// Serial numbers the plug-in tries, from 1 up.
inline constexpr std::uint32_t kLastSerial = 65534;

class X360Target {
 public:
  // A target with a new reference to the bus and an event of its own
  // (auto-reset, non-signalled); not plugged in.
  static std::expected<X360Target, VigemError> create(const BusHandle& bus);

  X360Target(X360Target&& other) noexcept;
  X360Target& operator=(X360Target&& other) noexcept;
  X360Target(const X360Target&) = delete;
  X360Target& operator=(const X360Target&) = delete;
  // Unplugs a plugged target (errors ignored), closes the event and releases
  // the bus reference.
  ~X360Target();

  const BusHandle& bus() const { return bus_; }
  BusIoHandle event() const { return event_; }
  // The serial the driver accepted at plug-in; 0 = not plugged in.
  std::uint32_t serial() const { return serial_; }
  std::uint16_t vendor_id() const { return vendor_id_; }
  std::uint16_t product_id() const { return product_id_; }

 private:
  X360Target(BusHandle bus, BusIoHandle event);
  void release();

  friend std::expected<void, VigemError> plugin(X360Target& target);
  friend std::expected<void, VigemError> unplug(X360Target& target);

  BusHandle bus_;
  BusIoHandle event_;
  std::uint32_t serial_ = 0;
  std::uint16_t vendor_id_ = kX360VendorId;
  std::uint16_t product_id_ = kX360ProductId;
};

// Tries serials 1 to 65534 until the driver accepts one.
std::expected<void, VigemError> plugin(X360Target& target);
// ERROR_INVALID_PARAMETER counts as ready.
std::expected<void, VigemError> wait_ready(X360Target& target);
// Submits the report; ERROR_DEV_NOT_EXIST is TargetNotReady.
std::expected<void, VigemError> update(X360Target& target, const XusbReport& report);
// On success the target's serial is 0; on failure it stays.
std::expected<void, VigemError> unplug(X360Target& target);

}  // namespace corvel
