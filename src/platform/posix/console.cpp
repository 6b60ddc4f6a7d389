/*
 * Writes text straight to the standard output or error descriptor, without buffering.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvel {

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view text) {
  // Held for the whole text and shared by both streams, so pieces from different threads do not
  // mix when write takes only part.
  std::lock_guard lock(console_mutex());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // no console: output is discarded
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void console_init() {}

void console_write(bool to_stderr, std::string_view text) {
  write_all(to_stderr ? STDERR_FILENO : STDOUT_FILENO, text);
}

}  // namespace corvel
