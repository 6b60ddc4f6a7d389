/*
 * Brings the server up from the command line to a running receive loop. It claims the single
 * instance and the UDP port first, so a second copy stops before it changes priorities or touches
 * the pairing key. Tuning steps after that may fail with a warning, while a failed bind or an
 * unusable key ends the program. The settings, key and socket are then gathered in one
 * ServerLaunch, which goes either to a server thread beside the window or to run_server on the
 * calling thread. The ServerStatus object is the link between the window and the server.
 */
#include "server/startup.h"

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "crypto/secure_memory.h"
#include "netenv/lan_address.h"
#include "netenv/wlan_tuner.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/udp_socket.h"
#include "server/bootstrap.h"
#include "server/cli.h"
#include "server/pairing_key.h"
#include "server/statistics.h"
#include "ui/qr.h"
#include "ui/window.h"

namespace corvel {

namespace {

constexpr const char* kSingleInstanceName = "RemoteCorvelServerSingleton";
constexpr const char* kAlreadyRunningText =
    "Corvel Server is already running.\n\nFind its existing window (the one showing the QR code) — there's no need "
    "to open it a second time.";
constexpr int kSocketBufferBytes = 1'048'576;
constexpr int kExpeditedForwardingTos = 184;
constexpr std::size_t kServerThreadStack = 2 * 1024 * 1024;

const char* tf(bool b) { return b ? "true" : "false"; }

// The "Error: " line's rendering of a system error.
std::string debug_error(const OsError& e) {
  // Doubled braces print as single ones, giving the form Os { code: ..., kind: ..., message: "..."
  // }.
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", e.code, os_error_kind(e.code),
                     os_error_message(e.code));
}

[[noreturn]] void fail_with(const OsError& e) {
  console_err(fmt::format("Error: {}\n", debug_error(e)));
  exit_process(1);
}

// Until the HTTP workers are part of the build, each worker answers at once
// that it could not run.
WorkerBodies interim_worker_bodies() {
  // Each body sends its result before asking for a repaint, so the message is already sent when
  // the window is told to redraw.
  WorkerBodies bodies;
  bodies.check_for_update = [](WorkerSender tx, RepaintHandle repaint) {
    UpdateInfo info;
    info.error = std::make_pair(UpdateErrorKind::Offline, std::string("the update check is not part of this build"));
    tx.send(UpdateChecked{std::move(info)});
    repaint();
  };
  bodies.download_installer = [](WorkerSender tx, std::string, std::string, RepaintHandle repaint) {
    tx.send(DownloadDone{std::unexpected(std::string("The installer download is not part of this build."))});
    repaint();
  };
  bodies.send_feedback = [](WorkerSender tx, std::string, std::string, RepaintHandle repaint) {
    tx.send(FeedbackDone{std::unexpected(std::string("No internet connection"))});
    repaint();
  };
  return bodies;
}

}  // namespace

int run_main(int argc, char** argv) {
  set_process_args(argc, argv);
  console_init();

  CliOptions options = parse_command_line();

  // A dry run skips the guard and so can start beside a running server, provided it is given
  // another port.
  if (!options.dry_run) {
    const SingleInstanceResult guard = acquire_single_instance(kSingleInstanceName);
    if (guard.status == SingleInstanceStatus::AlreadyRunning) {
      console_err(std::string(kAlreadyRunningText) + "\n");
      info_box(kAlreadyRunningText);
      // Finding another instance counts as a normal exit, so the code is 0, not 1.
      return 0;
    }
    // Without a working guard the start goes on; the bind below still refuses a second server on
    // the same port.
    if (guard.status == SingleInstanceStatus::Unavailable) {
      console_err(fmt::format(
          "warn: single-instance guard unavailable (CreateMutexW failed, err={}); starting anyway\n",
          guard.error_code));
    }
  }

  auto bound = UdpSocket::bind_udp(options.port);
  if (!bound) {
    console_err(fmt::format("bind 0.0.0.0:{} failed: {}\n", options.port, bound.error().text()));
    console_err(
        "Is the Corvel desktop app (or another copy of this server) already running? Only one process may own this "
        "port.\n");
    fail_with(bound.error());
  }
  UdpSocket socket = std::move(*bound);
  // Must equal kIdleReceiveTimeout. ReceiveLoop assumes that value as its current time-out and
  // sets the socket only when the wanted one differs, so without this call an idle first receive
  // would run with the socket's previous setting.
  if (auto r = socket.set_receive_timeout(std::chrono::milliseconds(200)); !r) {
    // Closed by hand because fail_with never returns, so this local's destructor does not run.
    socket.close();
    fail_with(r.error());
  }

  // From here to the DSCP setting everything is optional: each result is kept for the tuning line
  // printed below, and a failure only produces a message.
  const bool highprio = raise_process_priority();
  if (!highprio) console_err("warn: SetPriorityClass(ABOVE_NORMAL) failed; expect RTT jitter under load\n");
  const bool no_throttle = opt_out_of_power_throttling();
  if (!no_throttle) console_err("note: could not opt out of power throttling (older Windows?)\n");
  const bool rcvbuf = socket.set_receive_buffer(kSocketBufferBytes).has_value();
  const bool sndbuf = socket.set_send_buffer(kSocketBufferBytes).has_value();
  const bool dscp = socket.set_tos(kExpeditedForwardingTos).has_value();
  if (!rcvbuf || !sndbuf) {
    console_err(fmt::format("warn: socket buffer sizing failed (rcv={} snd={})\n", tf(rcvbuf), tf(sndbuf)));
  }
  if (!dscp) console_err("note: IP_TOS/DSCP not settable (normal on Windows without a QoS policy)\n");

  const std::string lan_ip = options.lan_ip ? *options.lan_ip : detect_lan_ip();

  ServerSettings settings;
  // An empty option list means detection. The flag is kept apart from the subnets because
  // detection may itself find none, and it travels in the launch so the server knows where the
  // list came from.
  const bool auto_tether = options.tether_subnets.empty();
  settings.tether_subnets = auto_tether ? detect_tether_subnets() : options.tether_subnets;

  // Both branches must leave the same key in two forms: key_text for the pairing text and the
  // pre-shared key, and settings.token as a number.
  std::string key_text;
  if (options.key) {
    // The option holds a number, so it is turned back into text for derive_psk and the QR code.
    key_text = key_text_of(*options.key);
    settings.token = *options.key;
  } else {
    auto loaded = load_or_create_pairing_key();
    if (!loaded) {
      console_err(fmt::format("FATAL: {}\n", loaded.error()));
      return 1;
    }
    key_text = *loaded;
    // The loaded text is parsed here so that a damaged key stops the start before any pairing code
    // is shown.
    const auto token = parse_key_text(key_text);
    if (!token) {
      console_err(fmt::format("FATAL: pairing key {} is not valid hex\n", key_text));
      return 1;
    }
    settings.token = *token;
  }

  // Address, port and key in this order, separated by commas; the QR code and the window both use
  // this same text.
  const std::string pairing_text = fmt::format("{},{},{}", lan_ip, options.port, key_text);

  console_out(fmt::format("Corvel Server ({}) on udp/{}\n",
                          options.dry_run ? "DRY RUN — no virtual pad" : "ViGEm virtual pad", options.port));
  if (options.key) {
    console_out("  pairing : (from --key) \n");
  } else {
    console_out(fmt::format("  pairing : {} [{} chars]\n", pairing_key_path(), key_text.size()));
  }
  console_out(fmt::format("  qr      : {}\n", pairing_text));
  console_out(fmt::format("  lan-ip  : {} {}\n", lan_ip, options.lan_ip ? "(from --lan-ip)" : "(auto-detected)"));
  console_out(fmt::format("  tether  : {} {}\n", quoted_list(settings.tether_subnets),
                          auto_tether ? "(auto-detected)" : "(from --tether-subnet)"));
  console_out(fmt::format("  tuning  : highprio={} no-throttle={} rcvbuf={} sndbuf={} dscp={}\n", tf(highprio),
                          tf(no_throttle), tf(rcvbuf), tf(sndbuf), tf(dscp)));

  ServerLaunch launch;
  {
    // The derived key first sits in a plain array, which is wiped as soon as launch.psk has been
    // built from it; the block also ends the array's scope.
    std::array<std::uint8_t, 32> psk = derive_psk(key_text);
    launch.psk = Secret<32>(std::span<const std::uint8_t, 32>(psk));
    secure_wipe(psk);
  }
  console_out("  vyr     : enabled (encrypted input; legacy cleartext still accepted)\n");

  if (!options.no_qr) {
    // The server works without the picture, so a failed rendering is only a warning; the pairing
    // text was printed above.
    if (auto qr = render_qr_text(pairing_text)) {
      console_out("\nScan with Tessaly on your phone (Wi-Fi pairing):\n\n" + *qr + "\n");
    } else {
      console_err("warn: could not render the pairing QR\n");
    }
  }

  auto status = std::make_shared<ServerStatus>();

  // The local socket is empty after this move, so all socket options have to be set earlier.
  launch.socket = std::move(socket);
  launch.settings = settings;
  launch.options = options;
  launch.auto_tether = auto_tether;
  launch.status = status;

  if (options.show_window) {
    // Holding the launch through a shared pointer keeps the lambda copyable even though the launch
    // owns a socket that is moved, not copied. The thread then moves the contents out, so nothing
    // here may use them afterwards.
    auto shared_launch = std::make_shared<ServerLaunch>(std::move(launch));
    spawn_thread_or_die("corvel-server", kServerThreadStack,
                        [shared_launch] { server_thread_main(std::move(*shared_launch)); },
                        "could not start the server thread");
    // The window runs on this thread and blocks it until the window closes or fails to open.
    auto window = run_window(status, pairing_text, key_text, lan_ip,
                             WindowServices{interim_worker_bodies(), restore_wifi_settings_at_exit});
    if (window) {
      // The receive loop never returns by itself, so closing the window ends the whole process;
      // the Wi-Fi settings have to be restored before that.
      restore_wifi_settings_at_exit();
      exit_process(0);
    }
    console_err(fmt::format("{}\nContinuing without a window; the server is still running.\n", window.error()));
    // Returning from here would end the process and the server thread with it, so this thread just
    // stays alive.
    sleep_forever();
  }

  // Without a window the server takes over this thread, and coming back from it at all is reported
  // as an error.
  const ServerStopped stopped = run_server(std::move(launch));
  console_err(fmt::format("Error: {}\n", stopped.text));
  return 1;
}

}  // namespace corvel
