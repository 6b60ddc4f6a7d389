/*
 * Carries connection changes over a channel to a worker thread, which changes Wi-Fi settings and
 * later puts the old values back. While tuned, those values are held in the mutex-guarded saved
 * state for a normal restore, and written to a text file for the recovery at the next start.
 * Recovery has to run before the first tuning, because tuning overwrites that file. The client
 * handle opened by tuning passes into the saved state and is closed by the restore.
 */
#include "netenv/wlan_tuner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "util/utf.h"

namespace corvel {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters as one byte: two hex digits, or '+' and one hex digit.
std::optional<std::uint8_t> parse_hex_pair(char a, char b) {
  // The second character must be a hex digit in either form: "+f" gives 15 and "1f" gives 31,
  // while "f+" is refused.
  const int low = hex_digit(b);
  if (low < 0) return std::nullopt;
  if (a == '+') return static_cast<std::uint8_t>(low);
  const int high = hex_digit(a);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::optional<WlanGuid> parse_guid_token(std::string_view token) {
  // The exact length keeps the highest index used below, 2 * 15 + 1 = 31, inside the token.
  if (token.size() != 32) return std::nullopt;
  WlanGuid guid{};
  for (std::size_t i = 0; i < 16; ++i) {
    const auto byte = parse_hex_pair(token[2 * i], token[2 * i + 1]);
    if (!byte) return std::nullopt;
    guid.bytes[i] = *byte;
  }
  return guid;
}

// Unsigned 32-bit decimal: an optional leading '+', then digits only.
std::optional<std::uint32_t> parse_value_token(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the token is. 4294967295 passes and 4294967296 is
    // refused at its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The "-" is no decimal number, so parse_value_token reads it back as absent and a missing value
// survives the round trip through the file.
std::string value_text(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("{}", *value) : std::string("-");
}

std::string set_result_text(std::uint32_t result) {
  return result == 0 ? std::string("ok") : fmt::format("refused, error {}", result);
}

std::string restore_file_path(const WlanTunerContext& context) {
  return join_path(context.data_folder(), kWlanRestoreFileName);
}

std::uint32_t set_value(const WlanApi& api, void* handle, const WlanGuid& guid, std::uint32_t opcode,
                        std::uint32_t value) {
  return api.WlanSetInterface(handle, &guid, opcode, sizeof value, &value, nullptr);
}

// A query succeeds when the call returns 0 and hands back data; its value is
// the data's first 32-bit word, or 0 when fewer than 4 bytes came back.
std::optional<std::uint32_t> query_value(const WlanApi& api, void* handle, const WlanGuid& guid,
                                         std::uint32_t opcode) {
  std::uint32_t size = 0;
  void* data = nullptr;
  std::uint32_t value_type = 0;
  const std::uint32_t result =
      api.WlanQueryInterface(handle, &guid, opcode, nullptr, &size, &data, &value_type);
  std::optional<std::uint32_t> value;
  if (result == 0 && data != nullptr) {
    std::uint32_t word = 0;
    if (size >= sizeof word) std::memcpy(&word, data, sizeof word);
    value = word;
  }
  // The buffer is released whenever one was handed back, even if the call reported an error.
  if (data != nullptr) api.WlanFreeMemory(data);
  return value;
}

// The GUIDs of the connected interfaces among the first 16 entries; none when
// the list could not be had.
std::optional<std::vector<WlanGuid>> connected_interfaces(const WlanApi& api, void* handle) {
  WLAN_INTERFACE_INFO_LIST* list = nullptr;
  if (api.WlanEnumInterfaces(handle, nullptr, &list) != 0 || list == nullptr) return std::nullopt;
  std::vector<WlanGuid> guids;
  const std::uint32_t count = std::min(list->dwNumberOfItems, kWlanMaxInterfaces);
  const WLAN_INTERFACE_INFO* entries = list->InterfaceInfo;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The GUID is copied out, so the result stays valid after the list is freed below.
    if (entries[i].isState == kWlanInterfaceStateConnected) guids.push_back(entries[i].InterfaceGuid);
  }
  api.WlanFreeMemory(list);
  return guids;
}

}  // namespace

WlanSavedState& wlan_saved_state() {
  static WlanSavedState state;
  return state;
}

// With scan 1 and no stream value, the line is the 32 hex digits followed by " 1 -". The
// zero-padded width of two matters, since a byte of 10 must become "0a" for the GUID token to keep
// its fixed length.
std::string format_restore_line(const SavedWlanSettings& record) {
  std::string guid;
  guid.reserve(32);
  for (std::uint8_t byte : record.interface_guid.bytes) guid += fmt::format("{:02x}", byte);
  return fmt::format("{} {} {}\n", guid, value_text(record.scan), value_text(record.stream));
}

// Tokens after the third are ignored. A bad value token costs only that value, while a bad GUID
// costs the whole line, as there is then no interface to apply it to.
std::optional<SavedWlanSettings> parse_restore_line(std::string_view line) {
  const std::vector<std::string> tokens = split_white_space(line);
  if (tokens.size() < 3) return std::nullopt;
  const auto guid = parse_guid_token(tokens[0]);
  if (!guid) return std::nullopt;
  return SavedWlanSettings{
      .scan = parse_value_token(tokens[1]),
      .interface_guid = *guid,
      .stream = parse_value_token(tokens[2]),
  };
}

void recover_wlan_settings(const WlanTunerContext& context) {
  const std::string path = restore_file_path(context);
  const auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return;
  const WlanApi* api = context.api();
  if (api == nullptr) return;  // the file stays for a PC that has the API
  std::uint32_t negotiated = 0;
  void* handle = nullptr;
  // Leaving here also keeps the file, so the next start can try again.
  if (api->WlanOpenHandle(kWlanClientVersion, nullptr, &negotiated, &handle) != 0) return;

  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line end is still handled: end is npos, line takes all that remains,
    // and rest becomes empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto record = parse_restore_line(line);
    // An unreadable line is passed over so that the records after it are still applied.
    if (!record) continue;
    if (record->scan) {
      set_value(*api, handle, record->interface_guid, kWlanOpcodeBackgroundScanEnabled, *record->scan);
    }
    if (record->stream) {
      set_value(*api, handle, record->interface_guid, kWlanOpcodeMediaStreamingMode, *record->stream);
    }
  }

  api->WlanCloseHandle(handle, nullptr);
  (void)remove_file(path);
  context.out("wifi    : restored Wi-Fi settings left by a previous run that did not close cleanly\n");
}

void tune_wlan_settings(const WlanTunerContext& context) {
  const WlanApi* api = context.api();
  if (api == nullptr) {
    context.out("wifi    : Wi-Fi API not available on this PC \u2014 nothing to tune\n");
    return;
  }
  WlanSavedState& state = *context.state;
  std::lock_guard lock(state.lock);
  // A second pass would query the already tuned values and record them as the originals, in memory
  // and in the file.
  if (state.saved) return;  // already tuned

  std::uint32_t negotiated = 0;
  void* handle = nullptr;
  if (api->WlanOpenHandle(kWlanClientVersion, nullptr, &negotiated, &handle) != 0) return;
  const auto guids = connected_interfaces(*api, handle);
  // With nothing to tune, the handle is closed here and saved stays empty, so a later call starts
  // afresh.
  if (!guids || guids->empty()) {
    api->WlanCloseHandle(handle, nullptr);
    return;
  }

  std::vector<SavedWlanSettings> records;
  records.reserve(guids->size());
  // Every interface is queried before any is changed, because the file written next must hold the
  // complete set of original values.
  for (const WlanGuid& guid : *guids) {
    SavedWlanSettings record;
    record.interface_guid = guid;
    record.scan = query_value(*api, handle, guid, kWlanOpcodeBackgroundScanEnabled);
    record.stream = query_value(*api, handle, guid, kWlanOpcodeMediaStreamingMode);
    records.push_back(record);
  }

  // The restore file comes first, so that a crash while tuned can be
  // repaired; it is best-effort.
  std::string restore_text;
  for (const SavedWlanSettings& record : records) restore_text += format_restore_line(record);
  const std::string folder = context.data_folder();
  (void)create_directories(folder);
  (void)write_file(join_path(folder, kWlanRestoreFileName), restore_text);

  for (const SavedWlanSettings& record : records) {
    // A refused change is only reported. The record is kept either way, so the restore sets the
    // old value again whether or not the change took effect.
    const std::uint32_t scan_result =
        set_value(*api, handle, record.interface_guid, kWlanOpcodeBackgroundScanEnabled, 0);
    const std::uint32_t stream_result =
        set_value(*api, handle, record.interface_guid, kWlanOpcodeMediaStreamingMode, 1);
    context.out(fmt::format(
        "wifi    : phone connected -> background scan off ({}), streaming mode on ({}) [was scan={} "
        "stream={}]\n",
        set_result_text(scan_result), set_result_text(stream_result), value_text(record.scan),
        value_text(record.stream)));
  }

  // From here the saved state owns the open handle; filling it is also what marks the settings as
  // tuned.
  state.saved = WlanSavedState::Tuned{std::move(records), handle};
}

void restore_wlan_settings(const WlanTunerContext& context) {
  const WlanApi* api = context.api();
  if (api == nullptr) return;
  WlanSavedState& state = *context.state;
  std::lock_guard lock(state.lock);
  // Makes a repeated restore do nothing, which the final call in run_wlan_tuner relies on when the
  // last message was already false.
  if (!state.saved) return;
  const WlanSavedState::Tuned tuned = std::move(*state.saved);
  // Moving from the contents leaves the optional engaged, so it takes this reset to mark the
  // settings as no longer tuned.
  state.saved.reset();

  for (const SavedWlanSettings& record : tuned.records) {
    // A value whose query failed has no original to go back to and is skipped.
    if (record.scan) {
      set_value(*api, tuned.handle, record.interface_guid, kWlanOpcodeBackgroundScanEnabled, *record.scan);
    }
    if (record.stream) {
      set_value(*api, tuned.handle, record.interface_guid, kWlanOpcodeMediaStreamingMode, *record.stream);
    }
  }
  // The file is removed only after the values have been set, so a crash partway through leaves it
  // for the next start to repair from.
  api->WlanCloseHandle(tuned.handle, nullptr);
  (void)remove_file(restore_file_path(context));
  context.out("wifi    : no phone connected -> original Wi-Fi settings restored\n");
}

void run_wlan_tuner(Receiver<bool> receiver, const WlanTunerContext& context) {
  recover_wlan_settings(context);
  // The loop tests whether a message arrived, not its value: a received false still enters the
  // body, and only an empty result ends the loop.
  while (const std::optional<bool> connected = receiver.recv()) {
    if (*connected) {
      tune_wlan_settings(context);
    } else {
      restore_wlan_settings(context);
    }
  }
  // Covers a channel that closes while the settings are still tuned.
  restore_wlan_settings(context);
}

void WlanTuner::set_phone_connected(bool connected) {
  // Since last begins as false, a first call with false sends nothing. Neither field is locked, so
  // calls must not overlap.
  if (connected == last) return;
  last = connected;
  if (sender) sender->send(connected);
}

WlanTuner start_wlan_tuner(bool enabled, WlanTunerContext context) {
  WlanTuner tuner;
  if (!enabled) return tuner;
  // The receiver goes to the thread and the sender to the returned tuner. Destroying that sender
  // closes the channel, which ends the thread's loop.
  auto [sender, receiver] = make_channel<bool>();
  // std::function needs a copyable body; the thread takes the receiver out.
  auto shared_receiver = std::make_shared<Receiver<bool>>(std::move(receiver));
  auto started = spawn_thread("wlan-tuner", 0, [shared_receiver, context = std::move(context)] {
    run_wlan_tuner(std::move(*shared_receiver), context);
  });
  if (!started) return tuner;  // both ends are dropped; tuning stays off
  tuner.sender = std::move(sender);
  return tuner;
}

}  // namespace corvel
