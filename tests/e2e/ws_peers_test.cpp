// The WebSocket bridge of the real corvelpc against real peers on the Linux
// side: a standards-conformant client library (python3-websockets), headless
// Chromium with a file:// page and with the same page served from a web
// origin, and a flood of 200 connections. With CORVEL_PEER_WINDOWS_PROGRAM set
// (the Windows build's corvelpc.exe) the same tests run against the Windows
// program under Wine.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/child_process.h"
#include "usb/ws_bridge.h"
#include "usb/ws_test_client.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

const char* kPython = "/usr/bin/python3";
const char* kChromium = "/usr/bin/chromium";
// This folder: the peer script, and data/ with the browser page.
const std::string kHere = std::filesystem::path(__FILE__).parent_path().string();
const std::string kData = kHere + "/data";

std::size_t entries_in(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// corvelpc in dry-run mode with the bridge on a free port; no adb is found
// (the search path is empty), so no adb server is started.
struct Corvel {
  unsigned short port = free_port();
  std::string home = make_temp_dir("ws-peers");
  std::unique_ptr<ChildProcess> process;

  explicit Corvel(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--dry-run", "--no-qr", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env{{"HOME", home}, {"LOCALAPPDATA", home}, {"PATH", "/nonexistent"}};
    std::string program = CORVELPC_PATH;
    if (const char* exe = std::getenv("CORVEL_PEER_WINDOWS_PROGRAM")) {
      program = "/usr/lib/wine/wine64";
      args.insert(args.begin(), exe);
      env["WINEDEBUG"] = "-all";
      env.erase("PATH");
    }
    process = std::make_unique<ChildProcess>(program, args, env);
  }
  bool ready() {
    return process->started() && process->wait_out_contains("  ws      : listening on 127.0.0.1:", 60s).has_value();
  }
  ChildProcess& p() { return *process; }
  ~Corvel() {
    process.reset();
    std::filesystem::remove_all(home);
  }
};

// Runs a program to its end; its exit code and standard output.
std::pair<int, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = 60s) {
  ChildProcess child(program, args);
  const auto code = child.wait_exit(limit);
  std::string out;
  for (const auto& line : child.out_lines()) out += line + "\n";
  for (const auto& line : child.err_lines()) out += line + "\n";
  return {code.value_or(-1), out};
}

std::string peer_script() { return kHere + "/ws_peer.py"; }

TEST(WsPeers, APythonClientIsServed) {
  Corvel c;
  ASSERT_TRUE(c.ready());
  auto [code, out] = run(kPython, {peer_script(), std::to_string(c.port), "basic"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(c.p().wait_out_contains("WS connected: usb:1").has_value());
  EXPECT_TRUE(c.p().wait_err_contains("Controller session +usb:1 (active=1)").has_value());
  EXPECT_TRUE(c.p().wait_out_contains("WS disconnected: usb:1 (active=0)").has_value());
  std::tie(code, out) = run(kPython, {peer_script(), std::to_string(c.port), "origin"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(c.p().wait_err_contains("WS refused: disallowed Origin \"http://127.0.0.1:1\"").has_value());
  // Only the refused Origin is reported; the basic client's Close is not.
  for (const auto& line : c.p().err_lines()) {
    if (line.find("WS connection ended") != std::string::npos) {
      EXPECT_EQ(line, "WS connection ended: disallowed Origin");
    }
  }
}

TEST(WsPeers, APythonClientThatResetsItsConnectionEndsSilently) {
  Corvel c;
  ASSERT_TRUE(c.ready());
  auto [code, out] = run(kPython, {peer_script(), std::to_string(c.port), "reset"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(c.p().wait_out_contains("WS disconnected: usb:1 (active=0)").has_value());
  // A reset is never reported: give a wrong line time to appear.
  EXPECT_FALSE(c.p().wait_err_contains("WS connection ended", 1s).has_value())
      << "the reset was reported: " << [&] {
           std::string all;
           for (const auto& line : c.p().err_lines()) all += line + "\n";
           return all;
         }();
}

TEST(WsPeers, NoWsStartsNeitherTheTunnelNorTheListener) {
  Corvel c({"--no-ws"});
  ASSERT_TRUE(c.process->wait_out_contains("  replies : ", 60s).has_value());
  std::this_thread::sleep_for(500ms);
  for (const auto& line : c.p().out_lines()) {
    EXPECT_FALSE(line.starts_with("  adb     :")) << line;
    EXPECT_FALSE(line.starts_with("  ws      :")) << line;
  }
  EXPECT_FALSE(TcpSocket::connect_loopback(c.port).has_value());

  // Without it the adb line (here: not found) comes before the listener's.
  Corvel with;
  ASSERT_TRUE(with.ready());
  const auto lines = with.p().out_lines();
  const auto at = [&](const std::string& prefix) {
    return std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }) - lines.begin();
  };
  EXPECT_LT(at("  adb     : not found — USB-debugging transport unavailable (Wi-Fi/tether unaffected)"),
            at("  ws      : listening on 127.0.0.1:" + std::to_string(with.port) + " (USB-debugging via adb reverse)"));
}

TEST(WsPeers, APythonClientIsKeptAliveAcrossItsSessionsRemoval) {
  Corvel c;
  ASSERT_TRUE(c.ready());
  auto [code, out] = run(kPython, {peer_script(), std::to_string(c.port), "quiet"});
  EXPECT_EQ(code, 0) << out;
}

TEST(WsPeers, ABrowserPageFromAFileIsServedAndOneFromAWebOriginIsRefused) {
  Corvel c;
  ASSERT_TRUE(c.ready());
  // A real HTTP server on another port serves the page and takes the
  // page's report (a request whose query is the outcome).
  const unsigned short http_port = free_port();
  ChildProcess http(kPython, {"-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1", "--directory",
                              kData});
  ASSERT_TRUE(http.wait_err_contains("Serving HTTP").has_value() ||
              http.wait_out_contains("Serving HTTP", 5s).has_value());
  const std::string report = "http://127.0.0.1:" + std::to_string(http_port) + "/report";
  const std::string query = "?port=" + std::to_string(c.port) + "&report=" + report;
  const std::string profile = make_temp_dir("chromium");
  auto browse = [&](const std::string& url) {
    return run(kChromium, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--user-data-dir=" + profile, url}, 60s);
  };

  auto [code, out] = browse("file://" + kData + "/ws_page.html" + query);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(http.wait_err_contains("GET /report?acks%3D3 ", 10s).has_value());
  EXPECT_TRUE(c.p().wait_err_contains("Controller session +usb:1 (active=1)").has_value());

  std::tie(code, out) = browse("http://127.0.0.1:" + std::to_string(http_port) + "/ws_page.html" + query);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(http.wait_err_contains("GET /report?error%20acks%3D0 ", 10s).has_value());
  const std::string refused = "WS refused: disallowed Origin \"http://127.0.0.1:" + std::to_string(http_port) +
                              "\" \u2014 a web page cannot claim a gamepad";
  EXPECT_TRUE(c.p().wait_err_contains(refused).has_value());
  EXPECT_TRUE(c.p().wait_err_contains("WS connection ended: disallowed Origin").has_value());
  // The web page took no connection number and reached no pad.
  for (const auto& line : c.p().out_lines()) EXPECT_EQ(line.find("usb:2"), std::string::npos);
  std::filesystem::remove_all(profile);
}

// The CPU time (user and system) of all the process's threads so far, in
// seconds, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the parenthesised name: state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return -1.0;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Connections that send nothing wait in their receive time-out and the
// rumble pusher's pause: they cost next to no CPU time, however many there are.
TEST(WsPeers, IdleConnectionsCostNextToNoCpuTime) {
  Corvel c;
  ASSERT_TRUE(c.ready());
  const pid_t pid = static_cast<pid_t>(c.p().native_id());
  std::vector<std::unique_ptr<WsTestClient>> phones;
  for (int i = 0; i < 16; ++i) {
    phones.push_back(std::make_unique<WsTestClient>(c.port));
    ASSERT_TRUE(phones.back()->handshake()) << i;
  }
  // Measured before the first keep-alive ping is due (5 s).
  std::this_thread::sleep_for(1s);
  const double before = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double used = cpu_seconds(pid) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(before, 0.0);
  // Measured here: about 0.07 s in 3 s; a receive time-out taken as
  // microseconds instead of milliseconds: about 0.3 s.
  EXPECT_LT(used, 0.05 * wall) << used << " s of CPU time in " << wall << " s with 16 idle connections";
}

TEST(WsPeers, AFloodOfConnectionsLeavesOneRealPhoneServedAndNothingBehind) {
  Corvel c;
  ASSERT_TRUE(c.ready());
  const pid_t pid = static_cast<pid_t>(c.p().native_id());
  const std::string proc = "/proc/" + std::to_string(pid);
  // The counts once the process is serving: let its start-up threads settle.
  std::this_thread::sleep_for(1s);
  const std::size_t threads_before = entries_in(proc + "/task");
  const std::size_t fds_before = entries_in(proc + "/fd");

  WsTestClient phone(c.port);
  ASSERT_TRUE(phone.handshake());
  std::uint64_t seq = 0;
  auto acked = [&] {
    if (!phone.send_frame(2, input_payload(++seq))) return false;
    // Keep-alive pings may come first after a silence.
    for (;;) {
      auto f = phone.next_non_rumble(2s);
      if (!f) return false;
      if (f->opcode != 0x89) return ack_seq(*f) == seq;
    }
  };
  ASSERT_TRUE(acked());

  std::vector<std::unique_ptr<WsTestClient>> flood;
  for (int i = 0; i < 200; ++i) {
    auto peer = std::make_unique<WsTestClient>(c.port);
    switch (i % 10) {
      case 0: peer->send_raw(std::string(300, '\xff')); break;
      case 1: peer->send_raw("GET / HTTP/1.1\n\n"); break;
      case 2:
        if (peer->handshake()) peer->send_raw(masked_frame(2, "", false, 20));
        break;
      case 3:
        if (peer->handshake()) peer->send_raw(masked_frame(2, "", true, 127));
        break;
      default: break;  // sends nothing
    }
    flood.push_back(std::move(peer));
  }
  // The bridge holds at most its bound of connections, each with at most a
  // handler and a rumble pusher; the rest were closed at once.
  EXPECT_LE(entries_in(proc + "/task"), threads_before + 2 * kWsMaxConnections + 2);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(acked()) << i;
  // Each of the flood is closed: the silent ones by the 5 s handshake
  // time-out, the others before; then all go.
  const auto closed_by = std::chrono::steady_clock::now() + 10s;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(closed_by - std::chrono::steady_clock::now());
    ASSERT_TRUE(flood[i]->closed_by_server(std::max(left, std::chrono::milliseconds(100)))) << i;
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(acked()) << i;
  flood.clear();
  phone.socket.close();

  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    std::this_thread::sleep_for(100ms);
    settled = entries_in(proc + "/task") <= threads_before && entries_in(proc + "/fd") <= fds_before;
  }
  EXPECT_TRUE(settled) << "threads " << entries_in(proc + "/task") << " (before " << threads_before << "), fds "
                       << entries_in(proc + "/fd") << " (before " << fds_before << ")";
  EXPECT_TRUE(c.p().wait_err_contains("WS connection ended: frame too large").has_value());
}

// Out of file descriptors, every accept fails at once: the listener waits
// longer while that lasts and prints a few lines a second, and it serves
// again by itself once descriptors are free.
TEST(WsPeers, AcceptFailuresForWantOfDescriptorsArePacedAndServingResumes) {
  if (std::getenv("CORVEL_PEER_WINDOWS_PROGRAM")) GTEST_SKIP() << "a descriptor limit of the Linux program";
  Corvel c;
  ASSERT_TRUE(c.ready());
  const pid_t pid = static_cast<pid_t>(c.p().native_id());
  // One phone served first: the sanitizers of the Linux test build look at
  // each new type of object once, through a pipe, which a process without
  // descriptors cannot open.
  {
    WsTestClient first(c.port);
    ASSERT_TRUE(first.handshake());
    ASSERT_TRUE(first.send_frame(2, input_payload(1)));
    ASSERT_TRUE(first.next_non_rumble(3s).has_value());
  }
  std::this_thread::sleep_for(1s);
  std::set<int> open_fds;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') open_fds.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  ASSERT_FALSE(open_fds.empty());
  // A new descriptor takes the lowest free number below the limit: leave
  // room for three (one registered connection's socket and its second
  // handle, and the one that a waiting accept holds in reserve on Linux).
  int limit = 0;
  for (int free_below = 0; free_below < 3; ++limit) free_below += open_fds.contains(limit) ? 0 : 1;
  rlimit before{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit tight{static_cast<rlim_t>(limit), before.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<WsTestClient>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<WsTestClient>(c.port));
  ASSERT_TRUE(c.p().wait_err_contains("WS accept failed: " + OsError{EMFILE}.text(), 5s).has_value());
  std::this_thread::sleep_for(2s);
  std::size_t lines = 0;
  for (const auto& line : c.p().err_lines()) lines += line.starts_with("WS accept failed: ") ? 1 : 0;
  EXPECT_LE(lines, 12u);

  // The silent peers go; their handlers, and those of the ones still
  // waiting to be accepted, free the descriptors.
  silent.clear();
  std::this_thread::sleep_for(1s);  // past the longest wait between accepts
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 100 && entries_in(fd_dir) > open_fds.size(); ++i) std::this_thread::sleep_for(50ms);
  WsTestClient phone(c.port);
  EXPECT_TRUE(phone.handshake());
  ASSERT_TRUE(phone.send_frame(2, input_payload(2)));
  auto ack = phone.next_non_rumble(3s);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack_seq(*ack), 2u);
  (void)::prlimit(pid, RLIMIT_NOFILE, &before, nullptr);
}

}  // namespace
}  // namespace corvel::test

#endif  // _WIN32
