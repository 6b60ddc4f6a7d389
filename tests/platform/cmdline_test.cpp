#include "platform/cmdline.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/utf.h"
#endif

namespace corvel {
namespace {

#ifdef _WIN32

constexpr const char* kDumpVar = "CORVEL_TEST_CMDLINE_DUMP";
constexpr char kArgEnd = '\x01';

// Runs only inside the child that the test below starts: writes the
// arguments as this process sees them to the file the parent named.
TEST(CmdlineChild, Dump) {
  const auto target = test::ScopedEnv::raw_get(kDumpVar);
  if (!target) GTEST_SKIP() << "runs only as the child of ProcessArgs.SplitsByTheWindowsRulesIntoUtf8";
  std::ofstream out(std::filesystem::path(std::u8string(target->begin(), target->end())), std::ios::binary);
  for (const std::string& arg : process_args()) out << arg << kArgEnd;
}

TEST(ProcessArgs, SplitsByTheWindowsRulesIntoUtf8) {
  const auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  test::TempDir dir("corvel-cmdline");
  const std::string dump = dir.str() + "\\args.txt";
  test::ScopedEnv env(kDumpVar, dump);

  // Quotes group, 2n+1 backslashes before a quote give n and a literal
  // quote, 2n before a quote give n and toggle quoting, other backslashes
  // are literal.
  const std::string tail =
      "a \"b c\" d\\\\\\\"e \"f\\\\\" g\\\\\\\\h \"\" J\xC3\xBCrgen \xF0\x9F\x8E\xAE";
  const std::vector<std::string> expected = {
      "a", "b c", "d\\\"e", "f\\", "g\\\\\\\\h", "", "J\xC3\xBCrgen", "\xF0\x9F\x8E\xAE"};
  const std::string cmdline = "\"" + *exe + "\" --gtest_filter=CmdlineChild.Dump " + tail;

  std::u16string wcmd = utf8_to_utf16(cmdline);
  const std::u16string wexe = utf8_to_utf16(*exe);
  // The child's own test output is not wanted here.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(reinterpret_cast<const wchar_t*>(wexe.c_str()), reinterpret_cast<wchar_t*>(wcmd.data()),
                             nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(code, 0u);

  std::ifstream in(dir.path() / "args.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> args;
  std::string one;
  for (char c : ss.str()) {
    if (c == kArgEnd) {
      args.push_back(one);
      one.clear();
    } else {
      one.push_back(c);
    }
  }
  ASSERT_EQ(args.size(), expected.size() + 2);
  EXPECT_EQ(args[0], *exe);
  EXPECT_EQ(args[1], "--gtest_filter=CmdlineChild.Dump");
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(args[i + 2], expected[i]) << "argument " << i + 2;
}

#endif

}  // namespace
}  // namespace corvel
