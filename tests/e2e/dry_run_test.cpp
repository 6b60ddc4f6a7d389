// The real server binary in dry-run mode, driven by test-side phones over
// UDP on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "e2e/child_process.h"
#include "e2e/udp_phone.h"
#include "fakes/vyr_phone.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Key32;

constexpr std::uint32_t kToken = 0x0a1b2c3d;

// The sequence number of an ACK, or 0 when none arrived.
std::uint64_t ack_of(const std::optional<std::vector<std::uint8_t>>& ack) { return ack ? ack_seq(*ack) : 0; }

struct Server {
  std::string data_dir = make_temp_dir("e2e");
  unsigned short port = free_port();
  std::unique_ptr<ChildProcess> process;

  explicit Server(std::vector<std::string> extra = {}, bool with_key = true) {
    std::vector<std::string> args{"--dry-run", "--no-ws", "--port", std::to_string(port)};
    if (with_key) {
      args.push_back("--key");
      args.push_back("0a1b2c3d");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<ChildProcess>(CORVELPC_PATH, args, env());
  }
  std::map<std::string, std::string> env() const {
    return {{"LOCALAPPDATA", data_dir}, {"USERPROFILE", data_dir}, {"HOME", data_dir}, {"CORVEL_WLAN", ""}};
  }
  bool ready() { return process->started() && process->wait_out_contains("  replies : ", 30s).has_value(); }
  ChildProcess& p() { return *process; }
};

TEST(DryRun, StartsWithTheBannerAndMakesTheKeyFile) {
  Server s({}, /*with_key=*/false);
  ASSERT_TRUE(s.ready());
  const auto out = s.p().out_lines();
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ(out[0], "Corvel Server (DRY RUN — no virtual pad) on udp/" + std::to_string(s.port));
  const std::string key_path = (std::filesystem::path(s.data_dir) / "CorvelServer" / "pairing_key.txt").string();
  EXPECT_EQ(out[1], "  pairing : " + key_path + " [8 chars]");

  std::ifstream key_file(key_path, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(key.size(), 8u);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  ASSERT_TRUE(out[2].starts_with("  qr      : "));
  EXPECT_TRUE(out[2].ends_with(fmt::format(",{},{}", s.port, key)));
  EXPECT_TRUE(out[3].starts_with("  lan-ip  : "));
  EXPECT_TRUE(out[3].ends_with("(auto-detected)"));
  EXPECT_TRUE(out[4].starts_with("  tether  : ["));
  EXPECT_TRUE(out[5].starts_with("  tuning  : highprio="));
  EXPECT_EQ(out[6], "  vyr     : enabled (encrypted input; legacy cleartext still accepted)");
  EXPECT_TRUE(std::find(out.begin(), out.end(), "Scan with Tessaly on your phone (Wi-Fi pairing):") != out.end());
  EXPECT_TRUE(s.p().wait_out_contains("  NOTE    : decodes + ACKs real phone traffic; drives nothing.", 1s));
  EXPECT_TRUE(s.p().wait_out_contains("  thread  : receive-thread priority raised=", 1s));
  // Into a pipe the texts go as given: UTF-8, LF line ends.
  const std::string bytes = s.p().out_bytes();
  EXPECT_NE(bytes.find("\xE2\x96\x88"), std::string::npos);  // the QR's full block
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_EQ(s.p().err_bytes().find('\r'), std::string::npos);
#ifndef _WIN32
  // Linux has no power throttling to opt out of, so no note about it.
  EXPECT_EQ(s.p().err_bytes().find("power throttling"), std::string::npos) << s.p().err_bytes();
  EXPECT_NE(out[5].find(" no-throttle=false "), std::string::npos) << out[5];
#endif

  // A second start reads the same key and leaves the file alone.
  s.process->kill();
  ChildProcess again(CORVELPC_PATH, {"--dry-run", "--no-ws", "--no-qr", "--port", std::to_string(s.port)}, s.env());
  ASSERT_TRUE(again.wait_out_contains("  replies : ", 30s));
  EXPECT_TRUE(again.wait_out_contains("  qr      : ", 1s)->ends_with(fmt::format(",{}", key)));
  EXPECT_FALSE(again.wait_out_contains("Scan with Tessaly", 100ms));  // --no-qr
}

TEST(DryRun, AcknowledgesFramesThatPassTheTokenRule) {
  Server s;
  ASSERT_TRUE(s.ready());
  EXPECT_TRUE(s.p().wait_out_contains("  pairing : (from --key) ", 1s));
  UdpPhone phone;
  ASSERT_TRUE(phone.ok());

  phone.send(s.port, cleartext_frame(5, 0x0001, kToken));
  auto ack = phone.recv_tagged("ACK");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->size(), 11u);
  EXPECT_EQ(ack_of(ack), 5u);
  EXPECT_TRUE(s.p().wait_err_contains("Controller session +127.0.0.1 (active=1)"));

  // Token 0 is accepted from loopback; a wrong token is refused silently.
  phone.send(s.port, cleartext_frame(6, 0, 0));
  EXPECT_EQ(ack_of(phone.recv_tagged("ACK")), 6u);
  phone.send(s.port, cleartext_frame(7, 0, 0x12345678));
  EXPECT_FALSE(phone.recv(300ms));

  // A stale frame gets no ACK; a repeated sequence number is not stale.
  phone.send(s.port, cleartext_frame(100, 0, kToken));
  EXPECT_EQ(ack_of(phone.recv_tagged("ACK")), 100u);
  phone.send(s.port, cleartext_frame(90, 0, kToken));
  EXPECT_FALSE(phone.recv(300ms));
  phone.send(s.port, cleartext_frame(100, 0x0002, kToken));
  EXPECT_EQ(ack_of(phone.recv_tagged("ACK")), 100u);

  // Malformed datagrams of every kind get nothing at all back and break
  // nothing.
  for (std::size_t len : {0, 1, 19, 21, 40, 42, 47, 49, 64, 2048}) {
    phone.send(s.port, std::vector<std::uint8_t>(len, 0xE1));
  }
  EXPECT_TRUE(phone.drain(300ms).empty());
  phone.send(s.port, cleartext_frame(101, 0, kToken));
  EXPECT_EQ(ack_of(phone.recv_tagged("ACK")), 101u);

  // The next statistics block counts all of it.
  const std::size_t seen = s.p().out_lines().size();
  auto stats = s.p().wait_out_contains_from(seen, "sessions=", 7s);
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find(" ok=5 stale=1 rejected=1 "), std::string::npos) << *stats;
  EXPECT_TRUE(s.p().wait_out_contains_from(seen, "  wifi: gaps>50ms=", 1s));
  EXPECT_TRUE(s.p().wait_out_contains_from(seen, "  our handle time: n=", 1s));
}

// The psk a phone derives from the pairing key 0a1b2c3d: HKDF-SHA256 with an
// empty salt over the key's 4 bytes, info "vyr psk v1".
Key32 phone_psk() {
  const Bytes ikm = {0x0a, 0x1b, 0x2c, 0x3d};
  const Bytes prk = phone_hmac(Bytes(32, 0), ikm);
  const Bytes okm = phone_hkdf_expand(prk, "vyr psk v1", 32);
  Key32 psk{};
  std::copy(okm.begin(), okm.end(), psk.begin());
  return psk;
}

std::array<std::uint8_t, 20> plain_frame(std::uint64_t seq, std::uint16_t buttons) {
  const auto f = cleartext_frame(seq, buttons, 0);  // the token is not checked inside DATA
  std::array<std::uint8_t, 20> out{};
  std::copy(f.begin(), f.end(), out.begin());
  return out;
}

TEST(DryRun, EncryptedPhoneCompletesTheHandshakeAndIsAcknowledged) {
  Server s;
  ASSERT_TRUE(s.ready());
  UdpPhone udp;
  VyrPhone phone(0x21, phone_psk());
  udp.send(s.port, phone.hello());
  auto server_hello = udp.recv();
  ASSERT_TRUE(server_hello);
  ASSERT_TRUE(phone.accept_server_hello(*server_hello));  // the server proved the same psk
  EXPECT_TRUE(s.p().wait_out_contains("[VYR] HELLO from 127.0.0.1 -> sent SERVER_HELLO"));

  // CONFIRM and the first DATA in one go: the CONFIRM is handled first.
  udp.send(s.port, phone.confirm());
  udp.send(s.port, phone.data(1, plain_frame(41, 0x0001)));
  auto ack = udp.recv_tagged("ACK");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack_of(ack), 41u);  // the frame's own sequence number
  EXPECT_TRUE(s.p().wait_out_contains("[VYR] CONFIRM from 127.0.0.1 -> session ESTABLISHED"));

  // A replayed packet and a forged one are dropped; the next genuine one passes.
  udp.send(s.port, phone.data(1, plain_frame(41, 0x0001)));
  auto forged = phone.data(2, plain_frame(42, 0));
  forged[10] ^= 0x01;
  udp.send(s.port, forged);
  EXPECT_FALSE(udp.recv(300ms));
  udp.send(s.port, phone.data(2, plain_frame(42, 0)));
  EXPECT_EQ(ack_of(udp.recv_tagged("ACK")), 42u);

  auto stats = s.p().wait_out_contains_from(s.p().out_lines().size(), "sessions=", 7s);
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find(" vyr=[established=1 ok=2 dropped=2]"), std::string::npos) << *stats;
}

TEST(DryRun, EncryptedPhoneWithAnotherKeyFailsTheConfirmation) {
  Server s;
  ASSERT_TRUE(s.ready());
  UdpPhone udp;
  VyrPhone other(0x55, pattern32(0x99));
  udp.send(s.port, other.hello());
  auto reply = udp.recv();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(other.accept_server_hello(*reply));  // the server's tag does not match this key
  udp.send(s.port, other.confirm());
  EXPECT_TRUE(s.p().wait_err_contains("[VYR] confirm FAILED from 127.0.0.1: ConfirmFailed (wrong PSK / MITM)"));
  udp.send(s.port, other.data(1, plain_frame(1, 0)));
  EXPECT_FALSE(udp.recv(300ms));
}

TEST(DryRun, SilentPhonesAreNeutralisedThenRemoved) {
  Server s;
  ASSERT_TRUE(s.ready());
  UdpPhone phone;
  phone.send(s.port, cleartext_frame(1, 0x0001, kToken));
  ASSERT_TRUE(phone.recv_tagged("ACK"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.p().wait_err_contains("Controller 127.0.0.1: no input for 0.5 s -> pad reset to neutral", 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_TRUE(s.p().wait_err_contains("Controller session -127.0.0.1 (active=0)", 6s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);

  // The next frame starts a new session.
  phone.send(s.port, cleartext_frame(2, 0, kToken));
  EXPECT_EQ(ack_of(phone.recv_tagged("ACK")), 2u);
}

TEST(DryRun, TwoPhonesGetTheirOwnSessions) {
  if (!loopback_aliases_work()) GTEST_SKIP() << "this system sends from 127.0.0.2 with the source 127.0.0.1";
  Server s({"--verbose"});
  ASSERT_TRUE(s.ready());
  UdpPhone a("127.0.0.1"), b("127.0.0.2");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  a.send(s.port, cleartext_frame(1, 0, kToken));
  ASSERT_TRUE(a.recv_tagged("ACK"));
  b.send(s.port, cleartext_frame(1, 0, kToken));
  ASSERT_TRUE(b.recv_tagged("ACK"));
  EXPECT_TRUE(s.p().wait_err_contains("Controller session +127.0.0.2 (active=2)"));
  EXPECT_TRUE(s.p().wait_out_contains("frame from 127.0.0.2:" + std::to_string(b.local_port()) + " -> ACK (batch of 1)"));
  b.send(s.port, device_name_packet("Pixel 7"));
  for (int i = 2; i < 20; ++i) {
    a.send(s.port, cleartext_frame(static_cast<std::uint64_t>(i), 0, kToken));
    b.send(s.port, cleartext_frame(static_cast<std::uint64_t>(i), 0, kToken));
    ASSERT_EQ(ack_of(a.recv_tagged("ACK")), static_cast<std::uint64_t>(i));
    ASSERT_EQ(ack_of(b.recv_tagged("ACK")), static_cast<std::uint64_t>(i));
  }
}

TEST(DryRun, ShortTapsAreHeldAndCounted) {
  Server s;
  ASSERT_TRUE(s.ready());
  UdpPhone phone;
  // A pressed and released at once, well inside 20 ms: the server sees the
  // two in one batch (the press is merged in) or in two (the release is
  // held); either way the pad shows A, and the release pass lets go of it.
  phone.send(s.port, cleartext_frame(1, 0x0001, kToken));
  phone.send(s.port, cleartext_frame(2, 0, kToken));
  std::uint64_t acked = 0;
  while (acked < 2) {
    auto ack = phone.recv_tagged("ACK");
    ASSERT_TRUE(ack);
    acked = ack_of(ack);
  }
  const std::size_t seen = s.p().out_lines().size();
  auto stats = s.p().wait_out_contains_from(seen, "sessions=", 7s);
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find("pad_writes=2"), std::string::npos) << *stats;  // A down, then released 20 ms after
  auto wifi = s.p().wait_out_contains_from(seen, "  wifi: gaps>50ms=", 1s);
  ASSERT_TRUE(wifi);
  const bool held = wifi->find(" merged=0 held=1 ") != std::string::npos;
  const bool merged = wifi->find(" merged=1 held=0 ") != std::string::npos;
  EXPECT_TRUE(held || merged) << *wifi;
}

TEST(DryRun, AFloodLeavesAWellBehavedPhoneServed) {
  Server s({"--no-qr"});
  ASSERT_TRUE(s.ready());
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<UdpPhone>> senders;
    for (int i = 0; i < 32; ++i) senders.push_back(std::make_unique<UdpPhone>("127.0.0." + std::to_string(10 + i % 4)));
    for (int n = 0; n < 20000 && !stop; ++n) {
      const std::size_t len = rng() % 2049;
      std::vector<std::uint8_t> junk(len);
      for (auto& byte : junk) byte = static_cast<std::uint8_t>(rng());
      if (len > 0 && rng() % 4 == 0) junk[0] = static_cast<std::uint8_t>(0xE1 + rng() % 3);
      senders[static_cast<size_t>(n) % senders.size()]->send(s.port, junk);
    }
  });
  UdpPhone phone;
  int acked = 0;
  for (std::uint64_t seq = 1; seq <= 200; ++seq) {
    phone.send(s.port, cleartext_frame(seq, 0, kToken));
    if (auto ack = phone.recv_tagged("ACK", 500ms); ack && ack_of(ack) == seq) ++acked;
  }
  stop = true;
  flood.join();
  if (loopback_aliases_work()) {
    EXPECT_GE(acked, 190);
  } else {
    // Here the flood leaves with the phone's own address (127.0.0.1), so its
    // junk shares the phone's batches and the 256-entry input queue may drop
    // some of the phone's frames, as it drops the oldest of any one address.
    EXPECT_GE(acked, 100);
  }
  phone.send(s.port, cleartext_frame(1000, 0, kToken));
  EXPECT_EQ(ack_of(phone.recv_tagged("ACK")), 1000u);
  EXPECT_FALSE(s.p().wait_exit(10ms));  // still running
}

// A key given with --key is the key: the key file is neither made nor read.
TEST(DryRun, AKeyFromTheCommandLineLeavesTheKeyFileAlone) {
  {
    Server s;  // --key 0a1b2c3d, a data folder that does not exist yet
    ASSERT_TRUE(s.ready());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(s.data_dir) / "CorvelServer"));
  }
  // A key file of another key is neither used nor rewritten.
  const std::string dir = make_temp_dir("e2e");
  const unsigned short port = free_port();
  const auto folder = std::filesystem::path(dir) / "CorvelServer";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "pairing_key.txt", std::ios::binary) << "11111111"; }
  ChildProcess p(CORVELPC_PATH, {"--dry-run", "--no-ws", "--no-qr", "--key", "0a1b2c3d", "--port", std::to_string(port)},
                 {{"LOCALAPPDATA", dir}, {"USERPROFILE", dir}, {"HOME", dir}, {"CORVEL_WLAN", ""}});
  ASSERT_TRUE(p.wait_out_contains("  replies : ", 30s));
  EXPECT_TRUE(p.wait_out_contains("  qr      : ", 1s)->ends_with(",0a1b2c3d"));
  UdpPhone phone;
  phone.send(port, cleartext_frame(1, 0, 0x11111111));  // the file's key
  EXPECT_FALSE(phone.recv(300ms));
  phone.send(port, cleartext_frame(2, 0, kToken));
  EXPECT_EQ(ack_of(phone.recv_tagged("ACK")), 2u);
  std::ifstream in(folder / "pairing_key.txt", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "11111111");
}

TEST(DryRun, ASecondDryRunOnTheSamePortFailsAtTheBind) {
  Server s;
  ASSERT_TRUE(s.ready());
  ChildProcess second(CORVELPC_PATH, {"--dry-run", "--no-ws", "--port", std::to_string(s.port)}, s.env());
  EXPECT_EQ(second.wait_exit(30s), 1);
  EXPECT_TRUE(second.wait_err_contains("bind 0.0.0.0:" + std::to_string(s.port) + " failed: ", 1s));
  EXPECT_TRUE(second.wait_err_contains("Only one process may own this port.", 1s));
  EXPECT_TRUE(second.wait_err_contains("Error: Os { code: ", 1s));
  EXPECT_TRUE(second.wait_err_contains("kind: AddrInUse", 1s));
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  const std::string data = make_temp_dir("cli");
  struct Case {
    std::vector<std::string> args;
    std::string unknown;
  } cases[] = {
      {{"--help"}, ""}, {{"-h"}, ""}, {{"--port=7777"}, "unknown argument: --port=7777"},
      {{"--port", "65536"}, ""}, {{"--key", "0X12"}, ""}, {{"--port"}, ""},
  };
  for (const auto& c : cases) {
    ChildProcess p(CORVELPC_PATH, c.args, {{"LOCALAPPDATA", data}, {"HOME", data}});
    EXPECT_EQ(p.wait_exit(30s), 2) << c.args[0];
    EXPECT_TRUE(p.wait_err_contains("USAGE:", 1s)) << c.args[0];
    if (!c.unknown.empty()) {
      EXPECT_TRUE(p.wait_err_contains(c.unknown, 1s));
    }
    EXPECT_TRUE(p.out_lines().empty());
  }
}

}  // namespace
}  // namespace corvel::test
