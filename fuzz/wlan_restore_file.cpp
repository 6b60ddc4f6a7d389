// The Wi-Fi restore-file reader: the input is the content of
// "wlan_restore.txt" that the start-up recovery finds, run against a table
// of test functions in place of wlanapi.dll. Every line that reads as a
// record sets exactly its values, in file order; the file goes and the
// recovery line is printed once text was read; a record prints back as a
// line that reads as the same record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fakes/fake_wlan_api.h"
#include "fuzz_check.h"
#include "netenv/wlan_tuner.h"
#include "platform/files.h"
#include "temp_folder.h"
#include "util/utf.h"

using namespace corvel;

namespace {

std::string hex_of(const WlanGuid& guid) {
  std::string out;
  for (std::uint8_t b : guid.bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A record printed and read back is the same record.
void check_round_trip(const SavedWlanSettings& record) {
  std::string line = format_restore_line(record);
  FUZZ_CHECK(line.size() >= 2 && line.back() == '\n');
  line.pop_back();
  FUZZ_CHECK(parse_restore_line(line) == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = fuzz_temp_folder();
  static const bool made = create_directories(folder).has_value();
  FUZZ_CHECK(made);
  const std::string path = join_path(folder, kWlanRestoreFileName);
  const std::string content(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(write_file(path, content).has_value());

  fakes::fake_wlan_reset();
  std::string out;
  const WlanTunerContext context{
      .api = [] { return fakes::fake_wlan_api(); },
      .data_folder = [] { return folder; },
      .state = nullptr,
      .out = [&](std::string_view text) { out += text; },
  };
  recover_wlan_settings(context);

  // What the lines ask for, line by line ('\r' before '\n' dropped).
  std::vector<std::string> expected;
  if (is_valid_utf8(content)) {
    expected.push_back("open 2");
    std::string_view rest = content;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      const auto record = parse_restore_line(line);
      if (!record) {
        // Three tokens led by 32 hex digits always read.
        const auto tokens = split_white_space(line);
        FUZZ_CHECK(tokens.size() < 3 || tokens[0].size() != 32 ||
                   tokens[0].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos);
        continue;
      }
      check_round_trip(*record);
      const std::string guid = hex_of(record->interface_guid);
      if (record->scan) expected.push_back(fmt::format("set h1 {} 2 {}", guid, *record->scan));
      if (record->stream) expected.push_back(fmt::format("set h1 {} 3 {}", guid, *record->stream));
    }
    expected.push_back("close h1");
  }
  FUZZ_CHECK(fakes::fake_wlan_log() == expected);
  FUZZ_CHECK(fakes::fake_wlan_open_handles() == 0);
  FUZZ_CHECK(file_exists(path) == !is_valid_utf8(content));
  FUZZ_CHECK(out == (is_valid_utf8(content)
                         ? "wifi    : restored Wi-Fi settings left by a previous run that did not close cleanly\n"
                         : ""));

  // The first 25 bytes as a record of their own.
  if (size >= 25) {
    SavedWlanSettings record;
    std::copy_n(data, 16, record.interface_guid.bytes);
    std::uint32_t scan, stream;
    std::memcpy(&scan, data + 16, 4);
    std::memcpy(&stream, data + 20, 4);
    if (data[24] & 1) record.scan = scan;
    if (data[24] & 2) record.stream = stream;
    check_round_trip(record);
  }
  return 0;
}
