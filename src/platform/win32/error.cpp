/*
 * Turns Win32 and Winsock error codes into OsError values, short kind names and the system's own
 * message text; both families of codes share one int and one switch.
 */
#include "platform/error.h"

#include <winsock2.h>
#include <windows.h>

#include "util/utf.h"

namespace corvel {

// Call this directly after the call that failed, since later API calls may overwrite the thread's
// last error.
OsError last_os_error() { return OsError{static_cast<int>(GetLastError())}; }
OsError last_socket_error() { return OsError{WSAGetLastError()}; }

const char* os_error_kind(int code) {
  switch (code) {
    case WSAEADDRINUSE: return "AddrInUse";
    case WSAEADDRNOTAVAIL: return "AddrNotAvailable";
    case WSAEACCES:
    case ERROR_ACCESS_DENIED: return "PermissionDenied";
    case WSAEINVAL:
    case ERROR_INVALID_PARAMETER: return "InvalidInput";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "NotFound";
    case WSAEWOULDBLOCK: return "WouldBlock";
    case WSAETIMEDOUT: return "TimedOut";
    case WSAECONNRESET: return "ConnectionReset";
    default: return "Other";
  }
}

std::string os_error_message(int code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast and the LocalFree
  // below. Inserts such as %1 stay as they are, because no arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "unknown error";
  std::u16string w(reinterpret_cast<const char16_t*>(buf), n);
  LocalFree(buf);
  // The system's messages end with a line break and often a full stop.
  while (!w.empty() && (w.back() == u'\r' || w.back() == u'\n' || w.back() == u' ')) w.pop_back();
  return utf16_to_utf8(w);
}

}  // namespace corvel
