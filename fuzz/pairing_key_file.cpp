// The pairing-key file reader: the input is the content of
// "pairing_key.txt" in a data folder of the target's own (an empty input
// stands for a missing file). A valid key file is returned unchanged and
// left as it is; any other content is replaced by a new key, announced as
// malformed when it is UTF-8 text or longer than a key file is read. The key text also goes through the psk
// input and the "--key" value rule.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/files.h"
#include "temp_folder.h"
#include "server/pairing_key.h"
#include "util/utf.h"

using namespace corvel;

namespace {

// The data folder lies in the target's own folder.
std::string make_data_root() {
  const std::string& dir = fuzz_temp_folder();
  setenv("LOCALAPPDATA", dir.c_str(), 1);
  FUZZ_CHECK(data_dir() == join_path(dir, kDataFolderName));
  FUZZ_CHECK(create_directories(data_dir()).has_value());
  return dir;
}

bool is_lower_hex(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The key text a file holds by the reading rule: Unicode white space around
// it removed, A-Z lowered, then exactly 8 hex digits.
std::optional<std::string> key_in(std::string_view content) {
  auto cps = decode_utf8(content);
  if (!cps) return std::nullopt;
  std::size_t b = 0, e = cps->size();
  while (b < e && is_unicode_white_space((*cps)[b])) ++b;
  while (e > b && is_unicode_white_space((*cps)[e - 1])) --e;
  std::string text;
  for (std::size_t i = b; i < e; ++i) {
    const char32_t cp = (*cps)[i];
    if (cp >= 0x80) return std::nullopt;
    text.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
  }
  if (!is_lower_hex(text)) return std::nullopt;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = make_data_root();
  const std::string path = pairing_key_path();
  const std::string content(reinterpret_cast<const char*>(data), size);
  if (size == 0) {
    (void)remove_file(path);
  } else {
    FUZZ_CHECK(write_file(path, content).has_value());
  }

  std::string warnings;
  const auto key = load_or_create_pairing_key([&](std::string_view line) { warnings += line; });
  FUZZ_CHECK(key.has_value() && is_lower_hex(*key));
  const auto on_disk = read_file(path);
  FUZZ_CHECK(on_disk.has_value());
  // Only the first kMaxKeyFileBytes bytes are read: a longer file is malformed.
  const bool within = size <= kMaxKeyFileBytes;
  if (size > 0 && within && key_in(content)) {
    FUZZ_CHECK(*key == *key_in(content));
    FUZZ_CHECK(*on_disk == content);
    FUZZ_CHECK(warnings.empty());
  } else {
    FUZZ_CHECK(*on_disk == *key);
    const bool text = size > 0 && (!within || is_valid_utf8(content));
    FUZZ_CHECK(warnings == (text ? "pairing key at " + path + " is malformed \u2014 regenerating\n" : ""));
  }

  // The psk input of a key text is its 4 bytes, most significant first.
  const auto token = parse_key_text(*key);
  FUZZ_CHECK(token && key_text_of(*token) == *key);
  const auto ikm = psk_input(*key);
  FUZZ_CHECK(ikm.size() == 4 && ikm[0] == (*token >> 24 & 0xFF) && ikm[3] == (*token & 0xFF));

  // The content as a "--key" value or key text: what parses prints back as
  // the same number.
  if (const auto value = parse_key_text(content)) FUZZ_CHECK(parse_key_text(key_text_of(*value)) == value);
  if (const auto hex = decode_hex_pairs(content)) FUZZ_CHECK(hex->size() * 2 == content.size());
  return 0;
}
