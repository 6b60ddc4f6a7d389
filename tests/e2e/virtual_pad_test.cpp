// The receive loop with the virtual-pad backend on an emulated bus, driven
// over real UDP on loopback by a test-side phone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/udp_phone.h"
#include "fakes/emulated_bus.h"
#include "platform/console.h"
#include "server/receive_loop.h"
#include "vigem/vigem_client.h"
#include "vigem/bus_requests.h"
#include "support/pad_server.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kToken = 0x0a1b2c3d;

// The loop runs cycle after cycle on its own thread until the test ends.
struct VirtualPadServer {
  EmulatedBus& bus;
  ConsoleCapture capture;
  UdpSocket socket;
  unsigned short port = 0;
  std::shared_ptr<test::ServerWithPad<VigemClient>> server;
  std::shared_ptr<ServerStatus> status = std::make_shared<ServerStatus>();
  std::unique_ptr<ReceiveLoop> loop;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit VirtualPadServer(EmulatedBus& b) : bus(b) {
    install_console_capture(&capture);
    auto client = connect_bus(bus);
    EXPECT_TRUE(client.has_value());
    server = std::make_shared<test::ServerWithPad<VigemClient>>(std::move(*client));
    server->settings.token = kToken;
    auto bound = UdpSocket::bind_udp(0);
    EXPECT_TRUE(bound.has_value());
    socket = std::move(*bound);
    (void)socket.set_receive_timeout(200ms);
    port = socket.local_address()->port;
    LoopEnvironment environment{
        .start_wlan_tuner = [] { return std::function<void(bool)>([](bool) {}); },
        .detect_tether_subnets = [] { return std::vector<std::string>{}; },
        .adapters = [] { return list_adapters(); },
    };
    loop = std::make_unique<ReceiveLoop>(socket, server, false, false, status, std::move(environment));
    loop->set_up();
    thread = std::thread([this] {
      while (!stop) loop->cycle();
    });
  }
  ~VirtualPadServer() {
    stop = true;
    thread.join();
    loop.reset();
    server.reset();  // drops the client: pads still plugged are unplugged
    install_console_capture(nullptr);
  }
  std::string err() {
    std::lock_guard lock(capture.mutex);
    return capture.err;
  }
  bool wait_err(const std::string& text, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

std::array<std::uint8_t, 12> report(std::uint16_t buttons) {
  std::array<std::uint8_t, 12> r{};
  r[0] = static_cast<std::uint8_t>(buttons);
  r[1] = static_cast<std::uint8_t>(buttons >> 8);
  return r;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(VirtualPad, APhoneDrivesItsPadAndGetsRumbleBack) {
  EmulatedBus bus;
  {
    VirtualPadServer s(bus);
    UdpPhone phone;
    // The first frame plugs in a pad: plug-in, wait-ready, a pending notification.
    phone.send(s.port, cleartext_frame(1, 0x0001, kToken));
    auto ack = phone.recv_tagged("ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack_seq(*ack), 1u);
    EXPECT_TRUE(s.wait_err("Controller session +127.0.0.1 (active=1)"));
    EXPECT_EQ(bus.plugged(), std::set<std::uint32_t>{1});
    EXPECT_EQ(bus.requests(bus_ioctl::wait_ready).size(), 1u);
    EXPECT_TRUE(bus.wait_for_pending(1));
    ASSERT_EQ(bus.reports(1).size(), 1u);
    EXPECT_EQ(bus.reports(1)[0], report(0x1000));  // A
    for (const auto& r : bus.requests(bus_ioctl::submit_report)) EXPECT_EQ(r.input.size(), 20u);

    // Same state again: the pad is not written; a new state is.
    phone.send(s.port, cleartext_frame(2, 0x0001, kToken));
    ASSERT_TRUE(phone.recv_tagged("ACK"));
    EXPECT_EQ(bus.reports(1).size(), 1u);
    phone.send(s.port, cleartext_frame(3, 0x0001 | 0x4000, kToken));  // A and Guide
    ASSERT_TRUE(phone.recv_tagged("ACK"));
    ASSERT_EQ(bus.reports(1).size(), 2u);
    EXPECT_EQ(bus.reports(1)[1], report(0x1400));

    // A game sets the motors: every batch carries RMB before its ACK, and one
    // more with (0, 0) after they stop.
    bus.set_motors(1, 200, 0);
    ASSERT_TRUE(wait_until([&] { return s.server->pad.rumble_of(0) == std::make_pair<std::uint8_t, std::uint8_t>(200, 0); }));
    for (std::uint64_t seq = 4; seq <= 5; ++seq) {
      phone.send(s.port, cleartext_frame(seq, 0x0001, kToken));
      auto rmb = phone.recv();
      ASSERT_TRUE(rmb);
      EXPECT_EQ(*rmb, (std::vector<std::uint8_t>{'R', 'M', 'B', 200, 0}));
      EXPECT_EQ(ack_seq(*phone.recv_tagged("ACK")), seq);
    }
    bus.set_motors(1, 0, 0);
    ASSERT_TRUE(wait_until([&] { return s.server->pad.rumble_of(0) == std::make_pair<std::uint8_t, std::uint8_t>(0, 0); }));
    phone.send(s.port, cleartext_frame(6, 0x0001, kToken));
    auto last_rmb = phone.recv();
    ASSERT_TRUE(last_rmb);
    EXPECT_EQ(*last_rmb, (std::vector<std::uint8_t>{'R', 'M', 'B', 0, 0}));
    ASSERT_TRUE(phone.recv_tagged("ACK"));
    phone.send(s.port, cleartext_frame(7, 0x0001, kToken));
    auto only_ack = phone.recv();
    ASSERT_TRUE(only_ack);
    EXPECT_EQ(only_ack->size(), 11u);

    // Silence: the pad is reset to the all-zero report, later unplugged, and
    // its watcher ends with its handles closed.
    ASSERT_TRUE(s.wait_err("Controller 127.0.0.1: no input for 0.5 s -> pad reset to neutral", 3s));
    EXPECT_EQ(bus.reports(1).back(), report(0));
    ASSERT_TRUE(s.wait_err("Controller session -127.0.0.1 (active=0)", 5s));
    EXPECT_TRUE(bus.plugged().empty());
    EXPECT_EQ(bus.requests(bus_ioctl::unplug).size(), 1u);
    EXPECT_TRUE(bus.wait_for_open(EmulatedBus::HandleCounts{0, 1, 0, 0, 0}));  // only the client's bus handle
  }
  EXPECT_TRUE(bus.wait_until_all_closed());
  for (const auto& v : bus.violations()) ADD_FAILURE() << v;
}

TEST(VirtualPad, AShortTapReachesThePadForTwentyMilliseconds) {
  EmulatedBus bus;
  {
    VirtualPadServer s(bus);
    UdpPhone phone;
    phone.send(s.port, cleartext_frame(1, 0, kToken));
    ASSERT_TRUE(phone.recv_tagged("ACK"));
    // B pressed and released 3 ms later, in two datagrams. The press is timed
    // from before it is sent: the server's 20 ms start when it receives it,
    // so its ACK may come back late on a loaded machine without making the
    // hold look short.
    const auto pressed = std::chrono::steady_clock::now();
    phone.send(s.port, cleartext_frame(2, 0x0002, kToken));
    ASSERT_TRUE(phone.recv_tagged("ACK"));
    std::this_thread::sleep_for(3ms);
    phone.send(s.port, cleartext_frame(3, 0, kToken));
    ASSERT_TRUE(phone.recv_tagged("ACK"));
    // The release is held back until 20 ms after the press, then written
    // without any further datagram.
    ASSERT_TRUE(wait_until([&] { return bus.reports(1).size() >= 3; }, 2s));
    const auto released = std::chrono::steady_clock::now();
    const auto reports = bus.reports(1);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], report(0));
    EXPECT_EQ(reports[1], report(0x2000));  // B
    EXPECT_EQ(reports[2], report(0));
    EXPECT_GE(released - pressed, 19ms);
    // The receive wait follows the release deadline: the release comes long
    // before the 200 ms an idle wait would take.
    EXPECT_LT(released - pressed, 150ms);
  }
  EXPECT_TRUE(bus.wait_until_all_closed());
  for (const auto& v : bus.violations()) ADD_FAILURE() << v;
}

TEST(VirtualPad, ARefusedPlugInLeavesNoSessionAndTheNextFrameTriesAgain) {
  EmulatedBus bus;
  std::atomic<bool> refuse{true};
  bus.refuse_serials([&](std::uint32_t) { return refuse.load(); });
  {
    VirtualPadServer s(bus);
    UdpPhone phone;
    phone.send(s.port, cleartext_frame(1, 0, kToken));
    EXPECT_FALSE(phone.recv(1500ms));  // nothing comes back
    EXPECT_TRUE(s.wait_err("ViGEm: plugin() failed for slot 0: NoFreeSlot"));
    EXPECT_EQ(s.err().find("Controller session +"), std::string::npos);
    {
      std::lock_guard lock(s.server->mutex);
      EXPECT_TRUE(s.server->sessions.sessions.empty());
    }
    refuse = false;
    phone.send(s.port, cleartext_frame(2, 0, kToken));
    auto ack = phone.recv_tagged("ACK", 3s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack_seq(*ack), 2u);
    EXPECT_TRUE(s.wait_err("Controller session +127.0.0.1 (active=1)"));
  }
  // Shutting down with a pad still plugged closes everything it opened.
  EXPECT_TRUE(bus.wait_until_all_closed());
  for (const auto& v : bus.violations()) ADD_FAILURE() << v;
}

TEST(VirtualPad, ARefusedReportIsReportedAndThePhoneStillAnswered) {
  EmulatedBus bus;
  {
    VirtualPadServer s(bus);
    UdpPhone phone;
    phone.send(s.port, cleartext_frame(1, 0x0001, kToken));
    ASSERT_TRUE(phone.recv_tagged("ACK"));
    bus.set_submit_error(1167);
    phone.send(s.port, cleartext_frame(2, 0x0002, kToken));
    EXPECT_EQ(ack_seq(*phone.recv_tagged("ACK")), 2u);
    EXPECT_TRUE(s.wait_err("ViGEm: update() failed on slot 0: WinError(1167)"));
    // The lost report is written again at the next change of state.
    bus.set_submit_error(0);
    phone.send(s.port, cleartext_frame(3, 0x0003, kToken));
    EXPECT_EQ(ack_seq(*phone.recv_tagged("ACK")), 3u);
    ASSERT_TRUE(wait_until([&] { return !bus.reports(1).empty() && bus.reports(1).back() == report(0x3000); }));
  }
  EXPECT_TRUE(bus.wait_until_all_closed());
  for (const auto& v : bus.violations()) ADD_FAILURE() << v;
}

TEST(VirtualPad, FourPhonesGetFourPadsAndAFifthGetsNothing) {
  if (!loopback_aliases_work()) GTEST_SKIP() << "this system sends from 127.0.0.2 with the source 127.0.0.1";
  EmulatedBus bus;
  {
    VirtualPadServer s(bus);
    std::vector<std::unique_ptr<UdpPhone>> phones;
    for (int i = 1; i <= 5; ++i) phones.push_back(std::make_unique<UdpPhone>("127.0.0." + std::to_string(i)));
    for (std::size_t i = 0; i < 4; ++i) {
      phones[i]->send(s.port, cleartext_frame(1, 0x0001, kToken));
      ASSERT_TRUE(phones[i]->recv_tagged("ACK")) << i;
    }
    EXPECT_EQ(bus.plugged().size(), 4u);
    phones[4]->send(s.port, cleartext_frame(1, 0, kToken));
    EXPECT_FALSE(phones[4]->recv(500ms));
    EXPECT_EQ(bus.plugged().size(), 4u);
    phones[0]->send(s.port, cleartext_frame(2, 0, kToken));
    ASSERT_TRUE(phones[0]->recv_tagged("ACK"));
  }
  EXPECT_TRUE(bus.wait_until_all_closed());
  for (const auto& v : bus.violations()) ADD_FAILURE() << v;
}

}  // namespace
}  // namespace corvel::test
