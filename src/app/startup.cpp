#include "app/startup.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/bootstrap.h"
#include "app/production_contexts.h"
#include "app/server_thread_end.h"
#include "app/worker_bodies.h"
#include "crypto/secure_memory.h"
#include "netenv/lan_address.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/udp_socket.h"
#include "server/cli.h"
#include "server/pairing_key.h"
#include "server/server_status.h"
#include "server/statistics.h"
#include "ui/qr.h"
#include "ui/window.h"

namespace corvel {

namespace {

constexpr const char* kSingleInstanceName = "RemoteCorvelServerSingleton";
constexpr const char* kAlreadyRunningText =
    "Corvel Server is already running.\n\nFind its existing window (the one showing the QR code) — there's no need "
    "to open it a second time.";
// 1,048,576 bytes is 1 MiB, asked for in each direction.
constexpr int kSocketBufferBytes = 1'048'576;
// The DSCP value sits in the upper six bits of the TOS byte: expedited forwarding is 46, and 46 *
// 4 = 184.
constexpr int kExpeditedForwardingTos = 184;
constexpr std::size_t kServerThreadStack = 2 * 1024 * 1024;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The "Error: " line's rendering of a system error.
std::string debug_error(const OsError& e) {
  // Doubled braces print as single ones, so the line takes the form Os { code: 5, kind: ...,
  // message: "..." }.
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", e.code, os_error_kind(e.code),
                     os_error_message(e.code));
}

[[noreturn]] void fail_with(const OsError& e) {
  console_err(fmt::format("Error: {}\n", debug_error(e)));
  exit_process(1);
}

// Which of the process and socket tunings took effect.
struct Tuning {
  // Each flag starts false and turns true only when its step succeeded; the banner prints them
  // all.
  bool highprio = false;
  bool no_throttle = false;
  bool rcvbuf = false;
  bool sndbuf = false;
  bool dscp = false;
};

// The pairing details of this run.
struct Pairing {
  // The text and the number are two forms of one key: the text goes into the pairing text and the
  // key derivation, the number into the server settings.
  std::string key_text;
  std::uint32_t token = 0;
};

// The single-instance guard (not in a dry run). True when another instance
// runs; the user has then been told.
bool another_instance_runs(const CliOptions& options) {
  // A dry run skips the guard, so it can start beside a running server; the port must still be
  // free.
  if (options.dry_run) return false;
  const SingleInstanceResult guard = acquire_single_instance(kSingleInstanceName);
  if (guard.status == SingleInstanceStatus::AlreadyRunning) {
    console_err(std::string(kAlreadyRunningText) + "\n");
    info_box(kAlreadyRunningText);
    return true;
  }
  // Without a working guard start-up goes on, and a second copy on the same port is then left to
  // the bind to stop.
  if (guard.status == SingleInstanceStatus::Unavailable) {
    console_err(fmt::format("warn: single-instance guard unavailable (CreateMutexW failed, err={}); starting anyway\n",
                            guard.error_code));
  }
  return false;
}

// Binds the port and sets its receive time-out; either failure ends the
// process with exit code 1.
UdpSocket bind_server_socket(std::uint16_t port) {
  auto bound = UdpSocket::bind_udp(port);
  if (!bound) {
    console_err(fmt::format("bind 0.0.0.0:{} failed: {}\n", port, bound.error().text()));
    console_err(
        "Is the Corvel desktop app (or another copy of this server) already running? Only one process may own this "
        "port.\n");
    // fail_with does not return, so bound holds a socket below this block.
    fail_with(bound.error());
  }
  UdpSocket socket = std::move(*bound);
  // A receive on this socket gives up after 200 ms without a datagram instead of blocking for
  // ever.
  if (auto r = socket.set_receive_timeout(std::chrono::milliseconds(200)); !r) {
    socket.close();
    fail_with(r.error());
  }
  return socket;
}

// Process priority, power throttling, socket buffers and DSCP; each failure
// only warns.
Tuning tune_process_and_socket(UdpSocket& socket) {
  Tuning t;
  t.highprio = raise_process_priority();
  if (!t.highprio) console_err("warn: SetPriorityClass(ABOVE_NORMAL) failed; expect RTT jitter under load\n");
  // Linux has no such step: nothing to note.
  const std::optional<bool> throttle = opt_out_of_power_throttling();
  // Three outcomes: true sets the flag, false leaves it unset and prints the note, and none leaves
  // it unset without a note.
  t.no_throttle = throttle.value_or(false);
  if (throttle && !*throttle) console_err("note: could not opt out of power throttling (older Windows?)\n");
  // Both buffers are tried even if the first fails, so the warning can report each result.
  t.rcvbuf = socket.set_receive_buffer(kSocketBufferBytes).has_value();
  t.sndbuf = socket.set_send_buffer(kSocketBufferBytes).has_value();
  t.dscp = socket.set_tos(kExpeditedForwardingTos).has_value();
  if (!t.rcvbuf || !t.sndbuf) {
    console_err(
        fmt::format("warn: socket buffer sizing failed (rcv={} snd={})\n", bool_text(t.rcvbuf), bool_text(t.sndbuf)));
  }
  if (!t.dscp) console_err("note: IP_TOS/DSCP not settable (normal on Windows without a QoS policy)\n");
  return t;
}

// The key from --key, or the persisted one; none (after the FATAL line)
// when the key file cannot be used.
std::optional<Pairing> pairing_of(const CliOptions& options) {
  // A key from the command line is turned back into text, so later steps treat both sources alike.
  // The key file is not read or created in this case.
  if (options.key) return Pairing{key_text_of(*options.key), *options.key};
  auto loaded = load_or_create_pairing_key();
  if (!loaded) {
    console_err(fmt::format("FATAL: {}\n", loaded.error()));
    return std::nullopt;
  }
  // The stored text must also parse as a number, because the server settings carry the token and
  // not the text.
  const auto token = parse_key_text(*loaded);
  if (!token) {
    console_err(fmt::format("FATAL: pairing key {} is not valid hex\n", *loaded));
    return std::nullopt;
  }
  return Pairing{*loaded, *token};
}

void print_banner(const CliOptions& options, const Pairing& pairing, const std::string& pairing_text,
                  const std::string& lan_ip, const ServerSettings& settings, bool auto_tether, const Tuning& t) {
  console_out(fmt::format("Corvel Server ({}) on udp/{}\n",
                          options.dry_run ? "DRY RUN — no virtual pad" : "ViGEm virtual pad", options.port));
  if (options.key) {
    console_out("  pairing : (from --key) \n");
  } else {
    console_out(fmt::format("  pairing : {} [{} chars]\n", pairing_key_path(), pairing.key_text.size()));
  }
  console_out(fmt::format("  qr      : {}\n", pairing_text));
  console_out(fmt::format("  lan-ip  : {} {}\n", lan_ip, options.lan_ip ? "(from --lan-ip)" : "(auto-detected)"));
  console_out(fmt::format("  tether  : {} {}\n", quoted_list(settings.tether_subnets),
                          auto_tether ? "(auto-detected)" : "(from --tether-subnet)"));
  console_out(fmt::format("  tuning  : highprio={} no-throttle={} rcvbuf={} sndbuf={} dscp={}\n",
                          bool_text(t.highprio), bool_text(t.no_throttle), bool_text(t.rcvbuf), bool_text(t.sndbuf),
                          bool_text(t.dscp)));
}

// A QR that cannot be rendered is only a warning, as the banner has already printed the same
// pairing text.
void print_console_qr(const std::string& pairing_text) {
  if (auto qr = render_qr_text(pairing_text)) {
    console_out("\nScan with Tessaly on your phone (Wi-Fi pairing):\n\n" + *qr + "\n");
  } else {
    console_err("warn: could not render the pairing QR\n");
  }
}

// The server on the "corvel-server" thread and the window on this one.
// Closing the window ends the process. A window that cannot open leaves the
// server serving without it; when the server cannot run either (now or
// later), nothing is left to show or serve: the process takes the headless
// way out with code 1, which also gives up the single-instance guard.
[[noreturn]] void run_with_window(ServerLaunch launch, const std::string& pairing_text, const std::string& key_text,
                                  const std::string& lan_ip) {
  auto status = launch.status;
  auto shared_launch = std::make_shared<ServerLaunch>(std::move(launch));
  auto end = std::make_shared<ServerThreadEnd>();
  spawn_thread_or_die("corvel-server", kServerThreadStack,
                      [shared_launch, end] { end->set(server_thread_main(std::move(*shared_launch)).text); },
                      "could not start the server thread");
  auto window = run_window(status, pairing_text, key_text, lan_ip,
                           WindowServices{production_worker_bodies(), restore_wifi_settings_at_exit, open_in_browser});
  if (window) {
    restore_wifi_settings_at_exit();
    exit_process(0);
  }
  // The headless way out, once the server has stopped too.
  const std::string reason = wait_for_server_without_window(window.error(), *end, *status);
  console_err(fmt::format("{}\n", reason));
  info_box(reason);
  exit_process(1);
}

// Headless: the server runs on this thread; it returns only when it cannot run.
int run_headless(ServerLaunch launch) {
  // A normal server run never gets past this call.
  const ServerStopped stopped = run_server(std::move(launch));
  console_err(fmt::format("Error: {}\n", stopped.text));
  return 1;
}

}  // namespace

int run_main(int argc, char** argv) {
  // parse_command_line takes no arguments, so the process's arguments must be stored before it
  // runs.
  set_process_args(argc, argv);
  console_init();

  const CliOptions options = parse_command_line();
  // Checked before the bind, so a second copy tells the user about the existing window instead of
  // reporting a port failure. It exits with code 0.
  if (another_instance_runs(options)) return 0;

  UdpSocket socket = bind_server_socket(options.port);
  const Tuning tuning = tune_process_and_socket(socket);

  const std::string lan_ip = options.lan_ip ? *options.lan_ip : detect_lan_ip();
  ServerSettings settings;
  // Subnets given on the command line switch detection off. The flag also travels to the receive
  // loop through the launch record.
  const bool auto_tether = options.tether_subnets.empty();
  settings.tether_subnets = auto_tether ? detect_tether_subnets() : options.tether_subnets;

  const std::optional<Pairing> pairing = pairing_of(options);
  if (!pairing) return 1;
  settings.token = pairing->token;
  // The order is address, port, key text, separated by commas. The banner, the console QR and the
  // window all use this one string.
  const std::string pairing_text = fmt::format("{},{},{}", lan_ip, options.port, pairing->key_text);

  print_banner(options, *pairing, pairing_text, lan_ip, settings, auto_tether, tuning);

  ServerLaunch launch;
  {
    // The key is derived from the text, not from the token. Secret takes its own copy, and the
    // local array is wiped at once so that the derived key does not linger on the stack.
    std::array<std::uint8_t, 32> psk = derive_psk(pairing->key_text);
    launch.psk = Secret<32>(std::span<const std::uint8_t, 32>(psk));
    secure_wipe(psk);
  }
  console_out("  vyr     : enabled (encrypted input; legacy cleartext still accepted)\n");

  if (!options.no_qr) print_console_qr(pairing_text);

  // The socket is moved only now, after its tuning; the local variable must not be used below.
  launch.socket = std::move(socket);
  launch.settings = settings;
  launch.options = options;
  launch.auto_tether = auto_tether;
  launch.status = std::make_shared<ServerStatus>();

  // run_with_window does not return, so the second move of launch happens only in headless mode.
  if (options.show_window) run_with_window(std::move(launch), pairing_text, pairing->key_text, lan_ip);
  return run_headless(std::move(launch));
}

}  // namespace corvel
