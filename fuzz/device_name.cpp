// The device-name parser. The input is laid over a packet of 48 bytes; its
// first byte chooses whether the magic, version and length are forced to
// valid values so that most runs reach the text rules.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "fuzz_check.h"
#include "server/datagram.h"
#include "util/utf.h"

using namespace corvel;

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Whether every code point of `part` appears in `whole` in the same order.
bool is_subsequence(std::u32string_view part, std::u32string_view whole) {
  std::size_t i = 0;
  for (char32_t cp : whole)
    if (i < part.size() && part[i] == cp) ++i;
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::array<std::uint8_t, kDeviceNameSize> packet{};
  std::copy_n(data + 1, std::min(size - 1, packet.size()), packet.begin());
  if (mode & 1) {
    std::memcpy(packet.data(), "KVN", 3);
    packet[3] = 1;
  }
  if (mode & 2) packet[4] = static_cast<std::uint8_t>(1 + packet[4] % 43);

  const auto name = parse_device_name(packet);
  // Any other length is never a name.
  if (size - 1 < kDeviceNameSize) FUZZ_CHECK(!parse_device_name(std::span<const std::uint8_t>(data + 1, size - 1)));

  const bool header_ok = std::memcmp(packet.data(), "KVN", 3) == 0 && packet[3] == 1 && packet[4] >= 1 &&
                         packet[4] <= 43;
  if (!header_ok) {
    FUZZ_CHECK(!name);
    return 0;
  }
  const std::string_view raw(reinterpret_cast<const char*>(packet.data() + 5), packet[4]);
  const auto raw_cps = decode_utf8(raw);
  if (!raw_cps) {
    FUZZ_CHECK(!name);
    return 0;
  }
  if (!name) {
    // Nothing but controls and white space.
    FUZZ_CHECK(std::all_of(raw_cps->begin(), raw_cps->end(),
                           [](char32_t cp) { return is_control(cp) || is_unicode_white_space(cp); }));
    return 0;
  }
  const auto cps = decode_utf8(*name);
  FUZZ_CHECK(cps && !cps->empty() && cps->size() <= 24);
  FUZZ_CHECK(!is_unicode_white_space(cps->front()) && !is_unicode_white_space(cps->back()));
  FUZZ_CHECK(std::none_of(cps->begin(), cps->end(), is_control));
  FUZZ_CHECK(is_subsequence(*cps, *raw_cps));
  // Bytes after the name are never looked at.
  std::array<std::uint8_t, kDeviceNameSize> refilled = packet;
  for (std::size_t i = 5 + packet[4]; i < refilled.size(); ++i) refilled[i] = static_cast<std::uint8_t>(~refilled[i]);
  FUZZ_CHECK(parse_device_name(refilled) == name);
  return 0;
}
