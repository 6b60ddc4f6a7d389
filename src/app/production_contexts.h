// The real services behind the seams the server's parts take: the driver
// connector, the process services, the Wi-Fi tuner's context and the receive
// loop's network environment.
#pragma once

#include "app/bootstrap.h"
#include "netenv/wlan_tuner.h"
#include "platform/process.h"
#include "server/receive_loop.h"

namespace corvel {

// Connects to the virtual-pad driver through the system's bus I/O.
BusConnector production_bus_connector();

// Message boxes, elevation and the executable's own path, as the system
// offers them.
ProcessServices production_process_services();

// The Native Wi-Fi API, the per-user data folder, the process-wide saved
// state and standard output.
WlanTunerContext production_wlan_tuner_context();

// The receive loop's environment: the Wi-Fi tuner (started only when wlan is
// true), the tether detection and the system's adapter list.
LoopEnvironment production_loop_environment(bool wlan);

// Puts the Wi-Fi settings the tuner changed back, if any; the main thread
// calls it before the process exits.
void restore_wifi_settings_at_exit();

}  // namespace corvel
