#include "platform/bus_io.h"

namespace corvel {

namespace {

// Linux has no virtual-controller bus: the interface list is empty, the
// driver's service key does not exist, and nothing can be opened.
class AbsentBusIo final : public BusIo {
 public:
  BusIoExpected<BusIoHandle> open_interface_list() override { return BusIoHandle{1}; }
  std::optional<BusIoExpected<std::string>> interface_at(BusIoHandle, std::uint32_t) override {
    return std::nullopt;
  }
  void close_interface_list(BusIoHandle) override {}

  BusIoExpected<BusIoHandle> open_device(const std::string&) override {
    return std::unexpected(win32_error::file_not_found);
  }
  BusIoExpected<BusIoHandle> create_event() override {
    return std::unexpected(win32_error::not_supported);
  }
  BusIoExpected<BusIoHandle> duplicate_handle(BusIoHandle) override {
    return std::unexpected(win32_error::invalid_handle);
  }
  void close_handle(BusIoHandle) override {}

  BusIoResult device_io_control(BusIoHandle, std::uint32_t, std::span<const std::uint8_t>,
                                std::span<std::uint8_t>, BusIoHandle) override {
    return std::unexpected(win32_error::invalid_handle);
  }

  BusIoHandle create_overlapped(BusIoHandle) override { return BusIoHandle{1}; }
  void destroy_overlapped(BusIoHandle) override {}
  BusIoResult issue_io_control(BusIoHandle, std::uint32_t, std::span<const std::uint8_t>,
                               std::span<std::uint8_t>, BusIoHandle) override {
    return std::unexpected(win32_error::invalid_handle);
  }
  BusIoResult wait_io(BusIoHandle, BusIoHandle) override {
    return std::unexpected(win32_error::invalid_handle);
  }
  BusIoResult cancel_io(BusIoHandle, BusIoHandle) override {
    return std::unexpected(win32_error::not_found);
  }

  BusIoResult service_key_state() override { return std::unexpected(win32_error::file_not_found); }
};

}  // namespace

BusIo& system_bus_io() {
  // Never destroyed: watcher threads may still use it while the process ends.
  static BusIo* io = new AbsentBusIo;
  return *io;
}

}  // namespace corvel
