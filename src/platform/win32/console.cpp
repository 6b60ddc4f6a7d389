#include "platform/console.h"

#include <windows.h>

#include <mutex>

namespace corvel {

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

// A standard handle that already leads to a file, pipe or console is kept, so
// that output the user redirected is not lost; otherwise, with a parent
// console, the console is opened.
HANDLE stream_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) return h;
  }
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) return nullptr;
  SetStdHandle(which, con);
  return con;
}

HANDLE g_out = nullptr;
HANDLE g_err = nullptr;
bool g_ready = false;

void ensure_ready() {
  if (g_ready) return;
  g_out = stream_handle(STD_OUTPUT_HANDLE);
  g_err = stream_handle(STD_ERROR_HANDLE);
  g_ready = true;
}

void write_all(bool err, std::string_view text) {
  std::lock_guard lock(console_mutex());
  ensure_ready();
  HANDLE h = err ? g_err : g_out;
  if (h == nullptr) return;  // no console: output is discarded
  // Console and files get CR LF line ends, as text-mode output does.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  const char* p = out.data();
  DWORD left = static_cast<DWORD>(out.size());
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(h, p, left, &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

}  // namespace

void console_init() {
  AttachConsole(ATTACH_PARENT_PROCESS);
  SetConsoleOutputCP(CP_UTF8);
  std::lock_guard lock(console_mutex());
  g_ready = false;
  ensure_ready();
}

void console_write(bool to_stderr, std::string_view text) { write_all(to_stderr, text); }

}  // namespace corvel
