// The receive loop in production: built around the server record with the
// real network environment, and run for ever.
#pragma once

#include <memory>

#include "app/production_contexts.h"
#include "platform/udp_socket.h"
#include "server/pad_backend.h"
#include "server/receive_loop.h"
#include "server/server_state.h"
#include "server/server_status.h"

namespace corvel {

// CORVEL_WLAN exactly "1".
bool wlan_enabled_by_environment();

// Runs the receive loop for ever. wlan_always: the virtual-pad server always
// tunes the Wi-Fi; the dry run only when CORVEL_WLAN is "1".
template <PadBackend B>
[[noreturn]] void serve(UdpSocket& socket, std::shared_ptr<InputServer<B>> server, bool verbose, bool auto_tether,
                        std::shared_ptr<ServerStatus> status, bool wlan_always) {
  ReceiveLoop<B> loop(socket, std::move(server), verbose, auto_tether, std::move(status),
                      production_loop_environment(wlan_always || wlan_enabled_by_environment()));
  loop.set_up();
  loop.run();
}

}  // namespace corvel
