// The server window around a serving dry-run receive loop, for the window
// tests: this machine has no virtual-pad driver, so corvelpc's own window
// shows the driver failure; here a phone can connect and the status line
// follow it. Usage: window_host [--fail-set-up|--failed-check] PORT KEY_HEX LAN_IP [INSTALLER]
//
// With INSTALLER the update check finds version 9.9.9 and the download
// delivers that file, so "Install update" launches it; the Wi-Fi restore
// before the exit prints "restored the Wi-Fi settings".
//
// With --failed-check the update check fails as if offline, so the panel
// shows the failure's note and link; the link prints "open <address>".
//
// With --fail-set-up the window's set-up fails at its last step, once the
// window, its GL context and ImGui exist: the program goes on without a
// window, and none may be left on screen.
//
// Like corvelpc in window mode: the receive loop on its own thread, the
// window on the main thread, exit code 0 when the window is closed, and
// "Continuing without a window" when it cannot open.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/udp_socket.h"
#include "server/dry_run_pad.h"
#include "server/net.h"
#include "server/receive_loop.h"
#include "server/server_state.h"
#include "ui/window.h"

using namespace corvel;

int main(int argc, char** argv) {
  console_init();
  const bool fail_set_up = argc > 1 && std::string(argv[1]) == "--fail-set-up";
  const bool failed_check = argc > 1 && std::string(argv[1]) == "--failed-check";
  if (fail_set_up || failed_check) {
    --argc;
    ++argv;
  }
  if (argc != 4 && argc != 5) {
    console_err("usage: window_host [--fail-set-up|--failed-check] PORT KEY_HEX LAN_IP [INSTALLER]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string key_text = argv[2];
  const std::string lan_ip = argv[3];
  const std::string pairing_text = lan_ip + "," + argv[1] + "," + key_text;

  auto bound = UdpSocket::bind_udp(port);
  if (!bound) {
    console_err("bind failed: " + bound.error().text() + "\n");
    return 1;
  }
  auto socket = std::make_shared<UdpSocket>(std::move(*bound));
  (void)socket->set_receive_timeout(std::chrono::milliseconds(200));
  auto server = std::make_shared<InputServer>(std::make_unique<DryRunPad>());
  server->settings.token = static_cast<std::uint32_t>(std::strtoul(key_text.c_str(), nullptr, 16));
  auto status = std::make_shared<ServerStatus>();
  std::thread([socket, server, status] {
    // No Wi-Fi tuning and no tether subnets; the real adapter list.
    LoopEnvironment environment;
    environment.start_wlan_tuner = [] { return std::function<void(bool)>([](bool) {}); };
    environment.detect_tether_subnets = [] { return std::vector<std::string>{}; };
    environment.adapters = [] { return list_adapters(); };
    ReceiveLoop loop(*socket, server, false, false, status, std::move(environment));
    loop.set_up();
    loop.run();
  }).detach();

  // The test's update check finds this build current, or with an installer
  // given a newer version whose download is that file.
  const std::string installer = argc == 5 ? argv[4] : "";
  WindowServices services;
  services.workers.check_for_update = [installer, failed_check](WorkerSender tx, RepaintHandle repaint) {
    UpdateInfo info;
    if (failed_check) {
      info.error = std::make_pair(UpdateErrorKind::Offline, std::string("no update server in the window tests"));
      tx.send(UpdateChecked{info});
      repaint();
      return;
    }
    info.latest = installer.empty() ? std::string(kAppVersion) : std::string("9.9.9");
    info.newer = !installer.empty();
    tx.send(UpdateChecked{info});
    repaint();
  };
  services.workers.download_installer = [installer](WorkerSender tx, std::string, std::string,
                                                    RepaintHandle repaint) {
    tx.send(DownloadProgress{1000, 1000});
    if (installer.empty()) {
      tx.send(DownloadDone{std::unexpected(std::string("no download in the window tests"))});
    } else {
      tx.send(DownloadDone{installer});
    }
    repaint();
  };
  services.workers.send_feedback = [](WorkerSender tx, std::string, std::string, RepaintHandle repaint) {
    tx.send(FeedbackDone{std::unexpected(std::string("No internet connection"))});
    repaint();
  };
  services.restore_wifi_settings_at_exit = [] { console_out("restored the Wi-Fi settings\n"); };
  services.open_url = [](const std::string& url) { console_out("open " + url + "\n"); };

  std::expected<void, std::string> window;
  if (fail_set_up) {
    GuiWindowOptions options;
    options.title = "Corvel Server";
    options.app_id = "Corvel Server";
    options.width_points = options.height_points = 400;
    auto run = run_gui(options, [](GuiContext&) -> std::unique_ptr<GuiApp> { return nullptr; });
    if (!run) window = std::unexpected("could not open the server window: " + run.error());
  } else {
    window = run_window(status, pairing_text, key_text, lan_ip, std::move(services));
  }
  if (window) exit_process(0);
  console_err(window.error() + "\nContinuing without a window; the server is still running.\n");
  sleep_forever();
}
