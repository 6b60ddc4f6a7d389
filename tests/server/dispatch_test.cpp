#include "server/dispatch.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/vyr_phone.h"
#include "platform/console.h"
#include "server/dry_run_pad.h"
#include "server/housekeeping.h"
#include "support/ack.h"
#include "support/pad_server.h"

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
  test::ServerWithPad<DryRunPad> server;
  DatagramQueues queues;
  std::vector<Sent> sent;
  ReplySender send = [this](std::span<const std::uint8_t> p, const SocketAddress& peer,
                            const std::optional<ArrivalInfo>& arrival) {
    sent.push_back({{p.begin(), p.end()}, peer, arrival});
  };
  SecretSource secrets = [] { return draw_vyr_secret(); };
  Instant t0 = Clock::now();

  ConsoleCapture console;

  DispatchTest() {
    server.settings.token = kToken;
    install_console_capture(&console);
  }
  ~DispatchTest() override { install_console_capture(nullptr); }
  void add(const std::vector<std::uint8_t>& bytes, const SocketAddress& from,
           std::optional<ArrivalInfo> arrival = std::nullopt) {
    queues.add(bytes, from, arrival);
  }
  void dispatch() { dispatch_queues(server, queues, send, secrets, t0, queues.input.size(), false, nullptr); }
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

// The replies go to the port of the batch's last datagram and leave from the
// address that one arrived on (a phone behind a VPN, or a PC with two
// adapters, may use another for its first).
TEST_F(DispatchTest, OnePhoneFromTwoPortsIsOneBatchAnsweredFromTheLastArrival) {
  const ArrivalInfo first{{192, 168, 1, 5}, 7};
  const ArrivalInfo last{{10, 8, 0, 2}, 9};
  add(frame_bytes(10, 1, kToken), addr("192.168.1.20", 4000), first);
  add(frame_bytes(11, 0, kToken), addr("192.168.1.20", 4001), last);
  dispatch();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.size(), kAckSize);
  EXPECT_EQ(sent[0].payload, bytes(make_ack(11)));
  EXPECT_EQ(sent[0].peer.port, 4001);
  EXPECT_EQ(sent[0].arrival, last);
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
    dispatch_queues(server, queues, send, secrets, t0 + std::chrono::milliseconds(i), 0, false, nullptr);
  }
  EXPECT_EQ(server.peers.size(), kMaxVyrPeers);
  EXPECT_TRUE(server.peers.contains("10.1.0.0"));   // has a session
  EXPECT_FALSE(server.peers.contains("10.1.0.1"));  // the oldest without one went first
  EXPECT_TRUE(server.peers.contains("10.1.1.43"));  // the newest stays
}

TEST_F(DispatchTest, AFailedRandomDrawRefusesTheHandshake) {
  secrets = [] { return std::expected<Secret<32>, std::uint32_t>(std::unexpected(0xC0000001u)); };
  const test::VyrPhone phone(7, test::pattern32(0x40));
  add(phone.hello(), addr("192.168.1.20", 4000));  // a HELLO that is otherwise answered
  dispatch();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(server.peers.empty());
  EXPECT_EQ(console.take_err(), "VYR: RNG failure, refusing handshake: BCryptGenRandom failed (status 0xC0000001)\n");
  EXPECT_EQ(console.take_out(), "");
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
  EXPECT_EQ(q.handshake.size(), kMaxHelloQueue);
  // A CONFIRM after a flood of HELLOs still gets in.
  std::vector<std::uint8_t> confirm(33, 0xE3);
  q.add(confirm, from, std::nullopt);
  ASSERT_EQ(q.handshake.size(), kMaxHelloQueue + 1);
  EXPECT_EQ(q.handshake.back().bytes[0], 0xE3);
  std::vector<std::uint8_t> empty;
  q.add(empty, from, std::nullopt);
  std::vector<std::uint8_t> odd(19, 0);
  q.add(odd, from, std::nullopt);
  EXPECT_EQ(q.input.size(), kMaxInputQueue);
}

// A flood from many addresses cannot push out the frames of a phone that
// sends at its normal rate: the heaviest sources lose their oldest entries.
TEST(DatagramQueues, AFloodFromOtherAddressesLeavesAPhonesFramesAlone) {
  DatagramQueues q;
  const SocketAddress phone = addr("192.168.1.20", 4000);
  std::vector<std::uint64_t> flood_seqs_of_first;
  for (std::uint64_t i = 0; i < 400; ++i) {
    if (i % 100 == 0) q.add(frame_bytes(1000 + i, 0, kToken), phone, std::nullopt);
    const std::string ip = "10.0.0." + std::to_string(1 + i % 40);
    q.add(frame_bytes(i, 0, 0xdeadbeef), addr(ip.c_str(), 5000), std::nullopt);
  }
  ASSERT_EQ(q.input.size(), kMaxInputQueue);
  std::vector<std::uint64_t> phone_seqs;
  std::map<std::string, int> per_flooder;
  for (const InputEntry& e : q.input) {
    const auto seq = decode_input_frame(std::span<const std::uint8_t, 20>(e.bytes.data(), 20)).seq;
    if (e.source.same_ip(phone)) {
      phone_seqs.push_back(seq);
    } else {
      ++per_flooder[e.source.ip_text()];
    }
  }
  EXPECT_EQ(phone_seqs, (std::vector<std::uint64_t>{1000, 1100, 1200, 1300}));  // in order, none lost
  ASSERT_EQ(per_flooder.size(), 40u);
  for (const auto& [ip, n] : per_flooder) EXPECT_TRUE(n == 6 || n == 7) << ip << " " << n;  // an even share
  // Each flooder kept its newest frames.
  EXPECT_EQ(decode_input_frame(std::span<const std::uint8_t, 20>(q.input.back().bytes.data(), 20)).seq, 399u);
}

// A real phone's session in slot 0 through the whole vyr road: HELLO,
// SERVER_HELLO, CONFIRM, DATA.
struct VyrDispatchTest : DispatchTest {
  test::Key32 psk = test::pattern32(0x40);
  VyrDispatchTest() { server.psk = Secret<32>(std::span<const std::uint8_t, 32>(psk)); }

  void dispatch_at(Instant t) { dispatch_queues(server, queues, send, secrets, t, queues.input.size(), false, nullptr); }

  // Runs the handshake of phone from ip; true when it is established.
  bool establish(test::VyrPhone& phone, const char* ip, Instant t) {
    queues.clear();
    sent.clear();
    add(phone.hello(), addr(ip, 4000));
    dispatch_at(t);
    if (sent.size() != 1 || !phone.accept_server_hello(sent[0].payload)) return false;
    queues.clear();
    sent.clear();
    add(phone.confirm(), addr(ip, 4000));
    dispatch_at(t);
    auto it = server.peers.find(ip);
    return it != server.peers.end() && it->second.established && sent.empty();
  }

  // Sends one DATA packet carrying seq; the ACKed sequence number, if any.
  std::optional<std::uint64_t> send_data(test::VyrPhone& phone, const char* ip, std::uint64_t seq, Instant t) {
    queues.clear();
    sent.clear();
    InputFrame f;
    f.seq = seq;
    add(phone.data(seq, encode_input_frame(f)), addr(ip, 4000));
    dispatch_at(t);
    for (const Sent& r : sent) {
      if (auto acked = test::ack_seq_in(r.payload)) return acked;
    }
    return std::nullopt;
  }
};

TEST_F(VyrDispatchTest, AHelloFloodFromNewAddressesKeepsAPausedPhoneServed) {
  using namespace std::chrono_literals;
  test::VyrPhone phone(7, psk);
  ASSERT_TRUE(establish(phone, "192.168.1.20", t0));
  EXPECT_EQ(send_data(phone, "192.168.1.20", 1, t0), 1u);

  // The phone pauses: its session goes after 3 s, its peer stays.
  ServerStatus status;
  std::optional<Instant> deadline;
  auto tuner = [](bool) {};
  once_a_second_pass(server, status, deadline, tuner, t0 + 1s);
  once_a_second_pass(server, status, deadline, tuner, t0 + 4300ms);
  ASSERT_TRUE(server.sessions.sessions.empty());
  EXPECT_EQ(send_data(phone, "192.168.1.20", 2, t0 + 4300ms), 2u);
  once_a_second_pass(server, status, deadline, tuner, t0 + 8s);
  ASSERT_TRUE(server.sessions.sessions.empty());

  // 260 HELLOs from new addresses, a few per cycle.
  const test::VyrPhone spoofer(9, test::pattern32(0x99));
  for (int i = 0; i < 260; ++i) {
    if (i % 8 == 0) queues.clear();
    const std::string ip = "10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    add(spoofer.hello(), addr(ip.c_str(), 4000));
    if (i % 8 == 7 || i == 259) dispatch_at(t0 + 8s + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(server.peers.size(), kMaxVyrPeers);
  ASSERT_TRUE(server.peers.contains("192.168.1.20"));
  EXPECT_EQ(send_data(phone, "192.168.1.20", 3, t0 + 9s), 3u);
}

TEST_F(VyrDispatchTest, APeerMapOfEstablishedPeersDropsTheOneIdleLongest) {
  using namespace std::chrono_literals;
  // Fill the map with established peers; the first stays busy.
  std::vector<test::VyrPhone> phones;
  phones.reserve(kMaxVyrPeers);
  for (std::size_t i = 0; i < kMaxVyrPeers; ++i) phones.emplace_back(static_cast<std::uint8_t>(i), psk);
  auto ip_of = [](std::size_t i) { return "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200); };
  for (std::size_t i = 0; i < kMaxVyrPeers; ++i) {
    ASSERT_TRUE(establish(phones[i], ip_of(i).c_str(), t0 + std::chrono::milliseconds(i)));
  }
  // The first was made first but is the one in use; its session has ended.
  EXPECT_EQ(send_data(phones[0], ip_of(0).c_str(), 1, t0 + 1s), 1u);
  ServerStatus status;
  std::optional<Instant> deadline;
  auto tuner = [](bool) {};
  once_a_second_pass(server, status, deadline, tuner, t0 + 1s);
  once_a_second_pass(server, status, deadline, tuner, t0 + 5s);
  ASSERT_TRUE(server.sessions.sessions.empty());
  ASSERT_EQ(server.peers.size(), kMaxVyrPeers);
  // A new phone's HELLO replaces the one idle longest: the second.
  test::VyrPhone newcomer(250, psk);
  ASSERT_TRUE(establish(newcomer, "192.168.1.77", t0 + 6s));
  EXPECT_EQ(server.peers.size(), kMaxVyrPeers);
  EXPECT_TRUE(server.peers.contains(ip_of(0)));
  EXPECT_FALSE(server.peers.contains(ip_of(1)));
  EXPECT_TRUE(server.peers.contains(ip_of(2)));
}

// An encrypted phone on Wi-Fi whose frames carry token 0 and what may and
// may not happen to its established peer while its session lives.
TEST_F(VyrDispatchTest, AnEstablishedPhoneOnWiFiKeepsItsPeer) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    const char* ip;
    // A datagram from the phone's address between two DATA packets.
    std::function<std::vector<std::uint8_t>(test::VyrPhone&)> between;
    bool answered;        // a reply to it
    std::string err;      // standard error after it
  } cases[] = {
      {"a HELLO from another key", "192.168.1.20",
       [](test::VyrPhone&) { return test::VyrPhone(99, test::pattern32(1)).hello(); }, false, ""},
      {"a CONFIRM with a wrong tag", "192.168.1.21", [](test::VyrPhone&) { return std::vector<std::uint8_t>(33, 0xE3); },
       false, "[VYR] confirm FAILED from 192.168.1.21: ConfirmFailed (wrong PSK / MITM)\n"},
      {"the phone's CONFIRM once more", "192.168.1.22", [](test::VyrPhone& p) { return p.confirm(); }, false, ""},
  };
  for (const Case& c : cases) {
    const char* ip = c.ip;
    test::VyrPhone phone(7, psk);
    ASSERT_TRUE(establish(phone, ip, t0)) << c.what;
    // Token 0 inside the encrypted frame, from an address off the tether:
    // decryption stands in for the token rule.
    EXPECT_EQ(send_data(phone, ip, 1, t0), 1u) << c.what;
    ASSERT_TRUE(server.sessions.sessions.contains(ip));
    (void)console.take_err();

    queues.clear();
    sent.clear();
    add(c.between(phone), addr(ip, 4000));
    dispatch_at(t0 + 10ms);
    EXPECT_EQ(!sent.empty(), c.answered) << c.what;
    EXPECT_EQ(console.take_err(), c.err) << c.what;
    ASSERT_TRUE(server.peers.contains(ip)) << c.what;
    EXPECT_TRUE(server.peers.at(ip).established) << c.what;
    EXPECT_EQ(send_data(phone, ip, 2, t0 + 20ms), 2u) << c.what;
  }
  EXPECT_EQ(server.counters.vyr_dropped, 0u);
}

// Once the session is gone, a new HELLO from the address starts a new
// handshake in place of the old peer.
TEST_F(VyrDispatchTest, AfterTheSessionEndsAHelloReplacesThePeer) {
  using namespace std::chrono_literals;
  test::VyrPhone phone(7, psk);
  ASSERT_TRUE(establish(phone, "192.168.1.20", t0));
  EXPECT_EQ(send_data(phone, "192.168.1.20", 1, t0), 1u);
  ServerStatus status;
  std::optional<Instant> deadline;
  auto tuner = [](bool) {};
  once_a_second_pass(server, status, deadline, tuner, t0 + 3500ms);
  ASSERT_TRUE(server.sessions.sessions.empty());
  test::VyrPhone again(8, psk);
  ASSERT_TRUE(establish(again, "192.168.1.20", t0 + 4s));
  EXPECT_EQ(send_data(phone, "192.168.1.20", 2, t0 + 4s), std::nullopt);  // the old keys are gone
  EXPECT_EQ(send_data(again, "192.168.1.20", 1, t0 + 4s), 1u);
}

}  // namespace
}  // namespace corvel
