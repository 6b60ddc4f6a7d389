// The receive loop in production: built around the server record with the
// real network environment, and run for ever.
#pragma once

#include <memory>

#include "platform/udp_socket.h"
#include "server/server_state.h"
#include "server/server_status.h"

namespace corvel {

// CORVEL_WLAN exactly "1".
bool wlan_enabled_by_environment();

// Runs the receive loop for ever. wlan_always: the virtual-pad server always
// tunes the Wi-Fi; the dry run only when CORVEL_WLAN is "1".
[[noreturn]] void serve(UdpSocket& socket, std::shared_ptr<InputServer> server, bool verbose, bool auto_tether,
                        std::shared_ptr<ServerStatus> status, bool wlan_always);

}  // namespace corvel
