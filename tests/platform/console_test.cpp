#include "platform/console.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>

#include "self_run.h"
#include "support/temp_dir.h"
#include "util/utf.h"
#endif

namespace corvel {
namespace {

#ifdef _WIN32

constexpr wchar_t kProbeVariable[] = L"CORVEL_CONSOLE_PROBE";

std::optional<std::string> env_value(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  if (n == 0 || n >= 1024) return std::nullopt;
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

// The child's half: runs only inside the console the parent made. Writes a
// line with a QR block and a dash through the console module, reads the
// cells back and reports, with the code page before and after, into the
// file the variable names.
TEST(ConsoleProbe, WritesToTheConsoleItFinds) {
  const auto report_path = env_value(kProbeVariable);
  if (!report_path) GTEST_SKIP() << "runs as the child of Console.ShowsUtf16AndLeavesTheCodePageAlone";
  const UINT cp_before = GetConsoleOutputCP();
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(con, INVALID_HANDLE_VALUE);
  // The program's standard output is this console.
  SetStdHandle(STD_OUTPUT_HANDLE, con);
  SetStdHandle(STD_ERROR_HANDLE, con);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(con, &info));
  console_init();
  console_out("\xE2\x96\x88\xE2\x80\x94ok\n");
  wchar_t cells[4] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(con, cells, 4, info.dwCursorPosition, &read));
  const UINT cp_after = GetConsoleOutputCP();
  const std::string shown =
      utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(cells), read));
  FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(utf8_to_utf16(*report_path).c_str()), L"wb");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%u %u %s", cp_before, cp_after, shown.c_str());
  std::fclose(f);
}

// The code page of the console the program writes to stays as it was (it
// outlives the program in the user's command prompt), and the text still
// shows right.
TEST(Console, ShowsUtf16AndLeavesTheCodePageAlone) {
  if (env_value(kProbeVariable)) GTEST_SKIP();
  HANDLE in_r, in_w, out_r, out_w;
  ASSERT_TRUE(CreatePipe(&in_r, &in_w, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&out_r, &out_w, nullptr, 0));
  HPCON pc = nullptr;
  ASSERT_EQ(CreatePseudoConsole(COORD{120, 40}, in_r, out_w, 0, &pc), S_OK);
  // What the console renders goes to this pipe; it must be drained.
  std::thread drain([out_r] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(out_r, buf, sizeof buf, &n, nullptr) && n > 0) {
    }
  });

  test::TempDir dir("corvel-console");
  const std::string report = dir.str() + "\\report.txt";
  test::SelfRun run;
  run.filter = L"ConsoleProbe.*";
  run.env_name = kProbeVariable;
  const std::u16string wreport = utf8_to_utf16(report);
  run.env_value.assign(wreport.begin(), wreport.end());
  run.pseudo_console = pc;
  const auto code = test::run_self(run);

  ClosePseudoConsole(pc);
  CloseHandle(in_w);
  CloseHandle(out_w);
  CloseHandle(in_r);
  drain.join();
  CloseHandle(out_r);

  ASSERT_EQ(code, 0u);
  FILE* f = _wfopen(reinterpret_cast<const wchar_t*>(wreport.c_str()), L"rb");
  ASSERT_NE(f, nullptr);
  unsigned before = 0, after = 0;
  char shown[64] = {};
  const int fields = std::fscanf(f, "%u %u %63s", &before, &after, shown);
  std::fclose(f);
  ASSERT_EQ(fields, 3);
  EXPECT_EQ(after, before) << "the console's code page was changed";
  EXPECT_EQ(std::string(shown), "\xE2\x96\x88\xE2\x80\x94ok");
}

#endif

}  // namespace
}  // namespace corvel
