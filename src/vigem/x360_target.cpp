/*
 * Runs the life of one pad on the bus: create makes the event, plugin finds a serial, wait_ready
 * and update send requests under it, and unplug gives it up. The serial is the state they share:
 * while it is 0 those last three are refused with NotPluggedIn, and while it is set a second
 * plugin is refused. Requests go out through send with the target's own event.
 */
#include "vigem/x360_target.h"

#include <span>
#include <utility>

#include "vigem/bus_requests.h"

namespace corvel {

namespace {

BusIoResult send(const X360Target& target, std::uint32_t code, std::span<const std::uint8_t> input) {
  return target.bus().io().device_io_control(target.bus().device(), code, input, {}, target.event());
}

}  // namespace

std::expected<X360Target, VigemError> X360Target::create(const BusHandle& bus) {
  auto event = bus.io().create_event();
  if (!event) return std::unexpected(VigemError::win(event.error()));
  return X360Target(bus, *event);
}

X360Target::X360Target(BusHandle bus, BusIoHandle event) : bus_(std::move(bus)), event_(event) {}

// Leaves the source with an empty event and serial 0, so its destructor neither unplugs the pad
// nor closes the event that now belong here.
X360Target::X360Target(X360Target&& other) noexcept
    : bus_(std::move(other.bus_)),
      event_(std::exchange(other.event_, BusIoHandle{})),
      serial_(std::exchange(other.serial_, 0)),
      vendor_id_(other.vendor_id_),
      product_id_(other.product_id_) {}

X360Target& X360Target::operator=(X360Target&& other) noexcept {
  if (this != &other) {
    // The pad held so far is unplugged before its serial is overwritten. Without the self check
    // this would release the very state about to be moved.
    release();
    bus_ = std::move(other.bus_);
    event_ = std::exchange(other.event_, BusIoHandle{});
    serial_ = std::exchange(other.serial_, 0);
    vendor_id_ = other.vendor_id_;
    product_id_ = other.product_id_;
  }
  return *this;
}

X360Target::~X360Target() { release(); }

void X360Target::release() {
  // The unplug comes first because it needs the event and the bus reference that are given up
  // below.
  if (serial_ != 0) (void)unplug(*this);
  if (event_) bus_.io().close_handle(event_);
  event_ = BusIoHandle{};
  serial_ = 0;
  bus_ = BusHandle();
}

std::expected<void, VigemError> plugin(X360Target& target) {
  if (target.serial_ != 0) return std::unexpected(VigemError::of(VigemErrorKind::AlreadyConnected));
  // A failure with any code moves on to the next serial: if 1 and 2 are refused and 3 is taken,
  // serial_ becomes 3. NoFreeSlot comes only after kLastSerial has failed as well.
  for (std::uint32_t serial = 1; serial <= kLastSerial; ++serial) {
    const auto input = plugin_input(serial, target.vendor_id_, target.product_id_);
    if (send(target, bus_ioctl::plugin, input)) {
      target.serial_ = serial;
      return {};
    }
  }
  return std::unexpected(VigemError::of(VigemErrorKind::NoFreeSlot));
}

std::expected<void, VigemError> wait_ready(X360Target& target) {
  if (target.serial() == 0) return std::unexpected(VigemError::of(VigemErrorKind::NotPluggedIn));
  const auto sent = send(target, bus_ioctl::wait_ready, serial_input(target.serial()));
  if (!sent && sent.error() != win32_error::invalid_parameter) {
    return std::unexpected(VigemError::win(sent.error()));
  }
  return {};
}

std::expected<void, VigemError> update(X360Target& target, const XusbReport& report) {
  if (target.serial() == 0) return std::unexpected(VigemError::of(VigemErrorKind::NotPluggedIn));
  const auto sent = send(target, bus_ioctl::submit_report, report_input(target.serial(), report.bytes()));
  if (!sent) {
    if (sent.error() == win32_error::dev_not_exist) {
      return std::unexpected(VigemError::of(VigemErrorKind::TargetNotReady));
    }
    return std::unexpected(VigemError::win(sent.error()));
  }
  return {};
}

std::expected<void, VigemError> unplug(X360Target& target) {
  if (target.serial_ == 0) return std::unexpected(VigemError::of(VigemErrorKind::NotPluggedIn));
  const auto sent = send(target, bus_ioctl::unplug, serial_input(target.serial_));
  if (!sent) return std::unexpected(VigemError::win(sent.error()));
  // Cleared only once the request has succeeded, so after a failure the target still counts as
  // plugged in and the unplug can be repeated.
  target.serial_ = 0;
  return {};
}

}  // namespace corvel
