/*
 * Reads the Wi-Fi tuning switch; unset or another value, such as "true", means off.
 */
#include "app/serve.h"

#include "platform/env.h"

namespace corvel {

bool wlan_enabled_by_environment() {
  const auto v = env_var("CORVEL_WLAN");
  return v && *v == "1";
}

}  // namespace corvel
