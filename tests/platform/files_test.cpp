#include "platform/files.h"

#include <gtest/gtest.h>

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
