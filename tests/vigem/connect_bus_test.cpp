/*
 * Connects to emulated buses whose interfaces fail in chosen ways and compares the whole error
 * text. connect_bus tries the interfaces in order and keeps the first that opens and accepts the
 * version check; if none does, the last error is put at the end of one of two long messages. The
 * state of the driver's service key picks the message, not the error. Tests that build their own
 * bus check its handles themselves, as the fixture's teardown looks only at its own bus.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus_test.h"
#include "platform/bus_io.h"
#include "vigem/vigem_client.h"

namespace corvel {
namespace {

using namespace bus_request;

// Left open at the end on purpose: each test appends the error's name and the closing parenthesis.
const std::string kNotInstalled =
    "the ViGEmBus controller driver is not installed on this PC.\n\n"
    "Install ViGEmBus 1.22.0 from\n"
    "https://github.com/nefarius/ViGEmBus/releases/tag/v1.22.0\n"
    "then start Corvel Server again.\n\n"
    "(driver error: ";

// The escaped bytes are the UTF-8 form of an em dash, spelled out so that the text does not depend
// on the source file's encoding.
const std::string kUnreachable =
    "the ViGEmBus controller driver is installed but could not be reached.\n\n"
    "This usually means Windows has not started it yet \xE2\x80\x94 restarting this PC\n"
    "fixes it most of the time. If it persists, reinstall ViGEmBus 1.22.0 from\n"
    "https://github.com/nefarius/ViGEmBus/releases/tag/v1.22.0\n\n"
    "(driver error: ";

// An interface whose details can be read (first 0), which opens (second 0) and which does not
// refuse the version (false).
EmulatedBus::Interface healthy(std::string path) { return {std::move(path), 0, 0, false}; }

class ConnectBusTest : public BusTest {};

TEST_F(ConnectBusTest, NoInterfaceAndNoServiceKeyIsNotInstalled) {
  EmulatedBus none{std::vector<EmulatedBus::Interface>{}};
  auto result = connect_bus(none);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNotInstalled + "BusNotFound)");
  EXPECT_EQ(none.open_handles().total(), 0);
}

TEST_F(ConnectBusTest, TheServiceKeyChoosesTheText) {
  // Being refused access to the key (5) still counts as installed, since the key must exist to be
  // refused; file_not_found is the answer that means no driver.
  const struct {
    std::uint32_t key;  // 0 = present
    bool installed;
  } cases[] = {{0, true}, {win32_error::file_not_found, false}, {5, true}};
  for (const auto& c : cases) {
    EmulatedBus none{std::vector<EmulatedBus::Interface>{}};
    none.set_service_key(c.key);
    auto result = connect_bus(none);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (c.installed ? kUnreachable : kNotInstalled) + "BusNotFound)") << c.key;
  }
}

TEST_F(ConnectBusTest, AccessDeniedWithTheServiceKeyIsUnreachable) {
  EmulatedBus denied({{"\\\\?\\bus#0", 0, 5, false}});
  // Without this call the emulated bus reports no service key, and the same open error would come
  // with the not-installed text.
  denied.set_service_key(0);
  auto result = connect_bus(denied);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUnreachable + "BusAccessFailed(5))");
  EXPECT_EQ(denied.open_handles().total(), 0);
}

TEST_F(ConnectBusTest, AFailedInterfaceListIsAWinError) {
  bus.set_list_error(13);
  auto result = connect_bus(bus);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNotInstalled + "WinError(13))");
}

TEST_F(ConnectBusTest, TheSecondInterfaceIsUsedWhenTheFirstRefusesTheVersion) {
  EmulatedBus two({{"\\\\?\\bus#0", 0, 0, true}, healthy("\\\\?\\bus#1")});
  {
    auto result = connect_bus(two);
    ASSERT_TRUE(result) << result.error();
    // Both interfaces got a version check, so the first was really opened and refused before the
    // second was tried.
    EXPECT_EQ(two.requests(kVersionCheck).size(), 2u);
    // Only the second device stays open; the list and both events are gone.
    EXPECT_EQ(two.open_handles(), (EmulatedBus::HandleCounts{0, 1, 0, 0, 0}));
    for (const auto& pad : result->pads) EXPECT_FALSE(pad.has_value());
  }
  EXPECT_EQ(two.open_handles().total(), 0);
  EXPECT_TRUE(two.violations().empty());
}

TEST_F(ConnectBusTest, AnInterfaceWithoutDetailsIsSkipped) {
  EmulatedBus two({{"\\\\?\\bus#0", 1784, 0, false}, healthy("\\\\?\\bus#1")});
  // The returned client is a temporary that dies within this statement, so the next line already
  // expects its device to be closed.
  EXPECT_TRUE(connect_bus(two));
  EXPECT_EQ(two.open_handles().total(), 0);
}

TEST_F(ConnectBusTest, TheErrorOfTheLastInterfaceTriedIsKept) {
  // Each later failure replaces the earlier one, whatever its kind: in the last row the open error
  // 5 of "a" gives way to the details error 1784 of "b".
  const struct {
    std::vector<EmulatedBus::Interface> interfaces;
    const char* error;
  } cases[] = {
      {{{"a", 0, 0, true}, {"b", 0, 0, true}}, "BusVersionMismatch)"},
      {{{"a", 0, 0, true}, {"b", 0, 5, false}}, "BusAccessFailed(5))"},
      {{{"a", 0, 5, false}, {"b", 0, 0, true}}, "BusVersionMismatch)"},
      {{{"a", 0, 5, false}, {"b", 1784, 0, false}}, "WinError(1784))"},
  };
  for (const auto& c : cases) {
    EmulatedBus refusing(c.interfaces);
    auto result = connect_bus(refusing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kNotInstalled + c.error);
    EXPECT_EQ(refusing.open_handles().total(), 0) << c.error;
    EXPECT_TRUE(refusing.violations().empty());
  }
}

TEST_F(ConnectBusTest, AFailedVersionCheckEventSkipsTheInterface) {
  // The version check needs an event to wait on. When that cannot be created, the interface counts
  // as failed and the event's error is the one reported.
  bus.set_event_error(8);
  auto result = connect_bus(bus);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNotInstalled + "WinError(8))");
}

// The process's own bus I/O: Wine has SetupAPI and a registry but no such
// driver, and Linux has neither, so the driver is reported missing.
TEST(SystemBusIoTest, ConnectingWithoutTheDriverSaysItIsNotInstalled) {
  auto result = connect_bus(system_bus_io());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNotInstalled + "BusNotFound)");
}

}  // namespace
}  // namespace corvel
