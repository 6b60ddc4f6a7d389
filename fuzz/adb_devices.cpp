// The adb device listing: the input is what "adb devices" printed. One pass
// of the tunnel renews a reverse forwarding for exactly the serials of the
// lines whose second word is "device" (the heading line skipped), each a
// non-empty word of UTF-8 text, in listing order.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/console.h"
#include "usb/adb_tunnel.h"
#include "util/utf.h"

using namespace corvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConsoleCapture capture;
  static const bool installed = (install_console_capture(&capture), true);
  (void)installed;
  const std::string listing(reinterpret_cast<const char*>(data), size);

  std::vector<std::vector<std::string>> calls;
  AdbServices services;
  services.run = [&](const std::string&, const std::vector<std::string>& args) -> std::expected<ChildOutput, OsError> {
    calls.push_back(args);
    return ChildOutput{0, args == std::vector<std::string>{"devices"} ? listing : "", ""};
  };
  services.path_exists = [](const std::string&) { return false; };
  services.executable_path = [] { return std::optional<std::string>(); };
  services.env_var = [](std::string_view) { return std::optional<std::string>(); };
  services.sleep = [](std::chrono::seconds) {};

  AdbTunnelState state;
  const AdbTunnel tunnel{"adb", 7777};
  const auto pause = adb_tunnel_pass(tunnel, state, services);

  FUZZ_CHECK(!calls.empty() && calls[0] == std::vector<std::string>{"devices"});
  std::vector<std::string> serials;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const auto& c = calls[i];
    FUZZ_CHECK(c.size() == 5 && c[0] == "-s" && c[2] == "reverse" && c[3] == "tcp:7777" && c[4] == "tcp:7777");
    FUZZ_CHECK(!c[1].empty() && is_valid_utf8(c[1]) && split_white_space(c[1]).size() == 1);
    serials.push_back(c[1]);
  }
  FUZZ_CHECK(state.previous == serials);
  FUZZ_CHECK(serials.empty() ? pause >= std::chrono::seconds(10) : pause == std::chrono::seconds(5));

  // The cursor over the same text gives the same serials.
  const std::string text = utf16_to_utf8(utf8_to_utf16(listing));
  AdbDeviceCursor cursor(text);
  std::vector<std::string> walked;
  while (auto serial = next_adb_device(cursor)) walked.push_back(std::move(*serial));
  FUZZ_CHECK(walked == serials);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(serials.size() <= lines);
  (void)capture.take_out();
  (void)capture.take_err();
  return 0;
}
