// The bridge's connection threads with the virtual-pad backend on an emulated
// bus, over real loopback connections: rumble pushed every 50 ms while a game
// drives the motors, one (0, 0) after they stop, the pad unplugged at the end.
#include <gtest/gtest.h>

#include "fakes/emulated_bus.h"
#include "usb/bridge_fixture.h"
#include "usb/ws_test_client.h"
#include "vigem/vigem_client.h"
#include "support/pad_server.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

TEST(WsBridgeVirtualPad, PushesTheVirtualPadsRumbleAndUnplugsItsPad) {
  EmulatedBus bus;
  auto client = connect_bus(bus);
  ASSERT_TRUE(client.has_value());
  auto server = std::make_shared<test::ServerWithPad<VigemClient>>(std::move(*client));
  {
    BridgeFixture bridge(server, quick_timings());
    WsTestClient phone(bridge.port);
    ASSERT_TRUE(phone.handshake());
    ASSERT_TRUE(phone.send_frame(2, input_payload(1, 0x1000)));
    ASSERT_TRUE(phone.next_non_rumble(3s).has_value());
    ASSERT_EQ(bus.plugged().size(), 1u);
    const std::uint32_t serial = *bus.plugged().begin();
    ASSERT_TRUE(bus.wait_for_pending(serial));

    bus.set_motors(serial, 200, 10);
    // Sent every 50 ms while the motors run, even unchanged.
    int running = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (running < 4 && std::chrono::steady_clock::now() < until) {
      auto f = phone.next_frame(2s);
      ASSERT_TRUE(f.has_value());
      if (f->payload == std::string("RMB\xC8\x0A", 5)) ++running;
    }
    EXPECT_EQ(running, 4);
    bus.set_motors(serial, 0, 0);
    // Then exactly one (0, 0).
    for (;;) {
      auto f = phone.next_frame(2s);
      ASSERT_TRUE(f.has_value());
      if (f->payload == std::string("RMB\0\0", 5)) break;
    }
    EXPECT_FALSE(phone.next_frame(400ms).has_value());
    ASSERT_TRUE(phone.send_frame(8, ""));
    EXPECT_TRUE(phone.closed_by_server(2s));
    bridge.join_handlers();
    EXPECT_NE(bridge.out().find("WS disconnected: "), std::string::npos);
  }
  EXPECT_TRUE(bus.plugged().empty());
  EXPECT_TRUE(bus.violations().empty());
  server.reset();
  EXPECT_TRUE(bus.wait_until_all_closed());
}

}  // namespace
}  // namespace corvel::test
