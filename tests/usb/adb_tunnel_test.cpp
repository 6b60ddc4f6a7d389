// The adb tunnel: the device listing rules, where adb is looked for, and the
// tunnel passes run against a program that stands in for adb (real child
// processes on both targets) and, on Linux, against Debian's adb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/console.h"
#include "platform/files.h"
#include "support/scoped_env.h"
#include "usb/adb_tunnel.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> devices_of(const std::string& listing) {
  std::vector<std::string> out;
  AdbDeviceCursor cursor(listing);
  while (auto s = next_adb_device(cursor)) out.push_back(*s);
  return out;
}

TEST(NextAdbDevice, YieldsTheSerialsOfReadyDevicesAfterTheHeading) {
  struct Case {
    std::string listing;
    std::vector<std::string> serials;
  };
  const Case cases[] = {
      {"List of devices attached\nR58M1234\tdevice\nemulator-5554\toffline\nZX1\tunauthorized\n\n", {"R58M1234"}},
      {"List of devices attached\r\nA1\tdevice\r\nB2  device product:x model:y\r\n", {"A1", "B2"}},
      // The first line is always the heading, even when it names a device.
      {"R58M1234\tdevice\nC3\tdevice\n", {"C3"}},
      {"heading\nD4\tDevice\n E5 \t device \nF6\n\tdevice\n", {"E5"}},
      {"heading\n\u00a0G7\u2003device\u3000\n", {"G7"}},
      {"", {}},
      {"List of devices attached", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(devices_of(c.listing), c.serials) << c.listing;
}

// Services whose file system, executable path and environment a test sets;
// child processes are real, the sleep is recorded.
struct FakeSystem {
  std::optional<std::string> exe;
  std::set<std::string> existing;
  std::optional<std::string> local_app_data;
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  std::vector<std::chrono::seconds> sleeps;
  std::function<std::expected<ChildOutput, OsError>(const std::string&, const std::vector<std::string>&)> child =
      [](const std::string& p, const std::vector<std::string>& a) { return run_child(p, a); };

  AdbServices services() {
    return AdbServices{
        [this](const std::string& p, const std::vector<std::string>& a) {
          runs.emplace_back(p, a);
          return child(p, a);
        },
        [this](const std::string& p) { return existing.contains(p); },
        [this] { return exe; },
        [this](std::string_view name) { return name == "LOCALAPPDATA" ? local_app_data : std::nullopt; },
        [this](std::chrono::seconds s) { sleeps.push_back(s); },
    };
  }
};

struct Captured {
  ConsoleCapture capture;
  Captured() { install_console_capture(&capture); }
  ~Captured() { install_console_capture(nullptr); }
  std::string out() { return capture.take_out(); }
};

TEST(FindAdb, LooksBesideTheExecutableFirstThenInLocalAppData) {
  FakeSystem sys;
  sys.exe = join_path(join_path("base", "bin"), "corvelpc");
  sys.local_app_data = "lad";
  const std::string folder = join_path("base", "bin");
  const std::vector<std::string> expected{
      join_path(folder, kAdbProgramName),
      join_path(join_path(folder, "platform-tools"), kAdbProgramName),
      join_path(join_path(join_path(folder, ".."), "platform-tools"), kAdbProgramName),
      join_path(join_path(join_path("lad", "CorvelServer"), "adb"), kAdbProgramName),
  };
  EXPECT_EQ(adb_candidates(sys.services()), expected);

  Captured cap;
  sys.existing = {expected[3], expected[0]};
  auto found = find_adb(7777, sys.services());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->adb, expected[0]);
  EXPECT_EQ(cap.out(), "  adb     : " + expected[0] + " (reverse tcp:7777 kept alive)\n");
  sys.existing = {expected[2]};
  EXPECT_EQ(find_adb(7777, sys.services())->adb, expected[2]);
  EXPECT_TRUE(sys.runs.empty());

  // Without an executable path only LOCALAPPDATA is left.
  sys.exe.reset();
  EXPECT_EQ(adb_candidates(sys.services()), std::vector<std::string>{expected[3]});
}

TEST(FindAdb, FallsBackToTheSearchPathWhenAdbVersionRuns) {
  Captured cap;
  FakeSystem sys;
  sys.child = [](const std::string&, const std::vector<std::string>&) -> std::expected<ChildOutput, OsError> {
    return ChildOutput{0, "Android Debug Bridge version 1.0.41\n", ""};
  };
  auto found = find_adb(7000, sys.services());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->adb, "adb");
  ASSERT_EQ(sys.runs.size(), 1u);
  EXPECT_EQ(sys.runs[0].first, "adb");
  EXPECT_EQ(sys.runs[0].second, std::vector<std::string>{"version"});
  EXPECT_EQ(cap.out(), "  adb     : adb (reverse tcp:7000 kept alive)\n");

  for (int failing : {0, 1}) {
    sys.child = [failing](const std::string&, const std::vector<std::string>&) -> std::expected<ChildOutput, OsError> {
      if (failing == 0) return std::unexpected(OsError{2});
      return ChildOutput{1, "", ""};
    };
    EXPECT_FALSE(find_adb(7000, sys.services()).has_value());
    EXPECT_EQ(cap.out(), "  adb     : not found \u2014 USB-debugging transport unavailable (Wi-Fi/tether unaffected)\n");
  }
}

// The stand-in's folder: its listing and its log of invocations.
struct StandIn {
  std::string dir = (std::filesystem::temp_directory_path() /
                     ("corvel-adb-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                        .string();
  ScopedEnv env{"CORVEL_ADB_STANDIN_DIR", dir};
  StandIn() { std::filesystem::create_directories(dir); }
  ~StandIn() { std::filesystem::remove_all(dir); }
  void list(const std::string& listing) { std::ofstream(dir + "/devices.txt", std::ios::binary) << listing; }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    {
      std::ifstream in(dir + "/calls.log");
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    std::filesystem::remove(dir + "/calls.log");
    return out;
  }
};

TEST(AdbTunnel, RenewsEveryReadyDeviceAndPrintsChangesWithBackOff) {
  Captured cap;
  StandIn adb;
  FakeSystem sys;
  const AdbServices services = sys.services();
  const AdbTunnel tunnel{ADB_STANDIN_PATH, 7777};
  AdbTunnelState state;

  // No device: nothing printed on the first pass; 10, 20, 30, 30 s.
  adb.list("List of devices attached\n\n");
  for (int s : {10, 20, 30, 30}) EXPECT_EQ(adb_tunnel_pass(tunnel, state, services), std::chrono::seconds(s));
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(adb.calls(), std::vector<std::string>(4, "[devices]"));

  adb.list("List of devices attached\nR58M1234\tdevice\nemulator-5554\toffline\nZX1\tunauthorized\n\n");
  EXPECT_EQ(adb_tunnel_pass(tunnel, state, services), 5s);
  EXPECT_EQ(cap.out(), "adb: reverse tunnel active for [\"R58M1234\"]\n");
  EXPECT_EQ(adb.calls(), (std::vector<std::string>{"[devices]", "[-s] [R58M1234] [reverse] [tcp:7777] [tcp:7777]"}));

  // The same devices again: renewed, nothing printed. A serial with a quote
  // and a backslash reaches the child as one argument.
  adb.list("List of devices attached\nR58M1234\tdevice\nq\"x\\y\tdevice\n");
  EXPECT_EQ(adb_tunnel_pass(tunnel, state, services), 5s);
  EXPECT_EQ(cap.out(), "adb: reverse tunnel active for [\"R58M1234\", \"q\\\"x\\\\y\"]\n");
  EXPECT_EQ(adb.calls()[2], "[-s] [q\"x\\y] [reverse] [tcp:7777] [tcp:7777]");
  EXPECT_EQ(adb_tunnel_pass(tunnel, state, services), 5s);
  EXPECT_EQ(cap.out(), "");
  // The same devices in another order count as a change.
  adb.list("List of devices attached\nq\"x\\y\tdevice\nR58M1234\tdevice\n");
  adb_tunnel_pass(tunnel, state, services);
  EXPECT_EQ(cap.out(), "adb: reverse tunnel active for [\"q\\\"x\\\\y\", \"R58M1234\"]\n");

  // Unplugged: one line, then the back-off starts again at 10 s.
  adb.list("List of devices attached\n\n");
  EXPECT_EQ(adb_tunnel_pass(tunnel, state, services), 10s);
  EXPECT_EQ(adb_tunnel_pass(tunnel, state, services), 20s);
  EXPECT_EQ(cap.out(), "adb: no devices attached\n");
}

// A re-plugged or rebooted phone keeps its serial, so the device list does
// not change: the forwarding is renewed on every pass all the same.
TEST(AdbTunnel, RenewsTheForwardingOnPassesThatSeeTheSameDevices) {
  Captured cap;
  StandIn adb;
  FakeSystem sys;
  const AdbServices services = sys.services();
  const AdbTunnel tunnel{ADB_STANDIN_PATH, 7000};
  AdbTunnelState state;
  adb.list("List of devices attached\nR58M1234\tdevice\nemulator-5554\tdevice\n");
  const std::vector<std::string> every_pass{"[devices]", "[-s] [R58M1234] [reverse] [tcp:7000] [tcp:7000]",
                                            "[-s] [emulator-5554] [reverse] [tcp:7000] [tcp:7000]"};
  for (int pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(adb_tunnel_pass(tunnel, state, services), 5s) << pass;
    EXPECT_EQ(adb.calls(), every_pass) << pass;
  }
  EXPECT_EQ(cap.out(), "adb: reverse tunnel active for [\"R58M1234\", \"emulator-5554\"]\n");
}

TEST(AdbTunnel, APassWhoseAdbCannotStartHasNoDevices) {
  Captured cap;
  FakeSystem sys;
  AdbTunnelState state;
  state.previous = {"R58M1234"};
  const AdbTunnel gone{join_path(std::filesystem::temp_directory_path().string(), "no-such-adb-here"), 7777};
  EXPECT_EQ(adb_tunnel_pass(gone, state, sys.services()), 10s);
  EXPECT_EQ(cap.out(), "adb: no devices attached\n");
  ASSERT_EQ(sys.runs.size(), 1u);
}

#ifndef _WIN32
// Debian's adb: found on the search path, and a "devices" pass with no
// device. The adb server it starts listens on a port of the test's own and is
// stopped again.
TEST(AdbTunnel, WorksWithDebiansAdb) {
  if (!path_exists("/usr/bin/adb")) GTEST_FAIL() << "Debian's adb is not installed (scripts/setup.sh)";
  const std::string server_port = std::to_string(20000 + (std::chrono::steady_clock::now().time_since_epoch().count() / 1000) % 20000);
  ScopedEnv adb_port("ANDROID_ADB_SERVER_PORT", server_port);
  Captured cap;
  FakeSystem sys;
  sys.exe = "/nonexistent/corvelpc";
  AdbServices services = sys.services();
  services.run = [](const std::string& p, const std::vector<std::string>& a) { return run_child(p, a); };
  auto found = find_adb(7777, services);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(cap.out(), "  adb     : adb (reverse tcp:7777 kept alive)\n");
  AdbTunnelState state;
  EXPECT_EQ(adb_tunnel_pass(*found, state, services), 10s);
  EXPECT_TRUE(state.previous.empty());
  EXPECT_EQ(cap.out(), "");
  auto stopped = run_child("adb", {"kill-server"});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->exit_code, 0) << stopped->err;
}
#endif

}  // namespace
}  // namespace corvel::test
