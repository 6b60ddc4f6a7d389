// The threads of the WebSocket bridge: the listener on 127.0.0.1, one
// handler per accepted connection (handshake, frame loop, idle check,
// keep-alive, clean-up) and one rumble pusher per connection that passed the
// handshake.
//
// Locks: the server lock and a connection's writer lock are never held
// together; the server lock is released before any frame is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/tcp_socket.h"
#include "platform/thread.h"
#include "server/server_state.h"
#include "usb/accept_backoff.h"
#include "usb/ws_io.h"
#include "usb/ws_writer.h"
#include "util/clock.h"
#include "util/line_throttle.h"

namespace corvel {

inline constexpr int kWsListenBacklog = 128;

// Connections open at once, from accept to the end of their handler; one
// more is closed at once. Four pad slots need four; a phone that reconnects
// while its old connection waits out its idle limit, handshakes in flight
// and a browser tab or two on the same PC each hold one for a while, so
// four times the pads leaves room for all of that. Each costs at most two
// threads (handler and rumble pusher), so the bridge holds at most 33.
inline constexpr std::size_t kWsMaxConnections = 16;

// Console lines that a peer or a lasting failure can repeat quickly are
// printed at most this often.
inline constexpr Duration kWsLineSpacing = std::chrono::milliseconds(250);

// The bridge's time limits.
struct WsTimings {
  std::chrono::milliseconds handshake_receive{5000};  // the whole upgrade request, from accept
  std::chrono::milliseconds send{5000};               // send time-out
  // Kept short because each time-out is the frame loop's chance to check for silence, about four
  // times a second.
  std::chrono::milliseconds frame_receive{250};       // receive time-out after the handshake
  Duration idle_limit = std::chrono::seconds(5);      // more than this without a frame: idle
  // The least gap between two pings to a silent connection that has no session.
  Duration keepalive_spacing = std::chrono::seconds(5);
  std::chrono::milliseconds rumble_period{50};
};

inline constexpr WsTimings kWsTimings{};

// How the bridge starts the threads of a connection: its handler
// (detached) and its rumble pusher (joined by the handler). Production uses
// the platform's threads (ws_platform_threads); a connection whose thread
// cannot start is refused, and the bridge goes on serving the others.
struct WsThreadStarter {
  std::function<std::expected<void, OsError>(std::function<void()>)> start_handler;
  std::function<std::expected<JoinableThread, OsError>(std::function<void()>)> start_pusher;
};

// Unnamed threads with the default stack size.
WsThreadStarter ws_platform_threads();

// End of stream, reset and aborted connections are not reported; any other
// failure prints "WS connection ended: {}".
void report_ws_failure(const WsError& error);

// The "WS idle" line's figure: the silence in whole seconds, rounded.
long long idle_seconds(Duration silence);

// The failure of a handshake as reported: a time-out says so, whatever the
// system calls it.
WsError handshake_failure(WsError error, const WsTimings& timings);

// The rumble pusher's body: every period, sends the motors of the key's
// session while they run, and one report of (0, 0) after they stop.
void ws_rumble_main(std::string key, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<InputServer> server,
                    std::shared_ptr<WsWriter> writer, std::chrono::milliseconds period);

// The body of one handler thread; accepted is when the listener took the
// connection, from which the upgrade request has its time limit.
void ws_connection_main(TcpSocket socket, std::shared_ptr<InputServer> server, const WsTimings& timings,
                        Instant accepted, const WsThreadStarter& threads);

// The listener's side of the bridge: takes connections, admits them up to
// kWsMaxConnections and starts a handler for each; after a failed accept it
// waits (AcceptBackoff) before the next one.
class WsAcceptor {
 public:
  WsAcceptor(TcpListener& listener, std::shared_ptr<InputServer> server, const WsTimings& timings,
             WsThreadStarter threads);

  // Waits for one connection and deals with it; after a failure, waits
  // before returning.
  void accept_one();

  // Connections admitted whose handler has not ended.
  std::size_t open_connections() const { return open_->load(); }

 private:
  // One admitted connection's share of the count, given back when the
  // handler's body (which holds it) goes.
  struct Slot {
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : open(std::move(count)) {}
    ~Slot() { open->fetch_sub(1); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::shared_ptr<std::atomic<std::size_t>> open;
  };

  void refuse(const std::string& text, Instant now);

  TcpListener& listener_;
  std::shared_ptr<InputServer> server_;
  WsTimings timings_;
  WsThreadStarter threads_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  AcceptBackoff backoff_;
  LineThrottle accept_lines_{kWsLineSpacing};
  LineThrottle refusal_lines_{kWsLineSpacing};
};

// Accepts connections for ever, one handler thread each.
[[noreturn]] void ws_accept_loop(TcpListener& listener, const std::shared_ptr<InputServer>& server,
                                 const WsTimings& timings);

// The listener thread's body: returns only when the bind fails.
void ws_listener_main(std::shared_ptr<InputServer> server, std::uint16_t port);

}  // namespace corvel
