// The process's own bus I/O on Windows, where the calls are real: without the
// driver there is nothing to send requests to, but the parts that must hold
// anyway are checked on real handles.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <array>

#include "fakes/emulated_bus.h"
#include "platform/bus_io.h"

namespace corvel {
namespace {

TEST(SystemBusIoTest, ARequestThatFailsAtOnceIsNeverTakenForSuccess) {
  BusIo& io = system_bus_io();
  auto event = io.create_event();
  ASSERT_TRUE(event);
  // An event is not a device: DeviceIoControl fails at once and leaves the
  // OVERLAPPED as it was, whose zero status would read as success.
  const std::array<std::uint8_t, 8> version = {8, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_FALSE(io.device_io_control(*event, bus_request::kVersionCheck, version, {}, *event));

  std::array<std::uint8_t, 12> notification = {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const BusIoHandle overlapped = io.create_overlapped(*event);
  EXPECT_FALSE(io.issue_io_control(*event, bus_request::kNotification, notification, notification, overlapped));
  io.destroy_overlapped(overlapped);
  io.close_handle(*event);
}

TEST(SystemBusIoTest, OpeningADeviceThatIsNotThereFails) {
  auto device = system_bus_io().open_device("\\\\?\\corvel-no-such-bus#0");
  ASSERT_FALSE(device);
  EXPECT_NE(device.error(), 0u);
}

TEST(SystemBusIoTest, DuplicatesAreHandlesOfTheirOwn) {
  BusIo& io = system_bus_io();
  auto event = io.create_event();
  ASSERT_TRUE(event);
  auto dup = io.duplicate_handle(*event);
  ASSERT_TRUE(dup);
  EXPECT_NE(dup->value, event->value);
  io.close_handle(*event);
  io.close_handle(*dup);
}

TEST(SystemBusIoTest, TheInterfaceListOfAMachineWithoutTheDriverIsEmpty) {
  BusIo& io = system_bus_io();
  auto list = io.open_interface_list();
  ASSERT_TRUE(list) << list.error();
  EXPECT_FALSE(io.interface_at(*list, 0).has_value());
  io.close_interface_list(*list);
  auto key = io.service_key_state();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), win32_error::file_not_found);
}

}  // namespace
}  // namespace corvel

#endif
