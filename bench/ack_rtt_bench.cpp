// Measures, on loopback, the round trip from a phone's input frame to its ACK
// for the server (corvelpc --dry-run) side by side with three baselines in
// processes of their own at the server's priorities: a bare UDP echo, a
// second identical one (the pair shows the noise floor of the run), and an
// echo that makes the server's socket choices. Phones send 1000 frames/s
// each, cleartext and vyr, one and four phones, and four vyr phones among
// 200 further vyr peers. Each configuration runs a warm-up and then several
// rounds of 4 s; each round is aligned with the server's 5 s statistics so
// that the block printed after it covers that round alone. Then two longer
// runs time every cycle of the receive loop from the inside
// (receive_stalls.h), with two cleartext and two vyr phones, alone and among
// 200 further vyr peers.
//
//   ack_rtt_bench [rounds] [stall-seconds]      (default 3 and 60; 0 rounds:
//                                                the busy-time run alone)
//
// It exits non-zero, printing no ratio for the configuration, when the server
// cannot start or stops, or when a phone misses an ACK or gets one for a
// number it never sent.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "bench_socket.h"
#include "e2e/child_process.h"
#include "echo_server.h"
#include "paired_rounds.h"
#include "platform/process.h"
#include "receive_stalls.h"
#include "round_report.h"
#include "sample_statistics.h"
#include "server/pairing_key.h"

namespace {

using namespace corvel;
using namespace corvel::bench;
using namespace std::chrono_literals;

constexpr std::uint32_t kToken = 0x5eed1234;
constexpr auto kRoundLength = 4000ms;
constexpr auto kWarmUpLength = 1000ms;
constexpr std::size_t kExtraPeers = 200;

// These values index the names below, the ports given to Bench, the outer vector of links and the
// results of a round. A new target has to take the same position in all of them.
enum TargetIndex : std::size_t { kServer = 0, kBareEcho = 1, kControlEcho = 2, kServerStyleEcho = 3, kTargets = 4 };
constexpr const char* kTargetNames[kTargets] = {"server", "bare echo", "bare echo 2", "server-style echo"};

struct Config {
  Traffic traffic;
  std::size_t phones;
  bool extra_peers;
  const char* name;
};

struct HandleFigures {
  double p50 = 0, p95 = 0, max = 0;
};

// Reads the number straight after each key; atof stops at the first character that cannot belong
// to it, so "p50=12.5 " gives 12.5. A line lacking one of the three keys yields none rather than
// figures that are partly zero.
std::optional<HandleFigures> parse_handle_line(const std::string& line) {
  HandleFigures f;
  const auto at = [&](const char* key, double& out) {
    const auto i = line.find(key);
    if (i == std::string::npos) return false;
    out = std::atof(line.c_str() + i + std::strlen(key));
    return true;
  };
  if (!at("p50=", f.p50) || !at("p95=", f.p95) || !at("max=", f.max)) return std::nullopt;
  return f;
}

class Bench {
 public:
  // Keeps a reference to the server process, which therefore has to outlive the Bench.
  Bench(test::ChildProcess& server, std::array<std::uint16_t, kTargets> ports, test::Key32 psk)
      : server_(server), ports_(ports), psk_(psk) {}

  // Runs one configuration; false after a failure (already printed).
  bool run(const Config& c, int rounds) {
    std::printf("\n%s\n", c.name);
    std::vector<std::vector<PhoneLink>> links(kTargets);
    for (std::size_t t = 0; t < kTargets; ++t) {
      for (std::size_t p = 0; p < c.phones; ++p) {
        const std::uint32_t ip = kLoopback + static_cast<std::uint32_t>(p);
        auto socket = BenchSocket::bind(ip, 0, 200ms);
        if (!socket) return fail("cannot bind a phone socket");
        PhoneLink link{std::move(*socket), ip, ports_[t], nullptr};
        if (c.traffic == Traffic::Vyr && t == kServer) {
          if (!vyr_phones_[p]) {
            link.vyr = std::make_shared<test::VyrPhone>(static_cast<std::uint8_t>(0x40 + p), psk_);
            if (!vyr_handshake(link)) return fail("a vyr handshake with the server failed");
            vyr_phones_[p] = link.vyr;
          }
          link.vyr = vyr_phones_[p];
        }
        links[t].push_back(std::move(link));
      }
    }
    std::vector<BenchSocket> extra;
    if (c.extra_peers) {
      for (std::size_t i = 0; i < kExtraPeers; ++i) {
        const std::uint32_t ip = (kLoopback & 0xFFFF0000u) | 0x0100u | static_cast<std::uint32_t>(i + 1);
        auto socket = BenchSocket::bind(ip, 0, 200ms);
        if (!socket) return fail("cannot bind an extra peer's socket");
        PhoneLink peer{std::move(*socket), ip, ports_[kServer],
                       std::make_shared<test::VyrPhone>(static_cast<std::uint8_t>(i), psk_)};
        if (!vyr_handshake(peer)) return fail("an extra peer's vyr handshake failed");
        extra.push_back(std::move(peer.socket));
      }
      std::printf("  %zu further vyr peers established\n", kExtraPeers);
    }

    // The warm-up: sessions are made, and the server prints a block after it.
    std::size_t lines = server_.out_lines().size();
    if (!check("warm-up", run_round(links, seq_, c.traffic, kToken, kWarmUpLength))) return false;

    std::vector<RatioOverRounds> ratios = {{"server ÷ bare echo", kServer, kBareEcho},
                                           {"server ÷ server-style echo", kServer, kServerStyleEcho},
                                           {"echo ÷ echo (noise floor)", kControlEcho, kBareEcho}};
    double longest_handle = 0;
    // Each round starts right after a block, so that the next one covers it.
    if (!next_handle_block(lines)) return fail("the server printed no statistics after the warm-up");
    lines = server_.out_lines().size();
    for (int r = 1; r <= rounds; ++r) {
      const auto round = run_round(links, seq_, c.traffic, kToken, kRoundLength);
      if (!check("round " + std::to_string(r), round)) return false;
      const auto block = next_handle_block(lines);
      if (!block) return fail("the server printed no statistics after the round");
      lines = server_.out_lines().size();

      const RoundPercentiles p = percentiles_of(round);
      for (RatioOverRounds& ratio : ratios) ratio.add(p);
      longest_handle = std::max(longest_handle, block->max);
      print_round_percentiles(r, p, kTargetNames);
      std::printf(" server handle time p50=%.1f p95=%.1f max=%.1f\n", block->p50, block->p95, block->max);
    }
    std::printf("  ratios over %d rounds (min / median / max):\n", rounds);
    for (const RatioOverRounds& ratio : ratios) ratio.print();
    // The server's own figure: preemption and the reply's loopback delivery
    // count in it; the busy-time runs below tell the loop's own work apart.
    std::printf("  longest handle time the server printed: %.1f µs\n", longest_handle);
    return true;
  }

 private:
  // Returns false so that a caller in run or check can report and leave in one statement.
  bool fail(const std::string& why) {
    std::printf("  FAILED: %s\n", why.c_str());
    return false;
  }

  // A wait of zero length only polls: it has a value once the process has exited.
  bool server_alive() { return !server_.wait_exit(0ms).has_value(); }

  // Lost or unknown ACKs make the round's samples incomplete.
  bool check(const std::string& what, const std::vector<TargetRound>& round) {
    if (!server_alive()) return fail("the server stopped during the " + what);
    return samples_complete(what, round, kTargetNames);
  }

  // The server's next "our handle time" line at or after line index `from`.
  std::optional<HandleFigures> next_handle_block(std::size_t from) {
    // Leaves 2 s beyond the 5 s between blocks for a late one.
    const auto deadline = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto lines = server_.out_lines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find("our handle time:") != std::string::npos) return parse_handle_line(lines[i]);
      }
      // Checked after the search, so that a block printed just before the server exited is still
      // returned.
      if (!server_alive()) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  test::ChildProcess& server_;
  std::array<std::uint16_t, kTargets> ports_;
  test::Key32 psk_;
  // One entry for each of at most four phones, handed to each round and not reset between
  // configurations, as the vyr sessions live on as well. A Config with more phones needs both
  // vectors enlarged.
  std::vector<std::uint64_t> seq_ = std::vector<std::uint64_t>(4, 1);
  std::vector<std::shared_ptr<test::VyrPhone>> vyr_phones_ = std::vector<std::shared_ptr<test::VyrPhone>>(4);
};

std::optional<std::uint16_t> port_after(test::ChildProcess& child, const std::string& announcement) {
  const auto line = child.wait_out_contains(announcement, 30s);
  if (!line) return std::nullopt;
  return static_cast<std::uint16_t>(std::atoi(line->c_str() + line->find(announcement) + announcement.size()));
}

std::optional<std::uint16_t> echo_port(test::ChildProcess& echo) { return port_after(echo, "echo on "); }

// Phones at 1000 frames/s for `seconds` against a receive loop that times
// its own cycles: two cleartext and two vyr phones, with extra_peers among
// 200 further vyr peers (one vyr phone alone where the loopback aliases do
// not work). False after a failure (already printed).
bool run_stall_measurement(const std::string& self, int seconds, const std::string& key, const test::Key32& psk,
                           bool aliases_work, bool extra_peers) {
  if (extra_peers && !aliases_work) return true;  // the run without them has said why
  std::printf("\nreceive-thread busy time over %d s (%s)\n", seconds,
              !aliases_work ? "1 vyr phone; the loopback aliases do not work here"
              : extra_peers ? "2 cleartext and 2 vyr phones among 200 further vyr peers"
                            : "2 cleartext and 2 vyr phones");
  const auto fail = [](const std::string& why) {
    std::printf("  FAILED: %s\n", why.c_str());
    return false;
  };
  // The loop runs a little longer than the phones send, so that it times
  // every frame of theirs.
  test::ChildProcess stall(self, {"--stall-server", std::to_string(seconds + 8), key});
  const auto port = port_after(stall, "stall server on ");
  if (!port) return fail("the stall server did not start");

  const auto link_at = [&](std::uint32_t ip, bool vyr) -> std::optional<PhoneLink> {
    auto socket = BenchSocket::bind(ip, 0, 200ms);
    if (!socket) return std::nullopt;
    PhoneLink link{std::move(*socket), ip, *port, nullptr};
    if (vyr) {
      link.vyr = std::make_shared<test::VyrPhone>(static_cast<std::uint8_t>(ip & 0xFF), psk);
      if (!vyr_handshake(link)) return std::nullopt;
    }
    return link;
  };
  std::vector<std::vector<PhoneLink>> clear_links(1), vyr_links(1);
  std::vector<BenchSocket> extra;
  if (aliases_work) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      auto link = link_at(kLoopback + i, false);
      if (!link) return fail("cannot bind a phone socket");
      clear_links[0].push_back(std::move(*link));
    }
    for (std::uint32_t i = 2; i < 4; ++i) {
      auto link = link_at(kLoopback + i, true);
      if (!link) return fail("a vyr handshake failed");
      vyr_links[0].push_back(std::move(*link));
    }
    for (std::uint32_t i = 1; extra_peers && i <= kExtraPeers; ++i) {
      auto link = link_at((kLoopback & 0xFFFF0000u) | 0x0100u | i, true);
      if (!link) return fail("an extra peer's vyr handshake failed");
      extra.push_back(std::move(link->socket));
    }
  } else {
    auto link = link_at(kLoopback, true);
    if (!link) return fail("a vyr handshake failed");
    vyr_links[0].push_back(std::move(*link));
  }

  const auto length = std::chrono::milliseconds(1000LL * seconds);
  std::vector<std::uint64_t> clear_seq(2, 1), vyr_seq(2, 1);
  std::vector<TargetRound> clear_round;
  std::thread clear_phones;
  if (!clear_links[0].empty()) {
    clear_phones = std::thread([&] { clear_round = run_round(clear_links, clear_seq, Traffic::Cleartext, kToken, length); });
  }
  std::vector<TargetRound> vyr_round = run_round(vyr_links, vyr_seq, Traffic::Vyr, kToken, length);
  if (clear_phones.joinable()) clear_phones.join();

  bool ok = true;
  for (const std::vector<TargetRound>* round : {&clear_round, &vyr_round}) {
    for (const TargetRound& r : *round) {
      if (r.lost != 0 || r.unknown_acks != 0) {
        std::printf("  FAILED: %llu of %llu frames without an ACK, %llu ACKs for numbers never sent\n",
                    static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.sent),
                    static_cast<unsigned long long>(r.unknown_acks));
        ok = false;
      }
    }
  }
  const auto exit = stall.wait_exit(30s);
  if (!exit || *exit != 0) return fail("the stall server did not finish");
  // The process may end before its last lines have been read from the pipe
  // (Windows: the reader polls it).
  (void)stall.wait_out_contains("stalls: whole cycle after its receive", 10s);
  std::size_t reported = 0;
  for (const std::string& line : stall.out_lines()) {
    if (!line.starts_with("stalls: ")) continue;
    std::printf("  %s\n", line.c_str() + 8);
    ++reported;
  }
  if (reported == 0) return fail("the stall server reported nothing");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  start_networking();
  if (argc > 3 && std::strcmp(argv[1], "--stall-server") == 0) {
    run_stall_server(std::chrono::seconds(std::atoi(argv[2])), argv[3]);
  }
  if (argc > 2 && std::strcmp(argv[1], "--echo") == 0) {
    if (std::strcmp(argv[2], "server-style") == 0) run_server_style_echo();
    run_bare_echo();
  }
  const int rounds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 3;
  const int stall_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;

  std::printf("heap allocations per accepted frame (queue and dispatch, in this process):");
  for (const auto& [traffic, name] : {std::pair{Traffic::Cleartext, "cleartext"}, std::pair{Traffic::Vyr, "vyr"}}) {
    const auto n = allocations_per_accepted_frame(traffic, kToken);
    if (!n) {
      std::printf("\n%s: %s\n", name, n.error().c_str());
      return 1;
    }
    std::printf(" %s %.2f", name, *n);
  }
  std::printf("\n");

  const std::uint16_t port = test::free_port();
  const std::string data = test::make_temp_dir("bench");
  const std::string key = key_text_of(kToken);
  test::ChildProcess server(CORVELPC_PATH,
                            {"--dry-run", "--no-qr", "--no-ws", "--port", std::to_string(port), "--key", key},
                            {{"LOCALAPPDATA", data}, {"HOME", data}});
  if (!server.started() || !server.wait_out_contains("  replies : ", 30s)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const auto self = executable_path();
  if (!self) {
    std::fprintf(stderr, "cannot find this program's path\n");
    return 1;
  }
  test::ChildProcess bare(*self, {"--echo", "bare"});
  test::ChildProcess control(*self, {"--echo", "bare"});
  test::ChildProcess style(*self, {"--echo", "server-style"});
  const auto bare_port = echo_port(bare), control_port = echo_port(control), style_port = echo_port(style);
  if (!bare_port || !control_port || !style_port) {
    std::fprintf(stderr, "an echo server did not start\n");
    return 1;
  }

  std::array<std::uint8_t, 32> psk_bytes = derive_psk(key);
  test::Key32 psk{};
  std::copy(psk_bytes.begin(), psk_bytes.end(), psk.begin());

  std::printf("ACK round trip on loopback: %d rounds of 4 s per configuration, 1000 frames/s per phone,\n"
              "phones 250 µs apart. The server's handle time includes sending the reply (sendmsg and\n"
              "its loopback delivery).\n",
              rounds);
  std::vector<std::uint32_t> aliases;
  for (std::uint32_t i = 0; i < 4; ++i) aliases.push_back(kLoopback + i);
  for (std::uint32_t i = 1; i <= kExtraPeers; ++i) aliases.push_back((kLoopback & 0xFFFF0000u) | 0x0100u | i);
  const bool aliases_work = loopback_aliases_work(aliases);

  Bench bench(server, {port, *bare_port, *control_port, *style_port}, psk);
  const Config configs[] = {
      {Traffic::Cleartext, 1, false, "cleartext, 1 phone"},
      {Traffic::Cleartext, 4, false, "cleartext, 4 phones"},
      {Traffic::Vyr, 1, false, "vyr, 1 phone"},
      {Traffic::Vyr, 4, false, "vyr, 4 phones"},
      {Traffic::Vyr, 4, true, "vyr, 4 phones among 200 further vyr peers"},
  };
  bool ok = true;
  for (const Config& c : configs) {
    if (rounds == 0) break;  // the busy-time run alone
    if ((c.phones > 1 || c.extra_peers) && !aliases_work) {
      std::printf("\n%s\n  refused: datagrams from the loopback aliases all arrive from one address here, so the "
                  "phones would share one session\n",
                  c.name);
      continue;
    }
    ok = bench.run(c, rounds) && ok;
  }
  for (const bool extra_peers : {false, true}) {
    ok = run_stall_measurement(*self, stall_seconds, key, psk, aliases_work, extra_peers) && ok;
  }
  return ok ? 0 : 1;
}
