// The real server binary without the dry run, on a machine without the
// virtual-pad driver (Linux has none; neither has Wine).
#include <gtest/gtest.h>

#include "e2e/child_process.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> env_for(const std::string& dir) {
  // A single-instance guard of the test's own: other servers on this machine
  // must not count as a running instance.
  return {{"LOCALAPPDATA", dir}, {"USERPROFILE", dir}, {"HOME", dir}, {"CORVEL_WLAN", ""}, {"XDG_RUNTIME_DIR", dir}};
}

TEST(DriverMissing, HeadlessExplainsTheDriverAndExitsWithOne) {
  const std::string dir = make_temp_dir("nodriver");
  const unsigned short port = free_port();
  ChildProcess p(CORVELPC_PATH, {"--no-gui", "--no-ws", "--no-qr", "--key", "1", "--port", std::to_string(port)},
                 env_for(dir));
  EXPECT_EQ(p.wait_exit(30s), 1);
  const auto out = p.out_lines();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "Corvel Server (ViGEm virtual pad) on udp/" + std::to_string(port));
  EXPECT_TRUE(p.wait_err_contains("FATAL: the ViGEmBus controller driver is not installed on this PC.", 1s));
  EXPECT_TRUE(p.wait_err_contains("(driver error: BusNotFound)", 1s));
  EXPECT_FALSE(p.wait_err_contains("FATAL after repair attempt", 100ms));
  EXPECT_FALSE(p.wait_out_contains("  ViGEmBus : connected", 100ms));
}

// Window mode where no window can open (no display here): with the server
// stopped as well, nothing is left, and the process ends with code 1 instead
// of holding the single-instance guard for ever.
TEST(DriverMissing, WindowModeWithoutAWindowEndsWithOneAndReleasesTheGuard) {
  const std::string dir = make_temp_dir("nodriver");
  const unsigned short port = free_port();
  auto env = env_for(dir);
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  ChildProcess first(CORVELPC_PATH, {"--no-ws", "--no-qr", "--port", std::to_string(port)}, env);
  EXPECT_EQ(first.wait_exit(30s), 1);
  EXPECT_TRUE(first.wait_err_contains("server thread stopped: ViGEmBus failed to connect", 1s));
  EXPECT_TRUE(first.wait_err_contains("Cannot start:", 1s));
  EXPECT_TRUE(first.wait_err_contains("FATAL: the ViGEmBus controller driver is not installed on this PC.", 1s));

  // The guard went with the process: a second start is not refused.
  ChildProcess second(CORVELPC_PATH, {"--no-ws", "--no-qr", "--port", std::to_string(port)}, env);
  EXPECT_EQ(second.wait_exit(30s), 1);
  EXPECT_FALSE(second.wait_err_contains("Corvel Server is already running.", 100ms));
  EXPECT_TRUE(second.wait_err_contains("Cannot start:", 1s));

  // A dry run is not stopped by the guard, and the released port can be bound.
  ChildProcess dry(CORVELPC_PATH, {"--dry-run", "--no-ws", "--no-qr", "--port", std::to_string(port)}, env);
  EXPECT_TRUE(dry.wait_out_contains("  replies : ", 30s));
}

}  // namespace
}  // namespace corvel::test
