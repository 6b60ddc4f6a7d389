// The server bootstrap: connects the pad backend, builds the shared server
// record, starts the USB bridge and enters the receive loop. Runs on the
// "corvel-server" thread in window mode and on the main thread headless.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/secure_memory.h"
#include "platform/process.h"
#include "platform/udp_socket.h"
#include "server/cli.h"
#include "server/server_state.h"
#include "server/server_status.h"
#include "vigem/vigem_client.h"

namespace corvel {

// What start-up hands to the server.
struct ServerLaunch {
  UdpSocket socket;
  ServerSettings settings;
  Secret<32> psk;
  CliOptions options;
  bool auto_tether = false;
  std::shared_ptr<ServerStatus> status;
};

// The error run_server returns: the server cannot run.
struct ServerStopped {
  std::string text;
};

inline constexpr const char* kDriverInstallerName = "ViGEmBus_1.22.0_x64_x86_arm64.exe";

// Connects to the virtual-pad driver: the client, or the failure text.
using BusConnector = std::function<std::expected<VigemClient, std::string>()>;

// The driver installer beside the running executable, when it is there.
std::optional<std::string> driver_installer_path(const ProcessServices& services);

// The text shown when the driver stays unavailable.
std::string cannot_start_message(const std::string& failure);

// Connects to the driver; when that fails, prints why and, with the driver
// installer beside the executable and the user's consent, runs it elevated,
// waits for it and connects once more. The error is the "Cannot start:"
// message.
std::expected<VigemClient, std::string> connect_with_repair(const BusConnector& connect,
                                                            const ProcessServices& services);

// Never returns normally: an error when the virtual-pad driver is
// unavailable in window mode, or if the receive loop ever returned. Headless,
// an unavailable driver ends the process with exit code 1.
ServerStopped run_server(ServerLaunch launch);
ServerStopped run_server(ServerLaunch launch, const BusConnector& connect, const ProcessServices& services);

// The body of the "corvel-server" thread: runs the server, reports why it
// stopped, and returns that.
ServerStopped server_thread_main(ServerLaunch launch);

}  // namespace corvel
