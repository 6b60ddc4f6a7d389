#include "app/production_contexts.h"

#include <memory>

#include "netenv/lan_address.h"
#include "netenv/tether_detection_thread.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/wlan_api.h"
#include "server/housekeeping.h"
#include "server/net.h"
#include "server/pairing_key.h"
#include "vigem/vigem_client.h"

namespace corvel {

BusConnector production_bus_connector() {
  return [] { return connect_bus(system_bus_io()); };
}

ProcessServices production_process_services() {
  ProcessServices s;
  s.info_box = [](const std::string& text) { info_box(text); };
  s.ask_yes_no = [](const std::string& text) { return ask_yes_no(text); };
  s.run_elevated = [](const std::string& file, const std::string& parameters) {
    return run_elevated(file, parameters);
  };
  s.wait_and_close = [](ProcessHandle process, std::uint32_t timeout_ms) { wait_and_close(process, timeout_ms); };
  s.executable_path = [] { return executable_path(); };
  s.file_exists = [](const std::string& path) { return file_exists(path); };
  return s;
}

// Each context points at the same wlan_saved_state(), so one made later sees what a tuner saved
// through an earlier one.
WlanTunerContext production_wlan_tuner_context() {
  return WlanTunerContext{
      .api = load_wlan_api,
      .data_folder = data_dir,
      .state = &wlan_saved_state(),
      .out = console_out,
  };
}

LoopEnvironment production_loop_environment(bool wlan, bool auto_tether, std::vector<std::string> tether_subnets) {
  std::function<std::vector<std::string>()> detect = [] { return detect_tether_subnets(); };
  std::function<std::uint64_t()> detections;
  if (auto_tether) {
    auto thread = std::make_shared<TetherDetectionThread>(detect, std::move(tether_subnets), kTetherCheckInterval);
    detect = [thread] { return thread->latest(); };
    if (thread->running()) detections = [thread] { return thread->detections(); };
  }
  return LoopEnvironment{
      .start_wlan_tuner =
          [wlan] {
            auto tuner = std::make_shared<WlanTuner>(start_wlan_tuner(wlan, production_wlan_tuner_context()));
            return std::function<void(bool)>([tuner](bool connected) { tuner->set_phone_connected(connected); });
          },
      .detect_tether_subnets = std::move(detect),
      .adapters = [] { return list_adapters(); },
      .tether_detections = std::move(detections),
  };
}

void restore_wifi_settings_at_exit() { restore_wlan_settings(production_wlan_tuner_context()); }

}  // namespace corvel
