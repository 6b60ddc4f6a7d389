/*
 * Finds an adb program once, then keeps its reverse port forwarding up from a background thread.
 * start_adb_tunnel calls find_adb, which tries the candidate paths and then the bare name; without
 * a result no thread starts. The thread repeats adb_tunnel_pass for ever and sleeps after each
 * pass for the time that pass returned. A pass lists the devices, sets the forwarding for each
 * ready one, and remembers the last serials and the back-off in an AdbTunnelState that belongs to
 * the thread alone.
 */
#include "usb/adb_tunnel.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "usb/quoted_text.h"
#include "util/utf.h"

namespace corvel {

#ifdef _WIN32
const char* const kAdbProgramName = "adb.exe";
#else
const char* const kAdbProgramName = "adb";
#endif

AdbServices default_adb_services() {
  return AdbServices{
      [](const std::string& program, const std::vector<std::string>& args) { return run_child(program, args); },
      [](const std::string& path) { return path_exists(path); },
      [] { return executable_path(); },
      [](std::string_view name) { return env_var(name); },
      [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
  };
}

std::vector<std::string> adb_candidates(const AdbServices& services) {
  std::vector<std::string> out;
  if (const auto exe = services.executable_path()) {
    const std::string folder = parent_path(*exe);
    // Without a folder there is nothing to build these three paths on; LOCALAPPDATA is still
    // tried.
    if (!folder.empty()) {
      out.push_back(join_path(folder, kAdbProgramName));
      out.push_back(join_path(join_path(folder, "platform-tools"), kAdbProgramName));
      out.push_back(join_path(join_path(join_path(folder, ".."), "platform-tools"), kAdbProgramName));
    }
  }
  if (const auto local = services.env_var("LOCALAPPDATA")) {
    out.push_back(join_path(join_path(join_path(*local, "CorvelServer"), "adb"), kAdbProgramName));
  }
  return out;
}

std::optional<AdbTunnel> find_adb(std::uint16_t port, const AdbServices& services) {
  std::optional<std::string> program;
  for (const auto& candidate : adb_candidates(services)) {
    if (services.path_exists(candidate)) {
      program = candidate;
      break;
    }
  }
  if (!program) {
    // No candidate exists, so a trial run tells whether the bare name can be started. A run that
    // fails and a nonzero exit code both count as not found.
    const auto probe = services.run("adb", {"version"});
    if (!probe || probe->exit_code != 0) {
      console_out("  adb     : not found \u2014 USB-debugging transport unavailable (Wi-Fi/tether unaffected)\n");
      return std::nullopt;
    }
    program = "adb";
  }
  // A path that is not valid UTF-8 shows U+FFFD in its place.
  console_out(fmt::format("  adb     : {} (reverse tcp:{} kept alive)\n", utf16_to_utf8(utf8_to_utf16(*program)), port));
  return AdbTunnel{*program, port};
}

void start_adb_tunnel(std::uint16_t port) {
  const AdbServices services = default_adb_services();
  auto tunnel = find_adb(port, services);
  if (!tunnel) return;
  // The lambda holds its own copies of the tunnel and the services, since the locals here are gone
  // while the thread runs on.
  spawn_thread_or_die(
      "", 0, [tunnel = *tunnel, services] { adb_tunnel_main(tunnel, services); }, "failed to spawn thread");
}

// The cursor only views the listing, so that text must outlive it. A listing without a line feed
// has no device lines and leaves the cursor at its end.
AdbDeviceCursor::AdbDeviceCursor(std::string_view listing) {
  const std::size_t lf = listing.find('\n');
  rest_ = lf == std::string_view::npos ? std::string_view{} : listing.substr(lf + 1);
}

std::optional<std::string> next_adb_device(AdbDeviceCursor& cursor) {
  while (!cursor.rest_.empty()) {
    const std::size_t lf = cursor.rest_.find('\n');
    std::string_view line = cursor.rest_.substr(0, lf);
    cursor.rest_ = lf == std::string_view::npos ? std::string_view{} : cursor.rest_.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string> words = split_white_space(line);
    // "ABC device" yields "ABC"; "ABC offline" and blank lines are passed over.
    if (words.size() >= 2 && words[1] == "device") return words[0];
  }
  return std::nullopt;
}

std::chrono::seconds adb_tunnel_pass(const AdbTunnel& tunnel, AdbTunnelState& state, const AdbServices& services) {
  std::vector<std::string> serials;
  if (const auto listing = services.run(tunnel.adb, {"devices"})) {
    // Needs a name of its own because the cursor points into it until the loop ends.
    const std::string text = utf16_to_utf8(utf8_to_utf16(listing->out));
    AdbDeviceCursor cursor(text);
    while (auto serial = next_adb_device(cursor)) serials.push_back(std::move(*serial));
  }
  const std::string forward = fmt::format("tcp:{}", tunnel.port);
  // Renewed on every pass, not just after a change, so a forwarding that was lost comes back. A
  // failure for one device does not stop the others.
  for (const auto& serial : serials) {
    (void)services.run(tunnel.adb, {"-s", serial, "reverse", forward, forward});
  }
  // The order of the serials counts too. previous starts empty, so a first pass without devices
  // prints nothing.
  if (serials != state.previous) {
    if (!serials.empty()) {
      console_out(fmt::format("adb: reverse tunnel active for {}\n", quoted_text_list(serials)));
    } else {
      console_out("adb: no devices attached\n");
    }
    state.previous = serials;
  }
  if (!serials.empty()) {
    state.backoff = std::chrono::seconds(10);
    return std::chrono::seconds(5);
  }
  // Returns the present wait and doubles the next one up to the limit: without devices the sleeps
  // are 10, 20, 30, 30 seconds. A pass that finds a device sets it back to 10.
  const std::chrono::seconds sleep = state.backoff;
  state.backoff = std::min(state.backoff * 2, std::chrono::seconds(30));
  return sleep;
}

void adb_tunnel_main(AdbTunnel tunnel, const AdbServices& services) {
  AdbTunnelState state;
  for (;;) services.sleep(adb_tunnel_pass(tunnel, state, services));
}

}  // namespace corvel
