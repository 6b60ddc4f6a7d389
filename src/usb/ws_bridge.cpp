/*
 * Prints connection failures other than ordinary disconnects, and rounds a silence to whole
 * seconds.
 */
#include "usb/ws_bridge.h"

namespace corvel {

void report_ws_failure(const WsError& error) {
  switch (error.kind) {
    case WsErrorKind::EndOfStream:
    case WsErrorKind::ConnectionReset:
    case WsErrorKind::ConnectionAborted:
      return;
    default:
      console_err(fmt::format("WS connection ended: {}\n", error.text));
  }
}

long long idle_seconds(Duration silence) {
  // Halves round away from zero: 5.5 seconds gives 6.
  return std::llround(std::chrono::duration<double>(silence).count());
}

}  // namespace corvel
