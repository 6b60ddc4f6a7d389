#include "server/pairing_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/hex.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "util/utf.h"
#else
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

namespace corvel {
namespace {

using test::ScopedEnv;
using test::TempDir;

#ifdef _WIN32
// The expected paths are built with the system's own separator, which the joined helper below also
// looks for at the end of the base.
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// An empty base gives the bare name, since a leading separator would turn it into a path from the
// root. Testing for empty first also keeps back() from being called on an empty string.
std::string joined(const std::string& base, const std::string& name) {
  return base.empty() || base.back() == kSep ? base + name : base + kSep + name;
}

// The three variables of the data folder, each set (possibly empty) or unset.
struct DataDirCase {
  // An unset variable and an empty one are different cases: the search passes over the first and
  // stops at the second.
  std::optional<std::string> local_app_data, user_profile, home;
  std::string expected;
};

TEST(DataDir, TakesTheFirstVariableThatIsSet) {
  const std::vector<DataDirCase> cases = {
      {"/la", "/up", "/h", joined("/la", "CorvelServer")},
      {std::nullopt, "/up", "/h", joined("/up", "CorvelServer")},
      {std::nullopt, std::nullopt, "/h", joined("/h", "CorvelServer")},
      {std::nullopt, std::nullopt, std::nullopt, joined(".", "CorvelServer")},
      // Set but empty counts, and gives a path relative to the current folder.
      {"", "/up", "/h", "CorvelServer"},
      {std::nullopt, "", "/h", "CorvelServer"},
      // A base that already ends in a separator gets no second one.
      {std::string("/la") + kSep, std::nullopt, std::nullopt, joined("/la", "CorvelServer")},
  };
  // Each round sets or clears all three variables, so values from the machine running the test
  // cannot decide a case.
  for (const auto& c : cases) {
    ScopedEnv la("LOCALAPPDATA", c.local_app_data);
    ScopedEnv up("USERPROFILE", c.user_profile);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected) << c.local_app_data.value_or("<unset>") << " "
                                      << c.user_profile.value_or("<unset>") << " "
                                      << c.home.value_or("<unset>");
    EXPECT_EQ(pairing_key_path(), joined(c.expected, "pairing_key.txt"));
  }
}

#ifndef _WIN32
TEST(DataDir, SkipsAVariableThatIsNotUnicode) {
  // The byte 0xff does not occur in UTF-8. Unlike an empty value, such a value is treated as
  // unset, and the search moves on to HOME.
  ScopedEnv la("LOCALAPPDATA", std::string("/bad\xff"));
  ScopedEnv up("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", "/h");
  EXPECT_EQ(data_dir(), "/h/CorvelServer");
}
#endif

// Formatting gives eight lower-case digits with leading zeros. Parsing accepts more: either case,
// one plus sign and any number of leading zeros.
TEST(KeyText, FormatsAndParses) {
  EXPECT_EQ(key_text_of(0), "00000000");
  EXPECT_EQ(key_text_of(0x1f), "0000001f");
  EXPECT_EQ(key_text_of(0xABCDEF12u), "abcdef12");
  EXPECT_EQ(parse_key_text("abcdef12"), 0xabcdef12u);
  EXPECT_EQ(parse_key_text("ABCDEF12"), 0xabcdef12u);
  EXPECT_EQ(parse_key_text("+0001"), 1u);
  // The limit is on the value, not on the number of digits: these 17 digits still fit in 32 bits,
  // while 100000000 in the next list is 2^32 and does not.
  EXPECT_EQ(parse_key_text("000000000ffffffff"), 0xffffffffu);
  for (const char* bad : {"", "+", "-1", "100000000", "12 4", "0x12", "g"}) {
    EXPECT_EQ(parse_key_text(bad), std::nullopt) << bad;
  }
}

// A data folder of its own, reached through LOCALAPPDATA.
class PairingKeyFile : public testing::Test {
 protected:
  // The order of these two members matters: the folder must exist before env_ reads its path, and
  // it is destroyed after env_.
  TempDir base_{"corvel-key"};
  ScopedEnv env_{"LOCALAPPDATA", base_.str()};
  std::vector<std::string> warnings_;

  std::string folder() const { return joined(base_.str(), "CorvelServer"); }
  std::string path() const { return joined(folder(), "pairing_key.txt"); }

  void put(const std::string& bytes) {
    ASSERT_TRUE(create_directories(folder()));
    ASSERT_TRUE(write_file(path(), bytes));
  }
  // The placeholder is not a possible key text, so a missing file fails a comparison with a key
  // instead of matching it by chance.
  std::string file() const {
    auto content = read_file(path());
    return content ? *content : std::string("<missing>");
  }
  std::expected<std::string, std::string> load() {
    // Each warning is copied into a string, because the view is only sure to be valid during the
    // call.
    return load_or_create_pairing_key([this](std::string_view line) { warnings_.emplace_back(line); });
  }
  // Stricter than parse_key_text: exactly eight digits and no capitals, the form in which a key is
  // returned and saved.
  static bool is_key_text(const std::string& s) {
    if (s.size() != 8) return false;
    for (char c : s) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
};

TEST_F(PairingKeyFile, MissingFileMakesAndSavesANewKey) {
  auto key = load();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_TRUE(is_key_text(*key)) << *key;
  EXPECT_EQ(file(), *key);  // exactly 8 bytes, no line end
  EXPECT_TRUE(warnings_.empty());

  // The next start finds and keeps it.
  auto again = load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *key);
}

TEST_F(PairingKeyFile, TolerantReadingLeavesTheFileAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0a1b2c3d", "0a1b2c3d"},
      {"0A1B2C3D", "0a1b2c3d"},
      {"  0a1b2c3d  ", "0a1b2c3d"},
      {"0a1b2c3d\r\n", "0a1b2c3d"},
      {"\t0A1b2C3d\n", "0a1b2c3d"},
      // Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE) is trimmed too.
      {"\xC2\xA0" "0a1b2c3d\xE3\x80\x80", "0a1b2c3d"},
  };
  // Only the returned key is trimmed and put in lower case. The file keeps its bytes, so reading a
  // key edited by hand does not rewrite it.
  for (const auto& [content, expected] : cases) {
    put(content);
    auto key = load();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, expected) << content;
    EXPECT_EQ(file(), content) << "the file was rewritten";
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(PairingKeyFile, MalformedKeyIsReportedAndReplaced) {
  // The length must be exactly eight after trimming. Parsing as a number would not be enough:
  // 0a1b2c3d4 has nine digits but its value 0xa1b2c3d4 fits in 32 bits, and 0a1b2c3 would simply
  // be a smaller number.
  for (const std::string bad : {"0a1b2c3", "0a1b2c3d4", "0a1b2c3g", "0a1b 2c3", "", "   ", "0x1b2c3d"}) {
    warnings_.clear();
    put(bad);
    auto key = load();
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(is_key_text(*key)) << *key;
    EXPECT_EQ(file(), *key) << "not replaced: [" << bad << "]";
    ASSERT_EQ(warnings_.size(), 1u) << "[" << bad << "]";
    EXPECT_EQ(warnings_[0], "pairing key at " + path() + " is malformed \xE2\x80\x94 regenerating\n");
  }
}

TEST_F(PairingKeyFile, InvalidUtf8IsReplacedSilently) {
  // Content that is not valid text is handled like a file that cannot be read: a new key is saved
  // without the warning about a malformed one.
  put("0a1b2c3\xff");
  auto key = load();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(is_key_text(*key));
  EXPECT_EQ(file(), *key);
  EXPECT_TRUE(warnings_.empty());
}

const std::string kPersistWarningStart = "warn: could not persist the pairing key to ";
const std::string kPersistWarningEnd =
    ") \xE2\x80\x94 using a session-only key; the phone will need a re-scan after restart\n";

// The text between the fixed start and end is the system's own and differs by platform, so only
// its error code marker is checked.
void expect_persist_warning(const std::vector<std::string>& warnings, const std::string& path) {
  ASSERT_EQ(warnings.size(), 1u);
  const std::string& w = warnings[0];
  const std::string start = kPersistWarningStart + path + " (";
  EXPECT_EQ(w.substr(0, start.size()), start) << w;
  // Must hold before the next substr: on a shorter text the unsigned subtraction would wrap, and
  // start and end could overlap in the same characters.
  ASSERT_GE(w.size(), start.size() + kPersistWarningEnd.size());
  EXPECT_EQ(w.substr(w.size() - kPersistWarningEnd.size()), kPersistWarningEnd) << w;
  // The system's error text ends in its code.
  EXPECT_NE(w.find("(os error "), std::string::npos) << w;
}

// A file where the data folder should be: the folder cannot be made, on any
// system and for any user.
TEST_F(PairingKeyFile, UnwritableFolderGivesASessionOnlyKey) {
  ASSERT_TRUE(write_file(folder(), "not a folder"));
  auto key = load();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(is_key_text(*key));
  expect_persist_warning(warnings_, path());

  // The next start makes yet another key (equal only by a 1 in 2^32 chance).
  warnings_.clear();
  // A session-only key is not remembered between loads, so the second call draws a new one and
  // warns again.
  auto next = load();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, *key);
  EXPECT_EQ(warnings_.size(), 1u);
}

// The line for a key file that is there but cannot be read.
void expect_unreadable_warning(const std::vector<std::string>& warnings, const std::string& path) {
  ASSERT_EQ(warnings.size(), 1u);
  const std::string& w = warnings[0];
  const std::string start = "warn: could not read the pairing key at " + path + " (";
  const std::string end =
      ") \xE2\x80\x94 leaving the file as it is and using a session-only key; the phone will need a re-scan "
      "after restart\n";
  EXPECT_EQ(w.substr(0, start.size()), start) << w;
  ASSERT_GE(w.size(), start.size() + end.size()) << w;
  EXPECT_EQ(w.substr(w.size() - end.size()), end) << w;
  EXPECT_NE(w.find("(os error "), std::string::npos) << w;
}

// A folder at the key file's path is there but cannot be read as a file:
// a session-only key, and the folder is not touched.
TEST_F(PairingKeyFile, AFolderAtTheKeyPathGivesASessionOnlyKey) {
  ASSERT_TRUE(create_directories(path()));
  ASSERT_TRUE(write_file(joined(path(), "inside"), "kept"));
  auto key = load();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(is_key_text(*key));
  expect_unreadable_warning(warnings_, path());
  EXPECT_EQ(read_file(joined(path(), "inside")).value_or("<missing>"), "kept");
}

// Only the first bytes are read: a key file longer than a key with some
// white space around it is malformed, however it ends.
TEST_F(PairingKeyFile, AKeyFileLongerThanTheBoundIsMalformed) {
  const std::string at_bound = "0a1b2c3d" + std::string(kMaxKeyFileBytes - 8, ' ');
  put(at_bound);
  auto kept = load();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "0a1b2c3d");
  EXPECT_EQ(file(), at_bound);
  EXPECT_TRUE(warnings_.empty());

  for (const std::string& longer : {"0a1b2c3d" + std::string(kMaxKeyFileBytes - 7, ' '),
                                    std::string(kMaxKeyFileBytes, ' ') + "0a1b2c3d",
                                    std::string(4 << 20, '\xff')}) {
    warnings_.clear();
    put(longer);
    auto key = load();
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(is_key_text(*key)) << *key;
    EXPECT_EQ(file(), *key);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "pairing key at " + path() + " is malformed \xE2\x80\x94 regenerating\n");
  }
}

#ifdef _WIN32
// A key file that another program holds open without sharing (a backup or a
// virus scanner, say) cannot be read: it keeps its key.
TEST_F(PairingKeyFile, AKeyFileHeldOpenIsLeftAsItWas) {
  put("0a1b2c3d");
  const std::u16string wide = utf8_to_utf16(path());
  HANDLE held = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto key = load();
  CloseHandle(held);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(is_key_text(*key));
  EXPECT_NE(*key, "0a1b2c3d");
  expect_unreadable_warning(warnings_, path());
  EXPECT_EQ(file(), "0a1b2c3d");
}
#else
// Runs body in a child process (a death test's fork) as an unprivileged
// user, so that file permissions apply; the folder tree is handed to that
// user first.
constexpr uid_t kNobody = 65534;

void hand_over(const std::filesystem::path& root) {
  ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  }
}

void become_unprivileged() {
  if (geteuid() != 0) return;
  if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::_Exit(90);
}

// A key file this user may write but not read (mode 0200) holds the key the
// phones were paired with: it is never overwritten.
TEST_F(PairingKeyFile, AnUnreadableKeyFileIsLeftAsItWas) {
  GTEST_FLAG_SET(death_test_style, "fast");
  put("0a1b2c3d");
  std::filesystem::permissions(path(), std::filesystem::perms::owner_write);
  if (geteuid() == 0) hand_over(base_.path());
  const auto unprivileged_start = [this] {
    become_unprivileged();
    auto key = load();
    const bool warned = warnings_.size() == 1 &&
                        warnings_[0].starts_with("warn: could not read the pairing key at " + path() + " (");
    std::_Exit(key && is_key_text(*key) && *key != "0a1b2c3d" && warned ? 0 : 1);
  };
  EXPECT_EXIT(unprivileged_start(), testing::ExitedWithCode(0), "");
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(file(), "0a1b2c3d");
}

// A disk that fills up while the new key is written (here a file size limit
// of 4 bytes) leaves no empty or half-written key file, which the next start
// would call malformed.
TEST_F(PairingKeyFile, AFullDiskLeavesNoHalfWrittenKeyFile) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto with_full_disk = [this] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 4;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(90);
    auto key = load();
    const bool warned = warnings_.size() == 1 && warnings_[0].starts_with(kPersistWarningStart + path() + " (");
    std::_Exit(key && is_key_text(*key) && warned ? 0 : 1);
  };
  EXPECT_EXIT(with_full_disk(), testing::ExitedWithCode(0), "");
  EXPECT_FALSE(path_exists(path())) << "left: [" << file() << "]";
  ASSERT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
}
#endif

#ifndef _WIN32
TEST_F(PairingKeyFile, ReadOnlyFolderGivesASessionOnlyKey) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root, which file permissions do not stop";
  ASSERT_TRUE(create_directories(folder()));
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto key = load();
  ASSERT_TRUE(key.has_value());
  expect_persist_warning(warnings_, path());
  EXPECT_FALSE(file_exists(path()));
}
#endif

TEST(HexPairs, DecodesPairsAndFlagsBadOnes) {
  // Empty text is valid and gives no bytes, which is different from the empty optional returned
  // for bad text.
  EXPECT_EQ(decode_hex_pairs(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_hex_pairs("00ff7Fa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(decode_hex_pairs("abc"), std::nullopt);
  EXPECT_EQ(decode_hex_pairs("0g"), std::nullopt);
  // A general number parser would take the plus sign and return 15. Both characters of a pair have
  // to be hex digits.
  EXPECT_EQ(decode_hex_pairs("+f"), std::nullopt);
  EXPECT_EQ(decode_hex_pairs("ab\xff" "0"), std::nullopt);

  // The bad middle pair does not stop the reader: next() still returns a byte for it, so three
  // pairs give three bytes. The caller must ask failed() after the loop before using them.
  HexPairs pairs("12zz34");
  std::vector<std::uint8_t> got;
  while (!pairs.done()) got.push_back(pairs.next());
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(pairs.failed());
}

TEST(PskInput, HexKeyTextGivesItsBytesElseTheTextItself) {
  EXPECT_EQ(psk_input("0a1b2c3d"), (std::vector<std::uint8_t>{0x0a, 0x1b, 0x2c, 0x3d}));
  EXPECT_EQ(psk_input("ABCDEF12"), (std::vector<std::uint8_t>{0xab, 0xcd, 0xef, 0x12}));
  // The digits are read in pairs from the left, so the highest byte of the number comes first on
  // every machine.
  EXPECT_EQ(psk_input(key_text_of(0x01020304)), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The fallback: odd length, non-hex, or empty text.
  EXPECT_EQ(psk_input("abc"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // The length is even, but z is not a hex digit, so the two characters themselves become the
  // input.
  EXPECT_EQ(psk_input("zz"), (std::vector<std::uint8_t>{'z', 'z'}));
  EXPECT_EQ(psk_input(""), std::vector<std::uint8_t>{});
}

// HKDF-SHA256 (empty salt, the key's 4 bytes, "vyr psk v1"), worked out
// apart from this code.
TEST(DerivePsk, IsHkdfOfTheKeyBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"0a1b2c3d", "e7e7f795544580d8c539ef3151051cadbbd0e7596163fe4cb0d55a62562e8f56"},
      {"00000000", "9b71e8ba4554babdad2062f05b9dec9036f4987fba856659733c512c611d268d"},
      {"ffffffff", "e666d1d3f3e52be72edffda961be8946f7c9e9f292fc156d1c33a67e7e04d07d"},
  };
  for (const auto& [key, psk] : cases) EXPECT_EQ(test::to_hex(derive_psk(key)), psk) << key;
  // Upper and lower case key texts are the same key; another key, another psk.
  EXPECT_EQ(derive_psk("0A1B2C3D"), derive_psk("0a1b2c3d"));
  EXPECT_NE(derive_psk("0a1b2c3d"), derive_psk("0a1b2c3e"));
}

}  // namespace
}  // namespace corvel
