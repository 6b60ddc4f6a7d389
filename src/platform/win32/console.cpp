#include "platform/console.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "util/utf.h"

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

struct Stream {
  HANDLE handle = nullptr;
  bool console = false;  // a console screen buffer, not a file or pipe
};

Stream g_out;
Stream g_err;
bool g_ready = false;

Stream open_stream(DWORD which) {
  Stream s;
  s.handle = stream_handle(which);
  DWORD mode = 0;
  s.console = s.handle != nullptr && GetConsoleMode(s.handle, &mode) != 0;
  return s;
}

void ensure_ready() {
  if (g_ready) return;
  g_out = open_stream(STD_OUTPUT_HANDLE);
  g_err = open_stream(STD_ERROR_HANDLE);
  g_ready = true;
}

// A console gets UTF-16, which it shows whatever its code page; files and
// pipes get the UTF-8 bytes as they are, with LF line ends.
void write_all(bool err, std::string_view text) {
  std::lock_guard lock(console_mutex());
  ensure_ready();
  const Stream& s = err ? g_err : g_out;
  if (s.handle == nullptr) return;  // no console: output is discarded
  if (s.console) {
    const std::u16string wide = utf8_to_utf16(text);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(wide.data());
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD n = 0;
      if (!WriteConsoleW(s.handle, p, left, &n, nullptr) || n == 0) return;
      p += n;
      left -= n;
    }
    return;
  }
  const char* p = text.data();
  DWORD left = static_cast<DWORD>(text.size());
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(s.handle, p, left, &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

}  // namespace

void console_init() {
  AttachConsole(ATTACH_PARENT_PROCESS);
  std::lock_guard lock(console_mutex());
  g_ready = false;
  ensure_ready();
}

void console_write(bool to_stderr, std::string_view text) { write_all(to_stderr, text); }

}  // namespace corvel
