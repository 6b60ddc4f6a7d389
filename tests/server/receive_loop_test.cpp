#include "server/receive_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "server/dry_run_pad.h"
#include "support/ack.h"
#include "support/pad_server.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvel {
namespace {

using namespace std::chrono_literals;

// The receive time-out follows the pending release deadline, so a short tap
// is released about 20 ms after its press even without further traffic.
TEST(ReceiveTimeout, FollowsThePendingDeadline) {
  const Instant now = Clock::now();
  struct Case {
    std::optional<Duration> left;  // none: no deadline
    Duration wanted;
    std::chrono::milliseconds set;
  } cases[] = {
      {std::nullopt, 200ms, 200ms},
      {Duration(7300us), Duration(7300us), 8ms},  // rounded up to whole milliseconds
      {20ms, 20ms, 20ms},
      {Duration(999us), 1ms, 1ms},
      {Duration(-5ms), 1ms, 1ms},  // already passed
      {200ms, 200ms, 200ms},
      {Duration(200001us), 200ms, 200ms},
      {5s, 200ms, 200ms},
  };
  for (const Case& c : cases) {
    const std::optional<Instant> deadline = c.left ? std::optional<Instant>(now + *c.left) : std::nullopt;
    const Duration wanted = wanted_receive_timeout(deadline, now);
    EXPECT_EQ(wanted, c.wanted) << (c.left ? c.left->count() : -1);
    EXPECT_EQ(timeout_to_millis(wanted), c.set);
  }
}

// The time-out is written only when its whole milliseconds change, however
// often a pending deadline comes a little nearer.
TEST(ReceiveTimeout, IsWrittenOnlyWhenItsMillisecondsChange) {
  const Instant now = Clock::now();
  struct Case {
    std::chrono::milliseconds current;
    std::optional<Duration> left;  // none: no deadline
    std::optional<std::chrono::milliseconds> written;
  } cases[] = {
      {200ms, std::nullopt, std::nullopt},
      {200ms, Duration(7300us), 8ms},
      {8ms, Duration(7300us), std::nullopt},
      {8ms, Duration(7001us), std::nullopt},
      {8ms, Duration(7000us), 7ms},
      {1ms, Duration(-2ms), std::nullopt},
      {1ms, Duration(999us), std::nullopt},
      {1ms, Duration(1001us), 2ms},
      {7ms, std::nullopt, 200ms},
      {200ms, 5s, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Instant> deadline = c.left ? std::optional<Instant>(now + *c.left) : std::nullopt;
    EXPECT_EQ(receive_timeout_to_write(c.current, deadline, now), c.written)
        << c.current.count() << " ms, " << (c.left ? c.left->count() : -1);
  }
}

std::array<std::uint8_t, kInputFrameSize> frame(std::uint64_t seq, std::uint32_t token) {
  InputFrame f;
  f.seq = seq;
  f.token = token;
  return encode_input_frame(f);
}

LoopEnvironment quiet_environment() {
  return LoopEnvironment{
      .start_wlan_tuner = [] { return std::function<void(bool)>([](bool) {}); },
      .detect_tether_subnets = [] { return std::vector<std::string>{}; },
      .adapters = [] { return std::vector<AdapterAddress>{}; },
  };
}

constexpr std::uint32_t kToken = 0x0a1b2c3d;

// A receive loop, set up, on the socket: a dry-run server that takes
// kToken, with nothing tuned or detected and the console captured.
struct LoopOnSocket {
  std::shared_ptr<test::ServerWithPad<DryRunPad>> server = std::make_shared<test::ServerWithPad<DryRunPad>>();
  ConsoleCapture console;
  std::optional<ReceiveLoop> loop;

  explicit LoopOnSocket(UdpSocket& socket) {
    server->settings.token = kToken;
    install_console_capture(&console);
    loop.emplace(socket, server, false, false, std::make_shared<ServerStatus>(), quiet_environment());
    loop->set_up();
  }
  ~LoopOnSocket() { install_console_capture(nullptr); }
  LoopOnSocket(const LoopOnSocket&) = delete;
  LoopOnSocket& operator=(const LoopOnSocket&) = delete;
};

// Frames of a phone queued before a cycle are one batch: one pad write and
// one ACK, for the last of them.
TEST(ReceiveLoopBatch, FramesQueuedBeforeACycleGetOneAck) {
  UdpSocket socket = std::move(*UdpSocket::bind_udp(0));
  ASSERT_TRUE(socket.set_receive_timeout(200ms));
  const std::uint16_t port = socket.local_address()->port;
  LoopOnSocket on(socket);

  UdpSocket phone = std::move(*UdpSocket::bind_udp(0));
  ASSERT_TRUE(phone.set_receive_timeout(100ms));
  const SocketAddress to = SocketAddress::v4({127, 0, 0, 1}, port);
  for (std::uint64_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(phone.send_to(frame(seq, kToken), to));
  on.loop->cycle();
  EXPECT_EQ(on.loop->queues().input.size(), 5u);

  std::vector<std::uint64_t> acks;
  std::array<std::uint8_t, 64> buffer{};
  SocketAddress from;
  while (auto n = phone.recv_from(buffer, from)) {
    if (auto seq = test::ack_seq_in(std::span<const std::uint8_t>(buffer.data(), *n))) acks.push_back(*seq);
  }
  EXPECT_EQ(acks, std::vector<std::uint64_t>{5});
  std::lock_guard lock(on.server->mutex);
  EXPECT_EQ(on.server->counters.ok, 5u);
  EXPECT_EQ(on.server->counters.pad_writes, 1u);
}

#ifndef _WIN32
// A UDP socket on one loopback address (Linux: every 127.x address is local).
class LoopbackSender {
 public:
  explicit LoopbackSender(const std::string& ip) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~LoopbackSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;
  bool ok() const { return ok_; }

  void send(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The sequence numbers of the ACKs waiting, reading until none is left.
  std::vector<std::uint64_t> acks() const {
    std::vector<std::uint64_t> seqs;
    std::uint8_t buf[64];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      if (auto seq = test::ack_seq_in(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) {
        seqs.push_back(*seq);
      }
    }
    return seqs;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// A phone sending at its normal rate keeps every frame while 100 other
// addresses flood the port with frames that fail the token rule: each cycle
// drains the phone's frame and 300 others at once.
TEST(ReceiveLoopFlood, APhoneKeepsEveryFrameUnderAFloodFromOtherAddresses) {
  auto bound = UdpSocket::bind_udp(0);
  ASSERT_TRUE(bound);
  UdpSocket socket = std::move(*bound);
  ASSERT_TRUE(socket.set_receive_buffer(1 << 20));
  const std::uint16_t port = socket.local_address()->port;
  LoopOnSocket on(socket);

  LoopbackSender phone("127.0.0.1");
  ASSERT_TRUE(phone.ok());
  std::vector<std::unique_ptr<LoopbackSender>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<LoopbackSender>("127.0.1." + std::to_string(1 + i)));
    ASSERT_TRUE(flood.back()->ok());
  }
  std::vector<std::uint64_t> acked;
  constexpr std::uint64_t kRounds = 20;
  for (std::uint64_t seq = 1; seq <= kRounds; ++seq) {
    phone.send(port, frame(seq, kToken));
    for (int n = 0; n < 3; ++n) {
      for (const auto& f : flood) f->send(port, frame(seq, 0xdeadbeef));
    }
    on.loop->cycle();
    for (std::uint64_t a : phone.acks()) acked.push_back(a);
  }

  std::vector<std::uint64_t> expected;
  for (std::uint64_t seq = 1; seq <= kRounds; ++seq) expected.push_back(seq);
  EXPECT_EQ(acked, expected);
  std::lock_guard lock(on.server->mutex);
  EXPECT_EQ(on.server->counters.ok, kRounds);
  // Each cycle kept 255 of the flood's 300 frames, refused by the token rule.
  EXPECT_EQ(on.server->counters.rejected, kRounds * (kMaxInputQueue - 1));
}

// A datagram too long for the buffer amid others that one batch receive
// takes is dropped without a line, and those around it are handled in the
// same cycle; as the cycle's first datagram it is reported, as the single
// receive does.
TEST(ReceiveLoopBatch, DropsATooLongDatagramBehindTheFirstSilently) {
  auto bound = UdpSocket::bind_udp(0);
  ASSERT_TRUE(bound);
  UdpSocket socket = std::move(*bound);
  const std::uint16_t port = socket.local_address()->port;
  LoopOnSocket on(socket);
  LoopbackSender phone("127.0.0.1");
  ASSERT_TRUE(phone.ok());
  const std::vector<std::uint8_t> too_long(3000, 0x41);

  phone.send(port, frame(1, kToken));
  phone.send(port, too_long);
  phone.send(port, frame(2, kToken));
  on.loop->cycle();
  const std::string err_inside = on.console.take_err();
  const auto acks_inside = phone.acks();

  phone.send(port, too_long);
  phone.send(port, frame(3, kToken));
  on.loop->cycle();
  const std::string err_first = on.console.take_err();
  const auto acks_first = phone.acks();

  EXPECT_EQ(err_inside.find("recv error"), std::string::npos) << err_inside;
  EXPECT_EQ(acks_inside, std::vector<std::uint64_t>{2});  // one batch, one ACK for its last frame
  EXPECT_EQ(err_first, "recv error: " + message_too_long_error().text() + "\n");
  EXPECT_EQ(acks_first, std::vector<std::uint64_t>{3});
}
#endif

}  // namespace
}  // namespace corvel
