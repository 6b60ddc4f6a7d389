// Measures, on loopback, the round trip from a 20-byte input frame to its ACK
// over the WebSocket bridge of the server (corvelpc --dry-run) side by side
// with two baselines in processes of their own at the server's priorities: a
// bare TCP echo with the bridge's TCP_NODELAY, and a second identical one
// (the pair shows the noise floor of the run). One and four USB phones send
// 1000 frames/s each on the side-by-side schedule; every phone holds one
// connection to each target for the whole configuration, so that its session
// and pad slot on the server last across the rounds. Each configuration runs
// a warm-up of 1 s and then several rounds.
//
//   ws_rtt_bench [rounds] [seconds-per-round]      (default 3 rounds of 2 s)
//
// It exits non-zero, printing no ratio for the configuration, when the server
// or an echo cannot start or stops, or when a phone misses an ACK or gets one
// for a number it never sent.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket.h"
#include "e2e/child_process.h"
#include "echo_server.h"
#include "phone_frame.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "round_report.h"
#include "sample_statistics.h"
#include "sent_frames.h"
#include "side_by_side_schedule.h"
#include "tcp_io.h"

namespace {

using namespace corvel;
using namespace corvel::bench;
using namespace std::chrono_literals;

constexpr std::uint32_t kToken = 0x5eed1234;
constexpr auto kWarmUpLength = 1000ms;
constexpr auto kDrainAfterSending = 300ms;
constexpr auto kReceivePoll = 100ms;
constexpr auto kHandshakeTimeout = 5000ms;
constexpr auto kSessionsDroppedWithin = 5000ms;
constexpr std::size_t kClientFrameSize = 6 + kInputFrameSize;
constexpr std::array<std::uint8_t, 4> kMask{0x12, 0x34, 0x56, 0x78};

enum TargetIndex : std::size_t { kServer = 0, kBareEcho = 1, kControlEcho = 2, kTargets = 3 };
constexpr const char* kTargetNames[kTargets] = {"server", "bare echo", "bare echo 2"};

struct Config {
  std::size_t phones;
  const char* name;
};

// The masked binary frame a USB phone sends for one input frame.
std::array<std::uint8_t, kClientFrameSize> client_frame(std::uint64_t seq) {
  const auto payload = phone_frame(seq, kToken);
  std::array<std::uint8_t, kClientFrameSize> frame{0x82, 0x80 | kInputFrameSize, kMask[0], kMask[1], kMask[2],
                                                   kMask[3]};
  for (std::size_t i = 0; i < kInputFrameSize; ++i) frame[6 + i] = payload[i] ^ kMask[i % 4];
  return frame;
}

// The RFC 6455 sample key and the accept value the handshake must answer.
bool ws_handshake(TcpSocket& s) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_all(s, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) return false;
  std::string head;
  std::array<std::uint8_t, 1> c{};
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 4096 || !recv_all(s, c)) return false;
    head.push_back(static_cast<char>(c[0]));
  }
  return head.starts_with("HTTP/1.1 101") && head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
}

// One phone's connection to one target, held for a whole configuration.
struct WsLink {
  TcpSocket socket;
  std::vector<std::uint8_t> pending;  // the start of a frame not yet complete
  bool ended = false;                 // the target closed or broke the stream
};

// The receiving thread of one link: splits the target's frames out of the
// stream and matches every ACK frame; other frames (rumble, keep-alive) are
// passed over.
void receive(WsLink& link, SentFrames& sent, const std::atomic<bool>& stop) {
  std::array<std::uint8_t, 512> buf{};
  while (!link.ended && !stop.load(std::memory_order_relaxed)) {
    const auto n = link.socket.recv(buf);
    const std::int64_t at = steady_now_ns();
    if (!n) {
      if (socket_error_kind(n.error()) != SocketErrorKind::TimedOut) link.ended = true;
      continue;
    }
    if (*n == 0) {
      link.ended = true;
      continue;
    }
    link.pending.insert(link.pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    std::size_t at_frame = 0;
    while (link.pending.size() - at_frame >= 2) {
      const std::uint8_t* f = link.pending.data() + at_frame;
      const std::size_t length = f[1];
      if (length > 125) {  // the server's frames have a one-byte length and no mask
        link.ended = true;
        break;
      }
      if (link.pending.size() - at_frame < 2 + length) break;
      if (f[0] == 0x82 && length == kAckSize && std::memcmp(f + 2, "ACK", 3) == 0) {
        std::uint64_t seq = 0;
        for (int i = 0; i < 8; ++i) seq |= static_cast<std::uint64_t>(f[5 + i]) << (8 * i);
        sent.match_ack(seq, at);
      }
      at_frame += 2 + length;
    }
    link.pending.erase(link.pending.begin(), link.pending.begin() + static_cast<std::ptrdiff_t>(at_frame));
  }
}

// One round: links[target][phone]; seq, the next sequence number of each
// phone, is advanced by the round (a connection's session never sees a
// number go back). The bridge answers every frame with an ACK of its own, so
// a frame counts as lost when no ACK names it.
std::vector<TargetRound> run_round(std::vector<std::vector<WsLink>>& links, std::vector<std::uint64_t>& seq,
                                   std::chrono::milliseconds length) {
  const std::size_t targets = links.size();
  const std::size_t phones = targets == 0 ? 0 : links[0].size();
  const auto count = static_cast<std::size_t>(length.count());  // one frame per millisecond

  std::vector<std::vector<std::array<std::uint8_t, kClientFrameSize>>> frames(phones);
  for (std::size_t p = 0; p < phones; ++p) {
    for (std::size_t k = 0; k < count; ++k) frames[p].push_back(client_frame(seq[p] + k));
  }
  std::vector<std::vector<SentFrames>> sent(targets);
  for (std::size_t t = 0; t < targets; ++t) {
    for (std::size_t p = 0; p < phones; ++p) sent[t].emplace_back(seq[p], count);
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (std::size_t t = 0; t < targets; ++t) {
    for (std::size_t p = 0; p < phones; ++p) {
      receivers.emplace_back(receive, std::ref(links[t][p]), std::ref(sent[t][p]), std::cref(stop));
    }
  }
  send_side_by_side(targets, phones, count, [&](std::size_t t, std::size_t p, std::size_t k) {
    sent[t][p].stamp(k);
    (void)send_all(links[t][p].socket, frames[p][k]);
  });
  std::this_thread::sleep_for(kDrainAfterSending);
  stop = true;
  for (auto& r : receivers) r.join();

  std::vector<TargetRound> out;
  for (std::size_t t = 0; t < targets; ++t) out.push_back(target_round_of(sent[t], AckAccount::OwnAck));
  for (std::size_t p = 0; p < phones; ++p) seq[p] += count;
  return out;
}

class Bench {
 public:
  Bench(test::ChildProcess& server, std::array<test::ChildProcess*, kTargets> processes,
        std::array<std::uint16_t, kTargets> ports)
      : server_(server), processes_(processes), ports_(ports) {}

  // Runs one configuration; false after a failure (already printed).
  bool run(const Config& c, int rounds, std::chrono::milliseconds round_length) {
    std::printf("\n%s\n", c.name);
    std::vector<std::vector<WsLink>> links(kTargets);
    const bool ok = connect(c, links) && measure(links, c.phones, rounds, round_length);
    // Closing ends the server's sessions at once and frees their pad slots
    // for the next configuration.
    links.clear();
    if (!sessions_dropped(server_links_)) return ok && fail("the server did not drop the sessions of the configuration");
    return ok;
  }

 private:
  bool fail(const std::string& why) {
    std::printf("  FAILED: %s\n", why.c_str());
    return false;
  }

  bool connect(const Config& c, std::vector<std::vector<WsLink>>& links) {
    for (std::size_t t = 0; t < kTargets; ++t) {
      for (std::size_t p = 0; p < c.phones; ++p) {
        auto socket = TcpSocket::connect_loopback(ports_[t]);
        if (!socket) return fail(std::string("cannot connect to the ") + kTargetNames[t]);
        (void)socket->set_nodelay(true);
        (void)socket->set_send_timeout(kHandshakeTimeout);
        (void)socket->set_receive_timeout(kHandshakeTimeout);
        if (t == kServer) {
          if (!ws_handshake(*socket)) return fail("a WebSocket handshake with the server failed");
          ++server_links_;
        }
        (void)socket->set_receive_timeout(kReceivePoll);
        links[t].push_back(WsLink{std::move(*socket), {}, false});
      }
    }
    return true;
  }

  bool measure(std::vector<std::vector<WsLink>>& links, std::size_t phones, int rounds,
               std::chrono::milliseconds round_length) {
    std::vector<std::uint64_t> seq(phones, 1);
    if (!check("the warm-up", links, run_round(links, seq, kWarmUpLength))) return false;

    std::vector<RatioOverRounds> ratios = {{"server ÷ bare echo", kServer, kBareEcho},
                                           {"echo ÷ echo (noise floor)", kControlEcho, kBareEcho}};
    for (int r = 1; r <= rounds; ++r) {
      const auto round = run_round(links, seq, round_length);
      if (!check("round " + std::to_string(r), links, round)) return false;
      const RoundPercentiles p = percentiles_of(round);
      for (RatioOverRounds& ratio : ratios) ratio.add(p);
      print_round_percentiles(r, p, kTargetNames);
      std::printf("\n");
    }
    std::printf("  ratios over %d rounds (min / median / max):\n", rounds);
    for (const RatioOverRounds& ratio : ratios) ratio.print();
    return true;
  }

  // A stopped target or a broken connection, lost or unknown ACKs: the
  // round's samples are incomplete.
  bool check(const std::string& what, const std::vector<std::vector<WsLink>>& links,
             const std::vector<TargetRound>& round) {
    for (std::size_t t = 0; t < kTargets; ++t) {
      if (processes_[t]->wait_exit(0ms)) return fail(std::string("the ") + kTargetNames[t] + " stopped during " + what);
      for (const WsLink& link : links[t]) {
        if (link.ended) return fail(std::string("the ") + kTargetNames[t] + " closed a connection during " + what);
      }
    }
    return samples_complete(what, round, kTargetNames);
  }

  // Whether the server has printed "WS disconnected" for as many connections
  // as this program has closed, within a few seconds.
  bool sessions_dropped(std::size_t closed) {
    const auto deadline = std::chrono::steady_clock::now() + kSessionsDroppedWithin;
    for (;;) {
      std::size_t seen = 0;
      for (const auto& line : server_.out_lines()) seen += line.find("WS disconnected: ") != std::string::npos;
      if (seen >= closed) return true;
      if (std::chrono::steady_clock::now() >= deadline || server_.wait_exit(0ms)) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  test::ChildProcess& server_;
  std::array<test::ChildProcess*, kTargets> processes_;
  std::array<std::uint16_t, kTargets> ports_;
  std::size_t server_links_ = 0;  // server connections made so far, over all configurations
};

std::optional<std::uint16_t> echo_port(test::ChildProcess& echo) {
  const auto line = echo.wait_out_contains("echo on ", 10s);
  if (!line) return std::nullopt;
  return static_cast<std::uint16_t>(std::atoi(line->c_str() + 8));
}

// A whole number of at least 1.
std::optional<long> parse_rounds(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1) return std::nullopt;
  return v;
}

// From 0.1 s to an hour.
std::optional<double> parse_seconds(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0.1) || v > 3600) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  start_networking();
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) run_bare_tcp_echo();
  const auto rounds = argc > 1 ? parse_rounds(argv[1]) : std::optional<long>(3);
  const auto seconds = argc > 2 ? parse_seconds(argv[2]) : std::optional<double>(2.0);
  if (!rounds || !seconds || argc > 3) {
    std::fprintf(stderr, "usage: ws_rtt_bench [rounds (1 or more)] [seconds-per-round (0.1 to 3600)]\n");
    return 2;
  }
  const auto round_length = std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));

  const std::uint16_t port = test::free_port();
  const std::string data = test::make_temp_dir("ws-bench");
  // An empty search path: no adb is looked for.
  test::ChildProcess server(CORVELPC_PATH, {"--dry-run", "--no-qr", "--port", std::to_string(port)},
                            {{"LOCALAPPDATA", data}, {"HOME", data}, {"PATH", ""}});
  if (!server.started() || !server.wait_out_contains("  ws      : listening", 30s)) {
    std::printf("FAILED: the server did not start\n");
    return 1;
  }
  const auto self = executable_path();
  if (!self) {
    std::printf("FAILED: cannot find this program's path\n");
    return 1;
  }
  test::ChildProcess bare(*self, {"--echo"});
  test::ChildProcess control(*self, {"--echo"});
  const auto bare_port = echo_port(bare), control_port = echo_port(control);
  if (!bare_port || !control_port) {
    std::printf("FAILED: an echo server did not start\n");
    return 1;
  }

  std::printf("WebSocket frame-to-ACK round trip on loopback: %ld rounds of %.1f s per configuration after a 1 s\n"
              "warm-up, 1000 frames/s per phone, phones 250 µs apart, the server side by side with two bare TCP\n"
              "echoes.\n",
              *rounds, *seconds);
  Bench bench(server, {&server, &bare, &control}, {port, *bare_port, *control_port});
  const Config configs[] = {{1, "1 USB phone"}, {4, "4 USB phones"}};
  bool ok = true;
  for (const Config& c : configs) ok = bench.run(c, static_cast<int>(*rounds), round_length) && ok;
  return ok ? 0 : 1;
}
