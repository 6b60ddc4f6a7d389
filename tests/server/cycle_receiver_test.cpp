#include "server/cycle_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvel {
namespace {

using namespace std::chrono_literals;

// The server's socket with arrival pinning, and a phone's socket sending to
// it on loopback.
struct Link {
  UdpSocket server;
  UdpSocket phone;
  ArrivalPinning pinning;
  SocketAddress to;

  static Link open() {
    Link link;
    link.server = std::move(*UdpSocket::bind_udp(0));
    link.phone = std::move(*UdpSocket::bind_udp(0));
    // Short enough that a receive with nothing queued ends the test quickly.
    EXPECT_TRUE(link.server.set_receive_timeout(50ms));
    link.pinning = enable_arrival_pinning(link.server);
    link.to = SocketAddress::v4({127, 0, 0, 1}, link.server.local_address()->port);
    return link;
  }
};

// The sizes of the datagrams each receive took, up to and including the
// first receive that took none.
std::vector<std::vector<std::size_t>> receive_until_empty(Link& link, CycleReceiver& receiver) {
  std::vector<std::vector<std::size_t>> cycles;
  for (int n = 0; n < 8; ++n) {
    std::vector<std::size_t> sizes;
    const bool any = receiver.receive(
        link.pinning, link.server,
        [&](std::span<const std::uint8_t> bytes, const ReceivedDatagram& d) {
          EXPECT_EQ(bytes.size(), d.size);
          EXPECT_EQ(d.source.port, link.phone.local_address()->port);
          sizes.push_back(bytes.size());
        },
        [](const OsError& error) { EXPECT_TRUE(is_timeout_or_would_block(error)) << error.text(); });
    EXPECT_EQ(any, !sizes.empty());
    cycles.push_back(std::move(sizes));
    if (!any) break;
  }
  return cycles;
}

// Datagrams queued before a cycle are taken by that cycle, all of them; a
// zero-length datagram is taken too and never holds the loop up. Only a
// zero-length datagram at the head of the queue can make the queue look
// empty (Windows); it and what follows it then come with the next cycle,
// whose receive returns at once.
TEST(CycleReceiver, TakesEveryQueuedDatagramAndZeroLengthOnesNeverStall) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sent;
  } cases[] = {
      {"a burst of five frames", {20, 20, 20, 20, 20}},
      {"one frame", {20}},
      {"a zero-length datagram alone", {0}},
      {"a zero-length datagram first", {0, 20, 20}},
      {"a zero-length datagram behind the first frame", {20, 0, 20, 20}},
      {"a zero-length datagram last", {20, 20, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = Link::open();
    CycleReceiver receiver;
    const std::vector<std::uint8_t> payload(20, 0x5a);
    for (std::size_t size : c.sent) {
      ASSERT_TRUE(link.phone.send_to(std::span(payload.data(), size), link.to));
    }
    const auto cycles = receive_until_empty(link, receiver);
    ASSERT_FALSE(cycles.empty());
    EXPECT_TRUE(cycles.back().empty()) << "more than 7 cycles for " << c.sent.size() << " datagrams";
    std::vector<std::size_t> taken;
    for (const auto& cycle : cycles) taken.insert(taken.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(taken, c.sent);
    // Everything in one cycle, or, where a zero-length datagram stands
    // behind the first datagram, a further cycle starting with it.
    for (std::size_t i = 1; i + 1 < cycles.size(); ++i) {
      EXPECT_EQ(cycles[i].front(), 0u) << "cycle " << i;
    }
  }
}

}  // namespace
}  // namespace corvel
