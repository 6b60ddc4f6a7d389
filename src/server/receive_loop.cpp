#include "server/receive_loop.h"

namespace corvel {

Duration wanted_receive_timeout(const std::optional<Instant>& deadline, Instant now) {
  if (!deadline) return kIdleReceiveTimeout;
  const Duration r = elapsed_between(now, *deadline);
  if (r < std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  if (r > kIdleReceiveTimeout) return kIdleReceiveTimeout;
  return r;
}

std::chrono::milliseconds timeout_to_millis(Duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d); }

std::optional<std::chrono::milliseconds> receive_timeout_to_write(std::chrono::milliseconds current,
                                                                 const std::optional<Instant>& deadline, Instant now) {
  const std::chrono::milliseconds wanted = timeout_to_millis(wanted_receive_timeout(deadline, now));
  if (wanted == current) return std::nullopt;
  return wanted;
}

}  // namespace corvel
