#include "server/pairing_key.h"

#include <fmt/format.h>

#include <span>

#include "crypto/hkdf.h"
#include "crypto/secure_memory.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/random.h"
#include "util/utf.h"

namespace corvel {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Stricter than parse_key_text: exactly 8 digits and no '+', so a shortened or hand-edited file
// counts as malformed.
bool is_key_text(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string data_dir() {
  std::string base = ".";
  for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "HOME"}) {
    if (auto value = env_var(name)) {
      base = std::move(*value);
      break;
    }
  }
  return join_path(base, kDataFolderName);
}

std::string pairing_key_path() { return join_path(data_dir(), kPairingKeyFileName); }

std::string key_text_of(std::uint32_t token) { return fmt::format("{:08x}", token); }

std::optional<std::uint32_t> parse_key_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    // Another digit shifts value left by 4, so anything above 0x0FFFFFFF would lose its top digit.
    // "100000000" is refused at its ninth digit, while "000000001" passes because the check looks
    // at the value, not at the digit count.
    if (value > (UINT32_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

std::expected<std::string, std::string> load_or_create_pairing_key() {
  return load_or_create_pairing_key([](std::string_view line) { console_err(line); });
}

std::expected<std::string, std::string> load_or_create_pairing_key(
    const std::function<void(std::string_view)>& warn) {
  const std::string dir = data_dir();
  const std::string path = join_path(dir, kPairingKeyFileName);

  auto draw_key = []() -> std::expected<std::string, std::string> {
    std::array<std::uint8_t, 4> raw{};
    if (auto drawn = random_bytes(raw); !drawn) {
      return std::unexpected(fmt::format("BCryptGenRandom failed (status 0x{:X})", drawn.error()));
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", raw[0], raw[1], raw[2], raw[3]);
  };

  // One byte past the bound is enough to tell that a file is too long.
  const auto content = read_file_head(path, kMaxKeyFileBytes + 1);
  if (!content && !is_not_found(content.error())) {
    // The file is there but this user cannot read it: it may hold the key
    // every phone was paired with, so it is never overwritten.
    auto key = draw_key();
    if (key) {
      warn(fmt::format(
          "warn: could not read the pairing key at {} ({}) \u2014 leaving the file as it is and using a "
          "session-only key; the phone will need a re-scan after restart\n",
          path, content.error().text()));
    }
    return key;
  }
  // A missing or non-UTF-8 file is replaced without a word.
  if (content && (content->size() > kMaxKeyFileBytes || is_valid_utf8(*content))) {
    if (content->size() <= kMaxKeyFileBytes) {
      std::string text = ascii_lower(trim_white_space(*content));
      if (is_key_text(text)) return text;
    }
    warn(fmt::format("pairing key at {} is malformed \u2014 regenerating\n", path));
  }

  auto key = draw_key();
  if (!key) return key;

  // Written whole or not at all: a full disk or a crash never leaves an
  // empty or half-written key file behind.
  auto saved = create_directories(dir);
  if (saved) saved = replace_file(path, *key);
  if (!saved) {
    warn(fmt::format(
        "warn: could not persist the pairing key to {} ({}) \u2014 using a session-only key; "
        "the phone will need a re-scan after restart\n",
        path, saved.error().text()));
  }
  return key;
}

// A bad pair still moves the position on, so a loop until done() ends, and the failure flag stays
// set from then on. "4f" gives 4 << 4 | 15, which is 79. A call after the end gives 0 without
// counting as a failure.
std::uint8_t HexPairs::next() {
  if (done()) return 0;
  const int hi = hex_value(text_[pos_]);
  const int lo = hex_value(text_[pos_ + 1]);
  pos_ += 2;
  if (hi < 0 || lo < 0) {
    failed_ = true;
    return 0;
  }
  return static_cast<std::uint8_t>((hi << 4) | lo);
}

std::optional<std::vector<std::uint8_t>> decode_hex_pairs(std::string_view text) {
  // An odd length has to be caught here, because HexPairs stops before a single last character and
  // reports no failure for it.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  HexPairs pairs(text);
  while (!pairs.done()) out.push_back(pairs.next());
  if (pairs.failed()) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> psk_input(std::string_view key_text) {
  // "0a1b2c3d" becomes the four bytes 0a 1b 2c 3d, while "xyz" stays its three character codes.
  // Changing this choice would change the derived key, and both ends must derive the same one.
  bool all_hex = !key_text.empty() && key_text.size() % 2 == 0;
  for (char c : key_text) all_hex = all_hex && is_hex_digit(c);
  if (all_hex) {
    if (auto decoded = decode_hex_pairs(key_text)) return std::move(*decoded);
  }
  const auto raw = bytes_of(key_text);
  return {raw.begin(), raw.end()};
}

std::array<std::uint8_t, 32> derive_psk(std::string_view key_text) {
  std::vector<std::uint8_t> ikm = psk_input(key_text);
  std::vector<std::uint8_t> okm = hkdf_sha256({}, ikm, bytes_of(kPskInfo), 32);
  std::array<std::uint8_t, 32> psk{};
  for (std::size_t i = 0; i < psk.size() && i < okm.size(); ++i) psk[i] = okm[i];
  // Both buffers hold key material and are wiped once the result is copied out; the returned array
  // is the caller's to wipe.
  secure_wipe(okm);
  secure_wipe(ikm);
  return psk;
}

}  // namespace corvel
