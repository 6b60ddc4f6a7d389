/*
 * Drives the Wi-Fi tuner against a fake WLAN API that logs its calls as text, so a test can
 * compare the exact order of opens, queries, sets, frees and closes. Tuning reads the old
 * settings, writes them to a restore file and then changes them; restoring puts them back, deletes
 * the file and closes the handle. Recovery applies a file that an earlier run left behind. The
 * fixture's saved state links a tune call to its later restore. The last tests run this cycle on a
 * thread fed by a channel of bool values, where closing the channel brings a final restore.
 */
#include "netenv/wlan_tuner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>

#include "fakes/fake_wlan_api.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace corvel {
namespace {

using fakes::FakeWlanInterface;
using fakes::FakeWlanQuery;
using fakes::FakeWlanSetup;
using fakes::fake_wlan_log;
using Log = std::vector<std::string>;

// {01234567-89AB-CDEF-0123-456789ABCDEF} as Windows lays it out in memory.
constexpr WlanGuid kGuidA{{0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                           0xcd, 0xef}};
// Bytes are written in memory order, so the first group 01234567 appears as 67452301. This is the
// form used in the restore file.
constexpr std::string_view kGuidAHex = "67452301ab89efcd0123456789abcdef";

// Gives each small n its own recognisable bytes: n = 1 yields 10 to 1f and n = 2 yields 20 to 2f.
// From n = 16 on the values would wrap and repeat earlier ones.
WlanGuid guid_of(std::uint8_t n) {
  WlanGuid g{};
  for (std::uint8_t i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(n * 16 + i);
  return g;
}

// Console lines, shared with the tuner thread; waiters wake on each line.
struct Output {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  void add(std::string_view text) {
    std::lock_guard lock(mutex);
    lines.emplace_back(text);
    changed.notify_all();
  }
  // Returns a copy, so the caller can examine it without the lock while the tuner thread adds
  // more.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // The count is the total since the start, not the number of new lines, because lines are never
  // removed. The result is false if 20 seconds pass first, so a stuck thread fails the test and
  // does not hang it.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return lines.size() >= count; });
  }
};

constexpr std::string_view kRestoredLine = "wifi    : no phone connected -> original Wi-Fi settings restored\n";
constexpr std::string_view kRecoveredLine =
    "wifi    : restored Wi-Fi settings left by a previous run that did not close cleanly\n";
constexpr std::string_view kUnavailableLine =
    "wifi    : Wi-Fi API not available on this PC \xE2\x80\x94 nothing to tune\n";

class WlanTunerTest : public ::testing::Test {
 protected:
  // The fake keeps its state outside the fixture, so it is reset before and after each test. The
  // random number in the folder name keeps parallel runs apart.
  void SetUp() override {
    fakes::fake_wlan_reset();
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / fmt_name(rd());
    // The data folder and its parent do not exist yet: tuning creates them.
    const auto folder = root_ / "CorvelServer";
    // The platform functions take paths as UTF-8 in a plain string. On Windows, string() would use
    // the local code page instead.
    const std::u8string u8 = folder.u8string();
    folder_ = std::string(u8.begin(), u8.end());
    restore_path_ = join_path(folder_, "wlan_restore.txt");
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(root_, ec);
    fakes::fake_wlan_reset();
  }

  static std::string fmt_name(unsigned n) { return "corvel-wlan-test-" + std::to_string(n); }

  // The output is shared by value and lives as long as its last user, also on another thread. The
  // state is a bare pointer into the fixture, so a thread has to be done with it before the
  // fixture goes. Contexts made by one test share that state, which lets a restore find what a
  // tune saved.
  WlanTunerContext context(bool api_present = true) {
    auto out = output_;
    return WlanTunerContext{
        .api = [api_present]() -> const WlanApi* { return api_present ? fakes::fake_wlan_api() : nullptr; },
        .data_folder = [folder = folder_] { return folder; },
        .state = &state_,
        .out = [out](std::string_view text) { out->add(text); },
    };
  }

  void write_restore_file(std::string_view text) {
    ASSERT_TRUE(create_directories(folder_));
    ASSERT_TRUE(write_file(restore_path_, text));
  }

  // Absent means that the file cannot be read, which differs from an empty text for an empty file.
  std::optional<std::string> restore_file() {
    auto text = read_file(restore_path_);
    if (!text) return std::nullopt;
    return *text;
  }

  std::vector<std::string> lines() { return output_->snapshot(); }

  std::filesystem::path root_;
  std::string folder_;
  std::string restore_path_;
  WlanSavedState state_;
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
};

TEST_F(WlanTunerTest, TunesEveryConnectedInterfaceAndRestoresThem) {
  FakeWlanSetup setup;
  setup.interfaces = {{"wlan0", kGuidA, 1}, {"idle", guid_of(1), 0}, {"wlan2", guid_of(2), 1}};
  // In these keys 2 stands for the background scan and 3 for the streaming mode, as the console
  // lines below show. The values are unusual on purpose: 7 must come back as 7, not as a plain
  // "on", and 4294967295 is the largest 32-bit value.
  setup.queries[{"wlan0", 2}] = FakeWlanQuery{.value = 1};
  setup.queries[{"wlan0", 3}] = FakeWlanQuery{.value = 0};
  setup.queries[{"wlan2", 2}] = FakeWlanQuery{.value = 7};
  setup.queries[{"wlan2", 3}] = FakeWlanQuery{.value = 4294967295u};
  // The restore file must be complete before the first setting changes.
  auto file_at_first_set = std::make_shared<std::optional<std::string>>();
  auto seen_set = std::make_shared<bool>(false);
  const std::string path = restore_path_;
  // The callback captures shared pointers by value, so the test still sees what it stores. The
  // flag makes it read the file just once, at the first set call; a later read could not prove
  // that the file came first.
  setup.on_call = [=](const std::string& call) {
    if (call.starts_with("set ") && !*seen_set) {
      *seen_set = true;
      if (auto text = read_file(path)) *file_at_first_set = *text;
    }
  };
  fakes::fake_wlan_reset(setup);
  const std::string hex2 = "202122232425262728292a2b2c2d2e2f";
  const std::string expected_file =
      std::string(kGuidAHex) + " 1 0\n" + hex2 + " 7 4294967295\n";

  tune_wlan_settings(context());

  // The idle interface is left out. All queries come before the first set, because the file needs
  // every old value before anything changes. Each answer is freed right after its query, and the
  // missing close means that the handle stays open.
  EXPECT_EQ(fake_wlan_log(), (Log{
                                 "open 2",
                                 "enum h1",
                                 "free list",
                                 "query h1 wlan0 2",
                                 "free data",
                                 "query h1 wlan0 3",
                                 "free data",
                                 "query h1 wlan2 2",
                                 "free data",
                                 "query h1 wlan2 3",
                                 "free data",
                                 "set h1 wlan0 2 0",
                                 "set h1 wlan0 3 1",
                                 "set h1 wlan2 2 0",
                                 "set h1 wlan2 3 1",
                             }));
  EXPECT_EQ(*file_at_first_set, expected_file);
  EXPECT_EQ(restore_file(), expected_file);
  EXPECT_EQ(lines(), (Log{
                         "wifi    : phone connected -> background scan off (ok), streaming mode on (ok) "
                         "[was scan=1 stream=0]\n",
                         "wifi    : phone connected -> background scan off (ok), streaming mode on (ok) "
                         "[was scan=7 stream=4294967295]\n",
                     }));
  EXPECT_EQ(fakes::fake_wlan_live_blocks(), 0u);
  EXPECT_EQ(fakes::fake_wlan_open_handles(), 1u);  // kept for the restore

  // Tuned already: a second true changes nothing.
  tune_wlan_settings(context());
  // Still the 15 calls from above. A repeated tune that queried again would save the tuned values
  // as if they were the originals.
  EXPECT_EQ(fake_wlan_log().size(), 15u);

  restore_wlan_settings(context());
  const Log log = fake_wlan_log();
  // Skips the 15 calls of the tuning. The old values are written back through the same handle,
  // which is closed last.
  EXPECT_EQ(Log(log.begin() + 15, log.end()), (Log{
                                                   "set h1 wlan0 2 1",
                                                   "set h1 wlan0 3 0",
                                                   "set h1 wlan2 2 7",
                                                   "set h1 wlan2 3 4294967295",
                                                   "close h1",
                                               }));
  EXPECT_FALSE(file_exists(restore_path_));
  EXPECT_EQ(lines().back(), kRestoredLine);
  EXPECT_FALSE(state_.saved.has_value());

  // Untuned: a second restore does nothing at all.
  restore_wlan_settings(context());
  // 15 calls for tuning and 5 for restoring, with two tuning lines and one restore line. The
  // emptied state is what stops the second restore.
  EXPECT_EQ(fake_wlan_log().size(), 20u);
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(WlanTunerTest, ExaminesOnlyTheFirstSixteenInterfaces) {
  // The index is part of the GUID, so the last saved record can be identified below.
  auto nth = [](std::uint8_t i) { return WlanGuid{{0xA0, i}}; };
  FakeWlanSetup setup;
  for (std::uint8_t i = 0; i < 18; ++i) setup.interfaces.push_back({"if" + std::to_string(i), nth(i), 1});
  fakes::fake_wlan_reset(setup);

  tune_wlan_settings(context());

  int queries = 0;
  for (const std::string& call : fake_wlan_log()) {
    if (call.starts_with("query ")) ++queries;
    EXPECT_EQ(call.find("if16"), std::string::npos) << call;
    EXPECT_EQ(call.find("if17"), std::string::npos) << call;
  }
  // Two queries for each of the 16 examined interfaces; the last two of the 18 are not touched.
  EXPECT_EQ(queries, 32);
  EXPECT_EQ(lines().size(), 16u);
  ASSERT_TRUE(state_.saved.has_value());
  EXPECT_EQ(state_.saved->records.size(), 16u);
  EXPECT_EQ(state_.saved->records.back().interface_guid, nth(15));
}

TEST_F(WlanTunerTest, NothingConnectedOrNoListChangesNothing) {
  struct Case {
    const char* name;
    FakeWlanSetup setup;
    Log log;
  };
  FakeWlanSetup disconnected;
  // States 0 and 4 both count as not connected; just state 1 is tuned.
  disconnected.interfaces = {{"wlan0", guid_of(0), 0}, {"wlan1", guid_of(1), 4}};
  FakeWlanSetup open_fails;
  open_fails.open_result = 1062;
  FakeWlanSetup enum_fails;
  enum_fails.enum_result = 5;
  FakeWlanSetup no_list;
  no_list.enum_gives_list = false;
  FakeWlanSetup empty_list;
  // The log follows what was obtained: an opened handle is closed again, a received list is freed,
  // and after a failed open there is nothing to close. In none of these cases is a line printed or
  // a file written.
  const Case cases[] = {
      {"disconnected", disconnected, {"open 2", "enum h1", "free list", "close h1"}},
      {"open fails", open_fails, {"open 2"}},
      {"enum fails", enum_fails, {"open 2", "enum h1", "close h1"}},
      {"no list", no_list, {"open 2", "enum h1", "close h1"}},
      {"empty list", empty_list, {"open 2", "enum h1", "free list", "close h1"}},
  };
  // The saved state is shared by the cases, so one that left something behind would also disturb
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::fake_wlan_reset(c.setup);
    tune_wlan_settings(context());
    EXPECT_EQ(fake_wlan_log(), c.log);
    EXPECT_FALSE(state_.saved.has_value());
    EXPECT_FALSE(file_exists(restore_path_));
    // The next false finds nothing to restore either.
    restore_wlan_settings(context());
    EXPECT_EQ(fake_wlan_log(), c.log);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(fakes::fake_wlan_live_blocks(), 0u);
    EXPECT_EQ(fakes::fake_wlan_open_handles(), 0u);
  }
}

TEST_F(WlanTunerTest, FailedQueriesAreNeitherShownNorRestored) {
  FakeWlanSetup setup;
  setup.interfaces = {{"wlan0", kGuidA, 1}, {"wlan1", guid_of(1), 1}};
  setup.queries[{"wlan0", 2}] = FakeWlanQuery{.value = 1};
  setup.queries[{"wlan0", 3}] = FakeWlanQuery{.result = 87, .data = false};
  // Success without data counts as a failure; a short answer reads as 0.
  setup.queries[{"wlan1", 2}] = FakeWlanQuery{.result = 0, .data = false};
  setup.queries[{"wlan1", 3}] = FakeWlanQuery{.size = 2};
  fakes::fake_wlan_reset(setup);

  tune_wlan_settings(context());

  // A dash stands for an old value that could not be read, and 0 for one that was read as 0. The
  // two must stay distinct, since just the second can be written back.
  EXPECT_EQ(restore_file(), std::string(kGuidAHex) + " 1 -\n101112131415161718191a1b1c1d1e1f - 0\n");
  const Log out = lines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].ends_with("[was scan=1 stream=-]\n")) << out[0];
  EXPECT_TRUE(out[1].ends_with("[was scan=- stream=0]\n")) << out[1];
  EXPECT_EQ(fakes::fake_wlan_live_blocks(), 0u);

  const std::size_t before = fake_wlan_log().size();
  restore_wlan_settings(context());
  const Log log = fake_wlan_log();
  // Two of the four settings are restored. The other two have no known old value, so no set call
  // is made for them.
  EXPECT_EQ(Log(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (Log{"set h1 wlan0 2 1", "set h1 wlan1 3 0", "close h1"}));
}

TEST_F(WlanTunerTest, RefusedSetsAreReportedAndTuningGoesOn) {
  FakeWlanSetup setup;
  setup.interfaces = {{"wlan0", guid_of(0), 1}, {"wlan1", guid_of(1), 1}};
  // The first interface refuses the scan setting and the second the streaming mode, so a refusal
  // is followed once by another setting of the same interface and once by the next interface.
  setup.set_results[{"wlan0", 2}] = 5;
  setup.set_results[{"wlan1", 3}] = 50;
  fakes::fake_wlan_reset(setup);

  tune_wlan_settings(context());

  EXPECT_EQ(lines(), (Log{
                         "wifi    : phone connected -> background scan off (refused, error 5), streaming mode on "
                         "(ok) [was scan=0 stream=0]\n",
                         "wifi    : phone connected -> background scan off (ok), streaming mode on (refused, "
                         "error 50) [was scan=0 stream=0]\n",
                     }));
  // The old values stay saved although some sets were refused, so a later restore still has them.
  EXPECT_TRUE(state_.saved.has_value());
}

TEST_F(WlanTunerTest, UnwritableRestoreFileStillTunes) {
  // The data folder's place is taken by a file: neither folder nor restore
  // file can be made, and the settings change all the same.
  ASSERT_TRUE(create_directories(parent_path(folder_)));
  ASSERT_TRUE(write_file(folder_, "not a folder"));
  FakeWlanSetup setup;
  setup.interfaces = {{"wlan0", guid_of(0), 1}};
  fakes::fake_wlan_reset(setup);

  tune_wlan_settings(context());
  EXPECT_EQ(lines().size(), 1u);
  // The restore works from the values in memory and does not need the file.
  restore_wlan_settings(context());
  EXPECT_EQ(lines().back(), kRestoredLine);
  // Whatever stands at the data folder's path is left alone.
  EXPECT_EQ(read_file(folder_).value_or(""), "not a folder");
}

TEST(WlanRestoreLine, FormatsAndParses) {
  const SavedWlanSettings both{.scan = 1, .interface_guid = kGuidA, .stream = 0};
  EXPECT_EQ(format_restore_line(both), std::string(kGuidAHex) + " 1 0\n");
  const SavedWlanSettings none{.scan = std::nullopt, .interface_guid = guid_of(0), .stream = std::nullopt};
  EXPECT_EQ(format_restore_line(none), "000102030405060708090a0b0c0d0e0f - -\n");
  // Formatting and parsing must be exact opposites, with dashes as well as numbers, because
  // recovery depends on lines that an earlier run wrote.
  EXPECT_EQ(parse_restore_line(format_restore_line(both)), both);
  EXPECT_EQ(parse_restore_line(format_restore_line(none)), none);

  const std::string a(kGuidAHex);
  struct Case {
    std::string line;
    std::optional<SavedWlanSettings> expected;
  };
  const std::optional<SavedWlanSettings> skipped;
  // Takes the values in the order of the text line, scan and then stream, while the struct has the
  // GUID between them.
  auto with = [](std::optional<std::uint32_t> scan, std::optional<std::uint32_t> stream, WlanGuid g = kGuidA) {
    return std::optional<SavedWlanSettings>(SavedWlanSettings{scan, g, stream});
  };
  // A bad number costs just that number: 4294967296 does not fit in 32 bits and is read as
  // unknown, while the rest of the line is kept. A bad GUID or fewer than three tokens drops the
  // whole line, as there would be no interface to apply it to. The GUID is read in pairs, and a
  // plus sign may take the first place of a pair, so "+7" is 0x07.
  const Case cases[] = {
      {a + " 1 0", with(1, 0)},
      {"67452301AB89EFCD0123456789ABCDEF 1 0", with(1, 0)},             // upper case
      {"+7452301ab89efcd0123456789abcdef 1 0",                            // '+' and one digit
       with(1, 0, WlanGuid{{0x07, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                            0xcd, 0xef}})},
      {"\t " + a + "\u3000+2 00017 extra tokens", with(2, 17)},           // Unicode white space, extras
      {a + " - 1", with(std::nullopt, 1)},
      {a + " 4294967295 4294967296", with(4294967295u, std::nullopt)},   // overflow
      {a + " -1 1x", with(std::nullopt, std::nullopt)},
      {a + " + ++1", with(std::nullopt, std::nullopt)},
      {a + " 1", skipped},                                                // two tokens
      {"", skipped},
      {a.substr(1) + " 1 0", skipped},                                    // 31 characters
      {a + "0 1 0", skipped},                                             // 33 characters
      {"67452301ab89efcd0123456789abcdeg 1 0", skipped},                  // non-hex
      {"67452301ab89efcd0123456789abcd+ 1 0", skipped},                   // '+' without a digit after
      {"67452301ab89efcd0123456789abc+e 1 0", skipped},                   // '+' in a pair's second place
      {"-7452301ab89efcd0123456789abcdef 1 0", skipped},
      {"67452301ab89efcd0123456789abcd\u00e9 1 0", skipped},              // 32 bytes, not 32 digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_restore_line(c.line), c.expected) << c.line;
  }
}

TEST_F(WlanTunerTest, RecoveryAppliesTheFileLeftByACrashedRun) {
  const std::string a(kGuidAHex);
  const std::string b = "101112131415161718191a1b1c1d1e1f";
  // Three of the six lines are usable. In the last one 99999999999 is too large and becomes
  // unknown, while "+3" is read as 3, so it still yields one set call.
  write_restore_file(a + " 1 0\r\n" +                        // valid, CR LF
                     a.substr(1) + " 1 1\n" +                // 31-character token
                     "67452301ab89efcd0123456789abcdeX 1 1\n"  // non-hex
                     + b + " - 1\n" +                        // only the streaming mode
                     b + " 2\n" +                            // too few tokens
                     b + " 99999999999 +3");                 // last line without a line end
  fakes::fake_wlan_reset();

  recover_wlan_settings(context());

  // Recovery does not list or query interfaces; the GUID in the file is enough to address them.
  // Lines are applied in file order, so the second record for the same GUID has the last word: its
  // streaming mode goes to 1 and then to 3. The log shows GUIDs in hex here because the fake was
  // given no interface names.
  EXPECT_EQ(fake_wlan_log(), (Log{
                                 "open 2",
                                 "set h1 " + a + " 2 1",
                                 "set h1 " + a + " 3 0",
                                 "set h1 " + b + " 3 1",
                                 "set h1 " + b + " 3 3",
                                 "close h1",
                             }));
  EXPECT_FALSE(file_exists(restore_path_));
  EXPECT_EQ(lines(), (Log{std::string(kRecoveredLine)}));
  EXPECT_FALSE(state_.saved.has_value());
}

TEST_F(WlanTunerTest, RecoveryOfAnEmptyFileOpensClosesAndDeletes) {
  write_restore_file("");
  fakes::fake_wlan_reset();
  recover_wlan_settings(context());
  // A file without records is still handled in full: the handle is opened and closed, the file is
  // deleted and the message appears.
  EXPECT_EQ(fake_wlan_log(), (Log{"open 2", "close h1"}));
  EXPECT_FALSE(file_exists(restore_path_));
  EXPECT_EQ(lines(), (Log{std::string(kRecoveredLine)}));
}

TEST_F(WlanTunerTest, RecoveryIsSkippedWithoutAUsableFileOrApi) {
  // No file: nothing at all.
  recover_wlan_settings(context());
  EXPECT_TRUE(fake_wlan_log().empty());

  // Not UTF-8: nothing, and the file stays.
  write_restore_file(std::string(kGuidAHex) + " 1 0\n\xff\n");
  // The first line would be valid, but one wrong byte makes the whole file unusable.
  recover_wlan_settings(context());
  EXPECT_TRUE(fake_wlan_log().empty());
  EXPECT_TRUE(file_exists(restore_path_));

  // No Wi-Fi API, or the client handle cannot be opened: the file stays for
  // a later start.
  write_restore_file(std::string(kGuidAHex) + " 1 0\n");
  recover_wlan_settings(context(false));
  EXPECT_TRUE(fake_wlan_log().empty());
  FakeWlanSetup open_fails;
  open_fails.open_result = 1062;
  fakes::fake_wlan_reset(open_fails);
  recover_wlan_settings(context());
  // A failed open leaves no handle, so no close follows.
  EXPECT_EQ(fake_wlan_log(), (Log{"open 2"}));
  EXPECT_TRUE(file_exists(restore_path_));
  EXPECT_TRUE(lines().empty());
}

TEST_F(WlanTunerTest, WithoutTheApiEveryTrueSaysSoAndNothingElseHappens) {
  write_restore_file(std::string(kGuidAHex) + " 1 0\n");
  const WlanTunerContext absent = context(false);
  tune_wlan_settings(absent);
  tune_wlan_settings(absent);
  restore_wlan_settings(absent);
  // Two lines for three calls: each tune reports the missing API, the restore stays silent because
  // nothing was saved.
  EXPECT_EQ(lines(), (Log{std::string(kUnavailableLine), std::string(kUnavailableLine)}));
  EXPECT_TRUE(fake_wlan_log().empty());
  EXPECT_TRUE(file_exists(restore_path_));
}

TEST(WlanTunerHandle, SendsOnlyChanges) {
  auto [sender, receiver] = make_channel<bool>();
  WlanTuner tuner{.sender = std::move(sender), .last = false};
  // The first false equals the starting value and is not sent. Of the rest, just the steps to
  // true, to false and to true again are changes, so six calls give three messages.
  for (bool v : {false, true, true, false, false, true}) tuner.set_phone_connected(v);
  std::vector<bool> got;
  while (auto v = receiver.try_recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));

  // Without a sender only the last value moves.
  WlanTuner off = start_wlan_tuner(false, WlanTunerContext{});
  EXPECT_FALSE(off.sender.has_value());
  off.set_phone_connected(true);
  EXPECT_TRUE(off.last);
}

TEST_F(WlanTunerTest, ThreadRecoversTunesAndRestoresWhenTheChannelCloses) {
  const std::string b = "101112131415161718191a1b1c1d1e1f";
  write_restore_file(b + " 1 1\n");
  FakeWlanSetup setup;
  setup.interfaces = {{"wlan0", kGuidA, 1}};
  // The streaming mode has no entry of its own and is answered with the fake's default, which the
  // line below shows as stream=0.
  setup.queries[{"wlan0", 2}] = FakeWlanQuery{.value = 1};
  fakes::fake_wlan_reset(setup);

  {
    WlanTuner tuner = start_wlan_tuner(true, context());
    ASSERT_TRUE(tuner.sender.has_value());
    tuner.set_phone_connected(true);
    // The counts follow the console lines: recovery is the first and the first tuning the second.
    // Waiting before each change makes sure that the previous one has been carried out.
    ASSERT_TRUE(output_->wait_for(2));
    tuner.set_phone_connected(false);
    ASSERT_TRUE(output_->wait_for(3));
    tuner.set_phone_connected(true);
    ASSERT_TRUE(output_->wait_for(4));
  }  // the last sender goes: the thread restores and ends
  ASSERT_TRUE(output_->wait_for(5));

  const std::string tuned_line =
      "wifi    : phone connected -> background scan off (ok), streaming mode on (ok) [was scan=1 stream=0]\n";
  EXPECT_EQ(lines(), (Log{std::string(kRecoveredLine), tuned_line, std::string(kRestoredLine), tuned_line,
                          std::string(kRestoredLine)}));
  const Log log = fake_wlan_log();
  ASSERT_GE(log.size(), 3u);
  // Entry 0 is the open call, so this is the first set. It uses the GUID from the old file, which
  // shows that recovery runs before any tuning.
  EXPECT_EQ(log[1], "set h1 " + b + " 2 1");
  // Recovery and the two tunings each open a handle of their own, so the last one closed is h3.
  EXPECT_EQ(log.back(), "close h3");
  EXPECT_FALSE(file_exists(restore_path_));
  EXPECT_EQ(fakes::fake_wlan_open_handles(), 0u);
}

TEST_F(WlanTunerTest, TheMainThreadsRestoreComesFirstAndOnlyOnce) {
  FakeWlanSetup setup;
  setup.interfaces = {{"wlan0", kGuidA, 1}};
  fakes::fake_wlan_reset(setup);
  auto [sender, receiver] = make_channel<bool>();
  WlanTunerContext ctx = context();
  sender.send(true);
  // The promise reports that run_wlan_tuner has returned, which no console line could show here,
  // since the thread's own closing restore prints nothing.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Captures of a lambda that is not mutable are const, so the receiver is held by pointer and can
  // still be moved out inside.
  auto rx = std::make_shared<Receiver<bool>>(std::move(receiver));
  ASSERT_TRUE(spawn_thread("wlan-test", 0, [rx, ctx, done] {
    run_wlan_tuner(std::move(*rx), ctx);
    done->set_value();
  }));
  // The restore below must find tuned settings; before this line it could come too early and do
  // nothing.
  ASSERT_TRUE(output_->wait_for(1));

  restore_wlan_settings(ctx);  // as the window's exit path does
  { auto gone = std::move(sender); }
  // Letting the sender go ends the thread's loop. Its closing restore then finds the shared state
  // already empty.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  const Log out = lines();
  // One tuning line and one restore line, together with a single close, show that the second
  // restore had no effect.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], kRestoredLine);
  int closes = 0;
  for (const std::string& call : fake_wlan_log()) closes += call.starts_with("close ") ? 1 : 0;
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace corvel
