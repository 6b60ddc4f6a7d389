// Measures, on loopback, the round trip from a cleartext input frame to its
// ACK for 1 and for 4 phones at 1000 frames/s each, against a minimal UDP
// echo server built into this program as the baseline, and reads the
// server's own handle time from its statistics block. The echo server runs
// as a process of its own (this program started with --echo), like the
// server, so that both pay the same cost of waking another process.
//
//   ack_rtt_bench [seconds-per-run]      (default 5)

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using sock_t = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using sock_t = int;
#endif

#include "e2e/child_process.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kToken = 0x5eed1234;

void close_sock(sock_t s) {
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
}

sock_t udp_socket_bound(std::uint32_t ip, unsigned short port) {
  sock_t s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
#ifdef _WIN32
  DWORD tv = 200;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  return s;
}

unsigned short port_of(sock_t s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The baseline: answers every datagram with an 11-byte reply carrying its
// first 8 bytes, the shape of an ACK.
struct EchoServer {
  sock_t sock;
  std::atomic<bool> stop{false};
  std::thread thread;
  EchoServer() : sock(udp_socket_bound(0x7F000001u, 0)) {
    thread = std::thread([this] {
      char buf[2048];
      while (!stop) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const auto n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 8) continue;
        char reply[11] = {'A', 'C', 'K'};
        std::memcpy(reply + 3, buf, 8);
        sendto(sock, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~EchoServer() {
    stop = true;
    thread.join();
    close_sock(sock);
  }
};

struct RunResult {
  std::vector<double> rtt_us;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;  // frames covered by an ACK
};

// One phone: sends frames at 1000/s to the target for the given time and
// matches each ACK to its frame's send time.
void run_phone(unsigned short target_port, int phone, double seconds, RunResult& out, std::mutex& mu) {
  // Each phone has an address of its own, as phones on a network do.
  sock_t s = udp_socket_bound(0x7F000001u + static_cast<std::uint32_t>(phone), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(target_port);
  const std::uint64_t frames = static_cast<std::uint64_t>(seconds * 1000);
  std::vector<Clock::time_point> sent_at(frames + 1);
  std::vector<double> rtts;
  rtts.reserve(frames);
  std::atomic<bool> sending_done{false};
  // The highest sequence number acknowledged so far: an ACK covers every
  // frame up to it (frames that arrive together are answered once).
  std::uint64_t highest_acked = 0;
  std::thread receiver([&] {
    char buf[64];
    auto last_useful = Clock::now();
    while (!sending_done || Clock::now() - last_useful < std::chrono::milliseconds(300)) {
      const auto n = recv(s, buf, sizeof buf, 0);
      const auto now = Clock::now();
      if (n != 11 || std::memcmp(buf, "ACK", 3) != 0) continue;
      std::uint64_t seq = 0;
      for (int i = 0; i < 8; ++i) seq |= static_cast<std::uint64_t>(static_cast<unsigned char>(buf[3 + i])) << (8 * i);
      if (seq == 0 || seq > frames) continue;
      rtts.push_back(std::chrono::duration<double, std::micro>(now - sent_at[seq]).count());
      highest_acked = std::max(highest_acked, seq);
      last_useful = now;
    }
  });
  const auto start = Clock::now() + std::chrono::milliseconds(phone * 250 / 4);
  for (std::uint64_t seq = 1; seq <= frames; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (seq - 1)));
    unsigned char frame[20] = {};
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<unsigned char>(seq >> (8 * i));
    frame[8] = static_cast<unsigned char>((seq / 50) & 1);  // button A changes every 50 frames
    frame[12] = frame[13] = frame[14] = frame[15] = 128;
    for (int i = 0; i < 4; ++i) frame[16 + i] = static_cast<unsigned char>(kToken >> (8 * i));
    sent_at[seq] = Clock::now();
    sendto(s, reinterpret_cast<const char*>(frame), sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  sending_done = true;
  receiver.join();
  close_sock(s);
  std::lock_guard lock(mu);
  out.sent += frames;
  out.acked += highest_acked;  // frames after the last ACK count as lost
  out.rtt_us.insert(out.rtt_us.end(), rtts.begin(), rtts.end());
}

RunResult run(unsigned short port, int phones, double seconds) {
  RunResult r;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int p = 0; p < phones; ++p) threads.emplace_back(run_phone, port, p, seconds, std::ref(r), std::ref(mu));
  for (auto& t : threads) t.join();
  return r;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

void report(const char* what, const RunResult& r) {
  std::printf("  %-28s frames=%llu acked=%llu lost=%llu  p50=%.1fus p99=%.1fus\n", what,
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.acked),
              static_cast<unsigned long long>(r.sent - r.acked), percentile(r.rtt_us, 0.5),
              percentile(r.rtt_us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  WSADATA d;
  WSAStartup(MAKEWORD(2, 2), &d);
#endif
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) {
    EchoServer echo;
    std::printf("echo on %u\n", port_of(echo.sock));
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const unsigned short port = corvel::test::free_port();
  const std::string data = corvel::test::make_temp_dir("bench");
  char key[16];
  std::snprintf(key, sizeof key, "%08x", kToken);
  corvel::test::ChildProcess server(CORVELPC_PATH, {"--dry-run", "--no-qr", "--no-ws", "--port", std::to_string(port), "--key", key},
                                    {{"LOCALAPPDATA", data}, {"HOME", data}});
  if (!server.started() || !server.wait_out_contains("  replies : ", std::chrono::seconds(30))) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  const auto self = corvel::executable_path();
  if (!self) {
    std::fprintf(stderr, "cannot find this program's path\n");
    return 1;
  }
  corvel::test::ChildProcess echo(*self, {"--echo"});
  const auto echo_line = echo.wait_out_contains("echo on ", std::chrono::seconds(10));
  if (!echo_line) {
    std::fprintf(stderr, "the echo server did not start\n");
    return 1;
  }
  const auto echo_port = static_cast<unsigned short>(std::atoi(echo_line->c_str() + 8));
  std::printf("ACK round trip on loopback, %.0f s per run, 1000 frames/s per phone\n", seconds);
  for (int phones : {1, 4}) {
    const RunResult base = run(echo_port, phones, seconds);
    const RunResult srv = run(port, phones, seconds);
    std::printf("%d phone%s:\n", phones, phones == 1 ? "" : "s");
    report("echo baseline", base);
    report("corvelpc --dry-run", srv);
    const double b50 = percentile(base.rtt_us, 0.5), s50 = percentile(srv.rtt_us, 0.5);
    const double b99 = percentile(base.rtt_us, 0.99), s99 = percentile(srv.rtt_us, 0.99);
    std::printf("  ratio to baseline           p50=%.2fx p99=%.2fx\n", b50 > 0 ? s50 / b50 : 0.0, b99 > 0 ? s99 / b99 : 0.0);
  }
  // The statistics block is printed every 5 s; wait for one that covers the runs.
  if (auto line = server.wait_out_contains("our handle time:", std::chrono::seconds(7))) {
    std::printf("server statistics: %s\n", line->c_str());
  }
  return 0;
}
