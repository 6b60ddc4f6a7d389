#include "server/dispatch.h"

#include <gtest/gtest.h>

#include "server/dry_run_pad.h"

namespace corvel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kToken = 0x0a1b2c3d;

SocketAddress addr(const char* ip, std::uint16_t port) {
  SocketAddress a;
  EXPECT_TRUE(SocketAddress::parse_v4(ip, port, a));
  return a;
}

std::vector<std::uint8_t> frame_bytes(std::uint64_t seq, std::uint16_t buttons, std::uint32_t token) {
  InputFrame f;
  f.seq = seq;
  f.buttons = buttons;
  f.token = token;
  const auto b = encode_input_frame(f);
  return {b.begin(), b.end()};
}

template <std::size_t N>
std::vector<std::uint8_t> bytes(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

struct Sent {
  std::vector<std::uint8_t> payload;
  SocketAddress peer;
  std::optional<ArrivalInfo> arrival;
};

struct DispatchTest : ::testing::Test {
  InputServer<DryRunPad> server;
  DatagramQueues queues;
  std::vector<Sent> sent;
  ReplySender send = [this](std::span<const std::uint8_t> p, const SocketAddress& peer,
                            const std::optional<ArrivalInfo>& arrival) {
    sent.push_back({{p.begin(), p.end()}, peer, arrival});
  };
  SecretSource secrets = [] { return draw_vyr_secret(); };
  Instant t0 = Clock::now();

  DispatchTest() { server.settings.token = kToken; }
  void add(const std::vector<std::uint8_t>& bytes, const SocketAddress& from,
           std::optional<ArrivalInfo> arrival = std::nullopt) {
    queues.add(bytes, from, arrival);
  }
  void dispatch() { dispatch_queues(server, queues, send, secrets, t0, queues.input.size(), false); }
};

TEST(TokenRule, AcceptsTheTokenAnywhereAndZeroOnlyFromLoopbackOrTether) {
  ServerSettings s;
  s.token = kToken;
  s.tether_subnets = {"10.66.39"};
  struct Case {
    std::uint32_t token;
    const char* ip;
    bool accepted;
  } cases[] = {
      {kToken, "203.0.113.9", true}, {0, "127.0.0.1", true},     {0, "127.9.9.9", true},
      {0, "192.168.1.20", false},    {0, "10.66.39.2", true},    {0, "10.66.390.2", false},
      {0, "10.66.3", false},         {1, "127.0.0.1", false},    {0, "::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_accepted(c.token, c.ip, s), c.accepted) << c.ip << " " << c.token;
}

TEST_F(DispatchTest, OnePhoneFromTwoPortsIsOneBatchAnsweredOnTheLastPort) {
  ArrivalInfo arrival{{192, 168, 1, 5}, 7};
  add(frame_bytes(10, 1, kToken), addr("192.168.1.20", 4000), arrival);
  add(frame_bytes(11, 0, kToken), addr("192.168.1.20", 4001), arrival);
  dispatch();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.size(), kAckSize);
  EXPECT_EQ(sent[0].payload, bytes(make_ack(11)));
  EXPECT_EQ(sent[0].peer.port, 4001);
  EXPECT_EQ(sent[0].arrival, arrival);
  EXPECT_EQ(server.counters.ok, 2u);
  EXPECT_EQ(server.sessions.sessions.size(), 1u);
}

TEST_F(DispatchTest, RefusedFramesAreCountedAndGetNoReply) {
  add(frame_bytes(1, 0, 0), addr("192.168.1.20", 4000));        // token 0 off the tether: refused
  add(frame_bytes(2, 0, 0xdeadbeef), addr("192.168.1.20", 4000));  // wrong token
  dispatch();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(server.counters.rejected, 2u);
  EXPECT_TRUE(server.sessions.sessions.empty());

  queues.clear();
  add(frame_bytes(3, 0, 0xdeadbeef), addr("192.168.1.20", 4000));
  add(frame_bytes(4, 0, kToken), addr("192.168.1.20", 4000));
  dispatch();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, bytes(make_ack(4)));
  EXPECT_EQ(server.counters.rejected, 3u);
}

TEST_F(DispatchTest, EncryptedFramesNeedAnEstablishedPeer) {
  std::vector<std::uint8_t> data(41, 0);
  data[0] = 0x01;
  data[1] = 1;
  add(data, addr("192.168.1.20", 4000));
  dispatch();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(server.counters.vyr_dropped, 1u);

  // A peer that only answered HELLO does not decrypt either.
  queues.clear();
  std::array<std::uint8_t, 32> psk{};
  server.peers.emplace("192.168.1.20", make_vyr_peer(psk));
  add(data, addr("192.168.1.20", 4000));
  dispatch();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(server.counters.vyr_dropped, 2u);
}

TEST_F(DispatchTest, HelloIsAnsweredAndConfirmWithoutPeerIsIgnored) {
  std::vector<std::uint8_t> hello(1 + 32 + 4, 0);
  hello[0] = 0xE1;
  for (int i = 0; i < 32; ++i) hello[1 + static_cast<size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  const std::string id = "tessaly-vyr-v1";
  hello[33] = static_cast<std::uint8_t>(id.size());
  hello.insert(hello.end(), id.begin(), id.end());
  add(hello, addr("192.168.1.20", 4000));
  std::vector<std::uint8_t> confirm(33, 0);
  confirm[0] = 0xE3;
  add(confirm, addr("192.168.1.30", 4000));  // no peer there: nothing
  dispatch();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.size(), 65u);
  EXPECT_EQ(sent[0].payload[0], 0xE2);
  EXPECT_TRUE(server.peers.contains("192.168.1.20"));
  EXPECT_FALSE(server.peers.contains("192.168.1.30"));

  // A wrong CONFIRM removes a peer that is not established.
  queues.clear();
  sent.clear();
  std::vector<std::uint8_t> bad(33, 0);
  bad[0] = 0xE3;
  add(bad, addr("192.168.1.20", 4000));
  dispatch();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(server.peers.contains("192.168.1.20"));
}

TEST_F(DispatchTest, HellosFromManyAddressesKeepThePeerMapBounded) {
  std::vector<std::uint8_t> hello(1 + 32 + 4, 0);
  hello[0] = 0xE1;
  hello[1] = 9;
  const std::string id = "tessaly-vyr-v1";
  hello[33] = static_cast<std::uint8_t>(id.size());
  hello.insert(hello.end(), id.begin(), id.end());
  // The first address also has a session: its peer is never the one to go.
  add(frame_bytes(1, 0, kToken), addr("10.1.0.0", 4000));
  add(hello, addr("10.1.0.0", 4000));
  dispatch();
  for (int i = 1; i < 300; ++i) {
    queues.clear();
    const std::string ip = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    add(hello, addr(ip.c_str(), 4000));
    dispatch_queues(server, queues, send, secrets, t0 + std::chrono::milliseconds(i), 0, false);
  }
  EXPECT_EQ(server.peers.size(), kMaxVyrPeers);
  EXPECT_TRUE(server.peers.contains("10.1.0.0"));   // has a session
  EXPECT_FALSE(server.peers.contains("10.1.0.1"));  // the oldest without one went first
  EXPECT_TRUE(server.peers.contains("10.1.1.43"));  // the newest stays
}

TEST_F(DispatchTest, AFailedRandomDrawRefusesTheHandshake) {
  secrets = [] { return std::expected<Secret<32>, std::uint32_t>(std::unexpected(0xC0000001u)); };
  std::vector<std::uint8_t> hello(64, 0);
  hello[0] = 0xE1;
  add(hello, addr("192.168.1.20", 4000));
  dispatch();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(server.peers.empty());
}

TEST_F(DispatchTest, DeviceNamesKeepAtMostSixteenAndUpdateInPlace) {
  for (int i = 0; i < 16; ++i) {
    server.device_names["10.0.0." + std::to_string(i)] = {"n", t0 + std::chrono::milliseconds(i)};
  }
  DeviceNameEntry known{"10.0.0.5", {}};
  DeviceNameEntry fresh{"10.0.0.99", {}};
  const char name[] = "Pixel 7";
  for (auto* e : {&known, &fresh}) {
    e->bytes = {'K', 'V', 'N', 1, static_cast<std::uint8_t>(sizeof name - 1)};
    std::copy(name, name + sizeof name - 1, e->bytes.begin() + 5);
  }
  queues.device_names = {known};
  dispatch();
  EXPECT_EQ(server.device_names.size(), 16u);
  EXPECT_EQ(server.device_names.at("10.0.0.5").first, "Pixel 7");
  queues.device_names = {fresh};
  dispatch();
  EXPECT_EQ(server.device_names.size(), 16u);
  EXPECT_FALSE(server.device_names.contains("10.0.0.0"));  // the oldest went
  EXPECT_TRUE(server.device_names.contains("10.0.0.99"));
}

TEST(DatagramQueues, KeepsTheLast256InputFramesAndBoundsTheOthers) {
  DatagramQueues q;
  const SocketAddress from = addr("192.168.1.20", 4000);
  for (std::uint64_t i = 0; i < 300; ++i) q.add(frame_bytes(i, 0, kToken), from, std::nullopt);
  ASSERT_EQ(q.input.size(), kMaxInputQueue);
  EXPECT_EQ(decode_input_frame(std::span<const std::uint8_t, 20>(q.input.front().bytes.data(), 20)).seq, 44u);
  std::vector<std::uint8_t> hello(40, 0xE1);
  for (int i = 0; i < 100; ++i) q.add(hello, from, std::nullopt);
  EXPECT_EQ(q.handshake.size(), kMaxHandshakeQueue);
  std::vector<std::uint8_t> empty;
  q.add(empty, from, std::nullopt);
  std::vector<std::uint8_t> odd(19, 0);
  q.add(odd, from, std::nullopt);
  EXPECT_EQ(q.input.size(), kMaxInputQueue);
}

}  // namespace
}  // namespace corvel
