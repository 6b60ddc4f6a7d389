#include "app/serve.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/production_contexts.h"
#include "platform/env.h"
#include "server/receive_loop.h"

namespace corvel {

bool wlan_enabled_by_environment() {
  const auto v = env_var("CORVEL_WLAN");
  return v && *v == "1";
}

void serve(UdpSocket& socket, std::shared_ptr<InputServer> server, bool verbose, bool auto_tether,
                        std::shared_ptr<ServerStatus> status, bool wlan_always) {
  std::vector<std::string> tether_subnets;
  {
    std::lock_guard lock(server->mutex);
    tether_subnets = server->settings.tether_subnets;
  }
  ReceiveLoop loop(
      socket, std::move(server), verbose, auto_tether, std::move(status),
      production_loop_environment(wlan_always || wlan_enabled_by_environment(), auto_tether, std::move(tether_subnets)));
  loop.set_up();
  loop.run();
}

}  // namespace corvel
