#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace corvel {
namespace {

using test::TempDir;

TEST(Files, ReadsBackWhatWasWritten) {
  TempDir dir("corvel-files");
  const std::string path = join_path(dir.str(), "f\xC3\xBCr.bin");
  std::string bytes;
  for (int i = 0; i < 10'000; ++i) bytes.push_back(static_cast<char>(i * 7));  // NULs, more than one read
  ASSERT_TRUE(write_file(path, bytes));
  EXPECT_EQ(read_file(path).value_or("<error>"), bytes);
  ASSERT_TRUE(write_file(path, "\n"));  // replaced, not appended; LF stays LF
  EXPECT_EQ(read_file(path).value_or("<error>"), "\n");
  EXPECT_TRUE(file_exists(path));
  ASSERT_TRUE(remove_file(path));
  EXPECT_FALSE(file_exists(path));
}

// A folder where a file is expected is an error value, never a thrown
// exception (the read of a folder fails in the system call).
TEST(Files, AFolderInPlaceOfTheFileIsAnError) {
  TempDir dir("corvel-files");
  const std::string path = join_path(dir.str(), "pairing_key.txt");
  ASSERT_TRUE(create_directories(path));
  EXPECT_FALSE(read_file(path).has_value());
  EXPECT_FALSE(write_file(path, "x").has_value());
  EXPECT_FALSE(file_exists(path));
}

// The head of a file is read and nothing past the limit, also from a file
// that never ends.
TEST(Files, ReadsNoMoreThanTheLimit) {
  TempDir dir("corvel-files");
  const std::string path = join_path(dir.str(), "long.txt");
  ASSERT_TRUE(write_file(path, std::string(10'000, 'x') + "end"));
  EXPECT_EQ(read_file_head(path, 5).value_or("<error>"), "xxxxx");
  EXPECT_EQ(read_file_head(path, 9'000).value_or("<error>").size(), 9'000u);
  EXPECT_EQ(read_file_head(path, 20'000).value_or("<error>").size(), 10'003u);
  EXPECT_EQ(read_file_head(path, 0).value_or("<error>"), "");
#ifndef _WIN32
  EXPECT_EQ(read_file_head("/dev/zero", 257).value_or("<error>"), std::string(257, '\0'));
#endif
  const auto missing = read_file_head(join_path(dir.str(), "missing.txt"), 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error()));
  const auto below_missing = read_file_head(join_path(join_path(dir.str(), "nowhere"), "x.txt"), 5);
  ASSERT_FALSE(below_missing.has_value());
  EXPECT_TRUE(is_not_found(below_missing.error()));
  // A folder is there: found, but not readable.
  ASSERT_TRUE(create_directories(join_path(dir.str(), "folder")));
  const auto folder = read_file_head(join_path(dir.str(), "folder"), 5);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(is_not_found(folder.error())) << folder.error().text();
}

// The replacement is whole: the old content until the rename, no temporary
// file left beside it, and on failure the path untouched.
TEST(Files, ReplacesAFileInOneStep) {
  TempDir dir("corvel-files");
  const std::string path = join_path(dir.str(), "pairing_key.txt");
  ASSERT_TRUE(replace_file(path, "0a1b2c3d"));
  EXPECT_EQ(read_file(path).value_or("<error>"), "0a1b2c3d");
  ASSERT_TRUE(replace_file(path, "ffff"));
  EXPECT_EQ(read_file(path).value_or("<error>"), "ffff");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A folder at the path cannot be replaced by a file: an error, the folder
  // stays, and no temporary file is left.
  const std::string folder = join_path(dir.str(), "folder");
  ASSERT_TRUE(create_directories(folder));
  EXPECT_FALSE(replace_file(folder, "x").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));
  entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// Every code is the system's own kind of code, so its text is the right one:
// errno values on Linux, Win32 codes on Windows.
TEST(Files, ErrorsCarryTheSystemsOwnCodes) {
  TempDir dir("corvel-files");
  const std::string plain = join_path(dir.str(), "plain");
  ASSERT_TRUE(write_file(plain, "not a folder"));
  ASSERT_TRUE(create_directories(join_path(join_path(dir.str(), "a"), "b")));
  ASSERT_TRUE(create_directories(join_path(dir.str(), "a")));  // exists: fine

  const auto below_file = create_directories(join_path(plain, "CorvelServer"));
  const auto at_file = create_directories(plain);
  const auto missing = remove_file(join_path(dir.str(), "missing.txt"));
  const auto missing_folder = remove_file(join_path(join_path(dir.str(), "nowhere"), "x.txt"));
  ASSERT_FALSE(below_file.has_value());
  ASSERT_FALSE(at_file.has_value());
  ASSERT_FALSE(missing.has_value());
  ASSERT_FALSE(missing_folder.has_value());
#ifdef _WIN32
  // errno values read as Win32 codes gave wrong texts (ENOTDIR 20 is
  // ERROR_BAD_UNIT).
  for (int code : {below_file.error().code, at_file.error().code}) {
    EXPECT_TRUE(code == ERROR_ALREADY_EXISTS || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) << code;
  }
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing_folder.error().code, ERROR_PATH_NOT_FOUND);
#else
  EXPECT_EQ(below_file.error().code, ENOTDIR);
  EXPECT_EQ(at_file.error().code, ENOTDIR);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing_folder.error().code, ENOENT);
#endif
}

}  // namespace
}  // namespace corvel
