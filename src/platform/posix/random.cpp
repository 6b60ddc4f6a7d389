/*
 * Fills a buffer from getrandom, going on after short reads and interrupting signals; an empty
 * buffer succeeds without a system call.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace corvel {

std::expected<void, std::uint32_t> random_bytes(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(static_cast<std::uint32_t>(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace corvel
