// The Wi-Fi tuner: while a network phone is connected, every connected Wi-Fi
// interface gets background scanning off and media streaming mode on; the
// previous values are put back when the last phone leaves or the process
// ends, and repaired from "wlan_restore.txt" at the next start after a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wlan_api.h"
#include "util/channel.h"

namespace corvel {

inline constexpr std::string_view kWlanRestoreFileName = "wlan_restore.txt";
inline constexpr std::uint32_t kWlanClientVersion = 2;
inline constexpr std::uint32_t kWlanOpcodeBackgroundScanEnabled = 2;
inline constexpr std::uint32_t kWlanOpcodeMediaStreamingMode = 3;
inline constexpr std::uint32_t kWlanInterfaceStateConnected = 1;
inline constexpr std::uint32_t kWlanMaxInterfaces = 16;

// The values one tuned interface had before tuning; a value is absent when
// its query failed.
struct SavedWlanSettings {
  std::optional<std::uint32_t> scan;
  WlanGuid interface_guid{};
  std::optional<std::uint32_t> stream;
  friend bool operator==(const SavedWlanSettings&, const SavedWlanSettings&) = default;
};

// What the tuner changed: present exactly while the settings are tuned, with
// the client handle that stays open until the restore.
struct WlanSavedState {
  struct Tuned {
    std::vector<SavedWlanSettings> records;
    void* handle = nullptr;
  };
  std::mutex lock;
  std::optional<Tuned> saved;
};

// The process-wide saved state.
WlanSavedState& wlan_saved_state();

// What the tuner works with. Production: load_wlan_api, data_dir, the
// process-wide saved state and standard output (the app layer builds it).
struct WlanTunerContext {
  std::function<const WlanApi*()> api;  // null result: the Wi-Fi API is absent
  std::function<std::string()> data_folder;
  WlanSavedState* state = nullptr;
  std::function<void(std::string_view)> out;
};

// The receive loop's handle to the tuner thread.
struct WlanTuner {
  std::optional<Sender<bool>> sender;
  bool last = false;

  // Passes connected on to the tuner only when it differs from the last value.
  void set_phone_connected(bool connected);
};

// Starts the "wlan-tuner" thread when enabled; a tuner without a sender when
// not enabled or when the thread could not be started (silently).
WlanTuner start_wlan_tuner(bool enabled, WlanTunerContext context);

// The tuner thread's body: the start-up recovery, then tune on true and
// restore on false until the channel closes, which restores too.
void run_wlan_tuner(Receiver<bool> receiver, const WlanTunerContext& context);

// The steps, on an explicit context.
void recover_wlan_settings(const WlanTunerContext& context);
void tune_wlan_settings(const WlanTunerContext& context);
void restore_wlan_settings(const WlanTunerContext& context);

// One restore-file line: "{guid} {scan} {stream}\n", the GUID as 32 lowercase
// hex digits in memory order, each value in decimal or "-" when absent.
std::string format_restore_line(const SavedWlanSettings& record);

// One restore-file line read back (without its line end): none when it has
// fewer than three tokens or the GUID token is malformed; a value that does
// not parse is absent.
std::optional<SavedWlanSettings> parse_restore_line(std::string_view line);

}  // namespace corvel
