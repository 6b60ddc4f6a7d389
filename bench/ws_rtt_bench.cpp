// Measures, on loopback, the round trip from a 20-byte input frame to its ACK
// over the WebSocket bridge of corvelpc --dry-run, for 1 and for 4 USB phones
// at 1000 frames/s each, against a bare TCP echo server (this program started
// with --echo, a process of its own, with the bridge's TCP_NODELAY) in the
// same run. Every phone holds a connection to each and sends every frame to
// both, in alternating order, so that both see the same moments; the runs
// are repeated for several rounds and the ratio of the medians is given as
// min/median/max over the rounds.
//
//   ws_rtt_bench [rounds] [seconds-per-round]      (default 5 rounds of 2 s)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/child_process.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "platform/udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvel::TcpListener;
using corvel::TcpSocket;

constexpr std::size_t kClientFrame = 2 + 4 + 20;

bool send_all(TcpSocket& s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = s.send(std::span(p, n));
    if (!r || *r == 0) return false;
    p += *r;
    n -= *r;
  }
  return true;
}

bool recv_exact(TcpSocket& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = s.recv(std::span(p, n));
    if (!r || *r == 0) return false;
    p += *r;
    n -= *r;
  }
  return true;
}

// The baseline: reads each 26-byte client frame and answers with a 13-byte
// frame carrying its sequence number, the shape of the bridge's ACK.
[[noreturn]] void echo_main() {
  auto listener = TcpListener::listen_loopback(0, 128);
  if (!listener) std::exit(1);
  std::printf("echo on %u\n", *listener->port());
  std::fflush(stdout);
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) continue;
    auto s = std::make_shared<TcpSocket>(std::move(*accepted));
    (void)s->set_nodelay(true);
    std::thread([s] {
      std::uint8_t in[kClientFrame];
      while (recv_exact(*s, in, sizeof in)) {
        std::uint8_t out[13] = {0x82, 0x0B, 'A', 'C', 'K'};
        for (int i = 0; i < 8; ++i) out[5 + i] = in[6 + i] ^ in[2 + i % 4];
        if (!send_all(*s, out, sizeof out)) break;
      }
    }).detach();
  }
}

struct Stream {
  TcpSocket socket;
  std::vector<Clock::time_point> sent_at;
  std::vector<double> rtt_us;
  std::uint64_t acked = 0;
};

bool ws_handshake(TcpSocket& s) {
  const std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_all(s, reinterpret_cast<const std::uint8_t*>(req.data()), req.size())) return false;
  std::string head;
  std::uint8_t c;
  while (!head.ends_with("\r\n\r\n")) {
    if (!recv_exact(s, &c, 1)) return false;
    head.push_back(static_cast<char>(c));
  }
  return head.starts_with("HTTP/1.1 101");
}

// Reads server frames until the stream goes quiet, matching each ACK to the
// send time of its frame; RMB and other frames are passed over.
void receive(Stream& st, std::uint64_t frames) {
  (void)st.socket.set_receive_timeout(500ms);
  std::uint8_t head[2], body[128];
  while (recv_exact(st.socket, head, 2)) {
    const std::size_t len = head[1] & 0x7F;
    if (len > 0 && !recv_exact(st.socket, body, len)) break;
    const auto now = Clock::now();
    if (len != 11 || std::memcmp(body, "ACK", 3) != 0) continue;
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq |= static_cast<std::uint64_t>(body[3 + i]) << (8 * i);
    if (seq == 0 || seq > frames) continue;
    st.rtt_us.push_back(std::chrono::duration<double, std::micro>(now - st.sent_at[seq]).count());
    ++st.acked;
    if (st.acked == frames) break;
  }
}

struct RoundResult {
  std::vector<double> echo_us, ws_us;
  std::uint64_t sent = 0, echo_acked = 0, ws_acked = 0;
};

void phone(unsigned short echo_port, unsigned short ws_port, int index, double seconds, RoundResult& out,
           std::mutex& mu) {
  Stream streams[2];
  auto e = TcpSocket::connect_loopback(echo_port);
  auto w = TcpSocket::connect_loopback(ws_port);
  if (!e || !w) return;
  streams[0].socket = std::move(*e);
  streams[1].socket = std::move(*w);
  for (auto& st : streams) (void)st.socket.set_nodelay(true);
  if (!ws_handshake(streams[1].socket)) return;
  const std::uint64_t frames = static_cast<std::uint64_t>(seconds * 1000);
  for (auto& st : streams) st.sent_at.resize(frames + 1);
  std::thread receivers[2] = {std::thread(receive, std::ref(streams[0]), frames),
                              std::thread(receive, std::ref(streams[1]), frames)};
  const auto start = Clock::now() + std::chrono::microseconds(250 * index);
  for (std::uint64_t seq = 1; seq <= frames; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (seq - 1)));
    std::uint8_t payload[20] = {};
    for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    payload[8] = static_cast<std::uint8_t>((seq / 50) & 1);
    payload[12] = payload[13] = payload[14] = payload[15] = 128;
    const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    std::uint8_t frame[kClientFrame] = {0x82, 0x80 | 20, key[0], key[1], key[2], key[3]};
    for (int i = 0; i < 20; ++i) frame[6 + i] = payload[i] ^ key[i % 4];
    // Alternating order, so neither target always goes first.
    for (int k = 0; k < 2; ++k) {
      Stream& st = streams[(seq + static_cast<std::uint64_t>(k)) % 2];
      st.sent_at[seq] = Clock::now();
      send_all(st.socket, frame, sizeof frame);
    }
  }
  for (auto& r : receivers) r.join();
  std::lock_guard lock(mu);
  out.sent += frames;
  out.echo_acked += streams[0].acked;
  out.ws_acked += streams[1].acked;
  out.echo_us.insert(out.echo_us.end(), streams[0].rtt_us.begin(), streams[0].rtt_us.end());
  out.ws_us.insert(out.ws_us.end(), streams[1].rtt_us.begin(), streams[1].rtt_us.end());
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  corvel::network_init();
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) echo_main();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;

  const unsigned short port = corvel::test::free_port();
  const std::string data = corvel::test::make_temp_dir("ws-bench");
  // An empty search path: no adb is looked for.
  corvel::test::ChildProcess server(CORVELPC_PATH, {"--dry-run", "--no-qr", "--port", std::to_string(port)},
                                    {{"LOCALAPPDATA", data}, {"HOME", data}, {"PATH", ""}});
  if (!server.started() || !server.wait_out_contains("  ws      : listening", std::chrono::seconds(30))) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const auto self = corvel::executable_path();
  if (!self) return 1;
  corvel::test::ChildProcess echo(*self, {"--echo"});
  const auto echo_line = echo.wait_out_contains("echo on ", std::chrono::seconds(10));
  if (!echo_line) {
    std::fprintf(stderr, "the echo server did not start\n");
    return 1;
  }
  const auto echo_port = static_cast<unsigned short>(std::atoi(echo_line->c_str() + 8));

  std::printf("WebSocket frame-to-ACK round trip on loopback vs a bare TCP echo, %d rounds of %.1f s, "
              "1000 frames/s per phone\n", rounds, seconds);
  for (int phones : {1, 4}) {
    std::vector<double> ratios;
    std::uint64_t sent = 0, lost_ws = 0, lost_echo = 0;
    for (int r = 0; r < rounds; ++r) {
      RoundResult res;
      std::mutex mu;
      std::vector<std::thread> threads;
      for (int p = 0; p < phones; ++p)
        threads.emplace_back(phone, echo_port, port, p, seconds, std::ref(res), std::ref(mu));
      for (auto& t : threads) t.join();
      const double e50 = percentile(res.echo_us, 0.5), w50 = percentile(res.ws_us, 0.5);
      std::printf("  %d phone%s round %d: echo p50=%.1fus p99=%.1fus  ws p50=%.1fus p99=%.1fus  ratio p50=%.2fx\n",
                  phones, phones == 1 ? " " : "s", r + 1, e50, percentile(res.echo_us, 0.99), w50,
                  percentile(res.ws_us, 0.99), e50 > 0 ? w50 / e50 : 0.0);
      if (e50 > 0) ratios.push_back(w50 / e50);
      sent += res.sent;
      lost_ws += res.sent - res.ws_acked;
      lost_echo += res.sent - res.echo_acked;
      // Let the server drop the sessions of this round (3 s of silence).
      std::this_thread::sleep_for(3500ms);
    }
    std::sort(ratios.begin(), ratios.end());
    if (ratios.empty()) {
      std::printf("%d phone(s): no result\n", phones);
      continue;
    }
    std::printf("%d phone%s: ratio of medians ws/echo min=%.2fx median=%.2fx max=%.2fx; frames=%llu lost ACKs "
                "ws=%llu echo=%llu\n",
                phones, phones == 1 ? "" : "s", ratios.front(), ratios[ratios.size() / 2], ratios.back(),
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(lost_ws),
                static_cast<unsigned long long>(lost_echo));
  }
  return 0;
}
