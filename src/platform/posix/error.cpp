/*
 * Wraps errno values and turns them into a kind name or a readable message. The last_ functions
 * read errno when called, so they must run before another call can change it.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace corvel {

OsError last_os_error() { return OsError{errno}; }
// Socket calls report through errno as well, so this equals last_os_error.
OsError last_socket_error() { return OsError{errno}; }

const char* os_error_kind(int code) {
  switch (code) {
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    case ENOENT: return "NotFound";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case ECONNRESET: return "ConnectionReset";
    default: return "Other";
  }
}

std::string os_error_message(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return msg ? std::string(msg) : std::string("unknown error");
}

}  // namespace corvel
