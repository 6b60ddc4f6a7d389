// The adb reverse tunnel: finds an adb program and keeps, on a thread of its
// own, a reverse forwarding from tcp:<port> on every attached, authorised
// device to tcp:<port> on the PC.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "platform/error.h"

namespace corvel {

// The program name of adb on this platform ("adb.exe" on Windows, "adb" on Linux).
extern const char* const kAdbProgramName;

struct AdbTunnel {
  std::string adb;  // a found full path, or the bare name "adb"
  std::uint16_t port = 0;
};

// What the tunnel needs of the system, replaceable in tests.
struct AdbServices {
  std::function<std::expected<ChildOutput, OsError>(const std::string& program, const std::vector<std::string>& args)>
      run;
  std::function<bool(const std::string& path)> path_exists;
  std::function<std::optional<std::string>()> executable_path;
  std::function<std::optional<std::string>(std::string_view name)> env_var;
  std::function<void(std::chrono::seconds)> sleep;
};

AdbServices default_adb_services();

// The places looked at, in order: beside the executable, its platform-tools
// folder, ../platform-tools, then LOCALAPPDATA's CorvelServer/adb folder.
std::vector<std::string> adb_candidates(const AdbServices& services);

// Finds adb (a candidate on disk, else "adb" when "adb version" runs and
// exits with 0) and prints the status line; none when not found.
std::optional<AdbTunnel> find_adb(std::uint16_t port, const AdbServices& services);

// Finds adb and starts the tunnel thread when it was found.
void start_adb_tunnel(std::uint16_t port);

// Walks the ready devices of a "devices" listing (the heading line skipped).
class AdbDeviceCursor {
 public:
  explicit AdbDeviceCursor(std::string_view listing);
  friend std::optional<std::string> next_adb_device(AdbDeviceCursor& cursor);

 private:
  std::string_view rest_;
};

// The serial of the next line whose second word is "device"; none at the end.
std::optional<std::string> next_adb_device(AdbDeviceCursor& cursor);

struct AdbTunnelState {
  std::vector<std::string> previous;
  std::chrono::seconds backoff{10};
};

// One pass: lists the devices, renews each one's reverse forwarding, prints
// a change; returns how long to sleep before the next pass.
std::chrono::seconds adb_tunnel_pass(const AdbTunnel& tunnel, AdbTunnelState& state, const AdbServices& services);

// The tunnel thread's body.
[[noreturn]] void adb_tunnel_main(AdbTunnel tunnel, const AdbServices& services);

}  // namespace corvel
