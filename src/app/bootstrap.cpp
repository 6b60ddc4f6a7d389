#include "app/bootstrap.h"

#include <fmt/format.h>

#include "app/production_contexts.h"
#include "app/serve.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "server/dry_run_pad.h"
#include "usb/adb_tunnel.h"
#include "usb/ws_bridge.h"
#include "vigem/vigem_client.h"

namespace corvel {

namespace {

constexpr const char* kRepairQuestion =
    "The controller driver needs to be installed or repaired before Corvel Server can create a virtual gamepad.\n\n"
    "Fix this now? Windows will ask for permission.";
constexpr std::uint32_t kInstallerWaitMs = 300'000;
constexpr std::size_t kWsListenerStack = 2 * 1024 * 1024;

// Builds the server record around a connected backend and runs the loop.
[[noreturn]] void serve_backend(ServerLaunch& launch, std::shared_ptr<InputServer> server, bool wlan_always) {
  server->settings = launch.settings;
  server->psk = launch.psk;
  // The server's threads (this one, the bridge's, the adb tunnel's and those
  // they start) wait in socket calls; the end of an adb child must not cut
  // those waits short.
  block_child_exit_signal();
  if (!launch.options.no_ws) {
    // The USB bridge: the adb tunnel first, then the WebSocket listener.
    const std::uint16_t port = launch.options.port;
    start_adb_tunnel(port);
    spawn_thread_or_die(
        "", kWsListenerStack, [server, port] { ws_listener_main(server, port); }, "failed to spawn thread");
  }
  serve(launch.socket, std::move(server), launch.options.verbose, launch.auto_tether, launch.status, wlan_always);
}

}  // namespace

// An unknown executable path, a path without a folder and a missing installer all give none, and
// connect_with_repair then skips its question.
std::optional<std::string> driver_installer_path(const ProcessServices& services) {
  const auto exe = services.executable_path();
  if (!exe) return std::nullopt;
  const std::string folder = parent_path(*exe);
  if (folder.empty()) return std::nullopt;
  std::string installer = join_path(folder, kDriverInstallerName);
  if (!services.file_exists(installer)) return std::nullopt;
  return installer;
}

std::string cannot_start_message(const std::string& failure) {
  return fmt::format(
      "Cannot start:\n\n{}\n\nIf the driver was just installed, restarting this PC usually finishes the job.", failure);
}

std::expected<VigemClient, std::string> connect_with_repair(const BusConnector& connect,
                                                            const ProcessServices& services) {
  auto client = connect();
  if (client) return client;
  std::string failure = client.error();
  console_err(fmt::format("FATAL: {}\n", failure));

  // The installer is looked up first, so the user is asked only when there is something to run. A
  // refusal or a failed launch keeps the first failure text.
  if (const auto installer = driver_installer_path(services); installer && services.ask_yes_no(kRepairQuestion)) {
    if (const auto process = services.run_elevated(*installer, "/qn /norestart")) {
      // The installer's outcome is not examined: a time-out counts like its end.
      services.wait_and_close(*process, kInstallerWaitMs);
      // The second failure replaces the first, so the final message tells the state after the
      // repair.
      client = connect();
      if (client) return client;
      failure = client.error();
      console_err(fmt::format("FATAL after repair attempt: {}\n", failure));
    }
  }
  return std::unexpected(cannot_start_message(failure));
}

ServerStopped run_server(ServerLaunch launch, const BusConnector& connect, const ProcessServices& services) {
  if (launch.options.dry_run) {
    console_out("  NOTE    : decodes + ACKs real phone traffic; drives nothing.\n");
    serve_backend(launch, std::make_shared<InputServer>(std::make_unique<DryRunPad>()), false);
  }
  auto client = connect_with_repair(connect, services);
  if (!client) {
    if (!launch.options.show_window) {
      services.info_box(client.error());
      exit_process(1);
    }
    launch.status->set_failure(client.error());
    launch.socket.close();
    return ServerStopped{"ViGEmBus failed to connect"};
  }
  console_out("  ViGEmBus : connected — a virtual Xbox 360 pad appears per phone.\n");
  serve_backend(launch, std::make_shared<InputServer>(std::make_unique<VigemClient>(std::move(*client))), true);
}

ServerStopped run_server(ServerLaunch launch) {
  return run_server(std::move(launch), production_bus_connector(), production_process_services());
}

ServerStopped server_thread_main(ServerLaunch launch) {
  ServerStopped stopped = run_server(std::move(launch));
  console_err(fmt::format("server thread stopped: {}\n", stopped.text));
  return stopped;
}

}  // namespace corvel
