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

WsThreadStarter ws_platform_threads() {
  return WsThreadStarter{
      .start_handler = [](std::function<void()> body) { return spawn_thread("", 0, std::move(body)); },
      .start_pusher = [](std::function<void()> body) { return spawn_joinable_thread("", 0, std::move(body)); },
  };
}

WsError handshake_failure(WsError error, const WsTimings& timings) {
  if (error.kind == WsErrorKind::TimedOut) {
    const double seconds = std::chrono::duration<double>(timings.handshake_receive).count();
    error.text = fmt::format("handshake timed out after {:g} s", seconds);
  }
  return error;
}

long long idle_seconds(Duration silence) {
  return std::llround(std::chrono::duration<double>(silence).count());
}

}  // namespace corvel
