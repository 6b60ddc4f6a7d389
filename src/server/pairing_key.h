// The pairing key, its file in the per-user data folder, and the pre-shared
// key of the vyr protocol derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

inline constexpr std::string_view kDataFolderName = "CorvelServer";
inline constexpr std::string_view kPairingKeyFileName = "pairing_key.txt";
inline constexpr std::string_view kPskInfo = "vyr psk v1";
// The longest key file that is read: the 8 hex digits with plenty of white
// space around them. A longer file is malformed and is not read further.
inline constexpr std::size_t kMaxKeyFileBytes = 256;

// The per-user data folder: the first of LOCALAPPDATA, USERPROFILE and HOME
// that is set and valid Unicode (a set but empty value counts), else ".",
// joined with "CorvelServer". Computed from the environment on every call;
// the folder is not created.
std::string data_dir();

// data_dir joined with "pairing_key.txt".
std::string pairing_key_path();

// The token as its key text: 8 lowercase hex digits, leading zeros kept.
std::string key_text_of(std::uint32_t token);

// A key text's token: one optional leading "+", then one or more hex digits
// (either case, leading zeros allowed) whose value fits in 32 bits.
std::optional<std::uint32_t> parse_key_text(std::string_view text);

// Reads the key text from the key file, or makes a new random key and tries
// to save it. A key file that is there but cannot be read is left alone and
// the new key lives for this run only. Returns the key text, or an error
// text when no random bytes could be drawn. Warnings go to `warn` (standard
// error by default).
std::expected<std::string, std::string> load_or_create_pairing_key();
std::expected<std::string, std::string> load_or_create_pairing_key(
    const std::function<void(std::string_view)>& warn);

// Reads a text of even length two characters at a time, each pair as one
// hexadecimal byte. After the end, failed() tells whether a pair was not a
// hexadecimal number; such a pair yields 0.
class HexPairs {
 public:
  explicit HexPairs(std::string_view text) : text_(text) {}
  bool done() const { return pos_ + 2 > text_.size(); }
  std::uint8_t next();
  bool failed() const { return failed_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// All bytes of a hex text of even length; none for an odd length or a pair
// that is not two hex digits.
std::optional<std::vector<std::uint8_t>> decode_hex_pairs(std::string_view text);

// The input keying material of the psk: the decoded bytes when the key text
// is a non-empty, even-length run of hex digits, else its bytes unchanged.
std::vector<std::uint8_t> psk_input(std::string_view key_text);

// HKDF-SHA256 with an empty salt, psk_input(key_text) and the info
// "vyr psk v1": 32 bytes.
std::array<std::uint8_t, 32> derive_psk(std::string_view key_text);

}  // namespace corvel
