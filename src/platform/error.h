// Operating-system error codes and their text.
#pragma once

#include <cstdint>
#include <string>

namespace corvel {

// An operating-system error: a Win32/Winsock code on Windows, an errno value
// on Linux.
struct OsError {
  int code = 0;
  // The system's message, then " (os error N)".
  std::string text() const;
};

// The calling thread's last error (GetLastError / WSAGetLastError on Windows,
// errno on Linux).
OsError last_os_error();
OsError last_socket_error();

// A platform-neutral name for the kind of error ("AddrInUse",
// "PermissionDenied", …; "Other" for the rest).
const char* os_error_kind(int code);

// The system's message for a code, without the " (os error N)" suffix.
std::string os_error_message(int code);

}  // namespace corvel
