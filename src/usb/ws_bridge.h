// The threads of the WebSocket bridge, written once for every pad backend:
// the listener on 127.0.0.1, one handler per accepted connection (handshake,
// frame loop, idle check, keep-alive, clean-up) and one rumble pusher per
// connection that passed the handshake.
//
// Locks: the server lock and a connection's writer lock are never held
// together; the server lock is released before any frame is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "platform/thread.h"
#include "server/batch.h"
#include "server/datagram.h"
#include "server/pad_backend.h"
#include "server/server_state.h"
#include "server/session.h"
#include "server/bridge_counters.h"
#include "usb/accept_backoff.h"
#include "usb/deadline_stream.h"
#include "usb/ws_frame.h"
#include "usb/ws_handshake.h"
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
  std::chrono::milliseconds frame_receive{250};       // receive time-out after the handshake
  Duration idle_limit = std::chrono::seconds(5);      // more than this without a frame: idle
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

template <PadBackend B>
void ws_rumble_main(std::string key, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<InputServer<B>> server,
                    std::shared_ptr<WsWriter> writer, std::chrono::milliseconds period) {
  if (stop->load()) return;
  using Pair = std::pair<std::uint8_t, std::uint8_t>;
  constexpr Pair off{0, 0};
  Pair previous{255, 255};
  for (;;) {
    std::this_thread::sleep_for(period);
    Pair current = off;
    {
      std::lock_guard lock(server->mutex);
      const auto it = server->sessions.sessions.find(key);
      if (it != server->sessions.sessions.end()) {
        current = server->backend.rumble_of(static_cast<std::size_t>(it->second.slot));
      }
    }
    if (current != off || previous != off) {
      if (!writer->send_frame(ws_rumble_frame(current.first, current.second))) return;
    }
    previous = current;
    if (stop->load()) return;
  }
}

// The failure of a handshake as reported: a time-out says so, whatever the
// system calls it.
WsError handshake_failure(WsError error, const WsTimings& timings);

// The body of one handler thread; accepted is when the listener took the
// connection, from which the upgrade request has its time limit.
template <PadBackend B>
void ws_connection_main(TcpSocket socket, std::shared_ptr<InputServer<B>> server, const WsTimings& timings,
                        Instant accepted, const WsThreadStarter& threads) {
  (void)socket.set_nodelay(true);
  (void)socket.set_receive_timeout(timings.handshake_receive);
  (void)socket.set_send_timeout(timings.send);
  {
    DeadlineStream handshake_stream(socket, accepted + timings.handshake_receive);
    if (auto shaken = ws_handshake(handshake_stream); !shaken) {
      server.reset();
      socket.close();
      report_ws_failure(handshake_failure(shaken.error(), timings));
      return;
    }
  }
  SocketStream stream(socket);

  const std::uint64_t number = next_usb_id.fetch_add(1);
  const std::string key = fmt::format("usb:{}", number);
  console_out(fmt::format("WS connected: {}\n", key));
  active_ws_connections.fetch_add(1);

  auto second = socket.duplicate();
  if (!second) {
    active_ws_connections.fetch_sub(1);
    server.reset();
    socket.close();
    report_ws_failure(socket_error(second.error()));
    return;
  }
  auto writer = std::make_shared<WsWriter>(std::move(*second));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pusher = threads.start_pusher([key, stop, server, writer, period = timings.rumble_period] {
    ws_rumble_main<B>(key, stop, server, writer, period);
  });
  std::optional<WsError> failure;
  if (!pusher) {
    // The connection ends through the clean-up below, without a frame loop.
    failure = WsError{WsErrorKind::Other, fmt::format("cannot start its rumble thread: {}", pusher.error().text())};
  }

  (void)socket.set_receive_timeout(timings.frame_receive);
  Instant last_activity = Clock::now();
  Instant last_keepalive = last_activity;
  WsFrameReader reader;

  for (bool open = pusher.has_value(); open;) {
    auto read = reader.read(stream);
    const Instant now = Clock::now();
    if (!read) {
      if (read.error().kind != WsErrorKind::TimedOut) {
        failure = read.error();
        break;
      }
      const Duration silence = elapsed_between(last_activity, now);
      if (silence <= timings.idle_limit) continue;
      bool has_session = false;
      {
        std::lock_guard lock(server->mutex);
        has_session = server->sessions.sessions.contains(key);
      }
      if (has_session) {
        console_out(fmt::format("WS idle {}s with no input \u2014 closing (frees the pad)\n", idle_seconds(silence)));
        break;
      }
      if (elapsed_between(last_keepalive, now) >= timings.keepalive_spacing) {
        last_keepalive = now;
        if (auto sent = writer->send_frame(ws_keepalive_frame()); !sent) {
          failure = sent.error();
          break;
        }
      }
      continue;
    }
    if (!*read) break;  // the peer closed between frames
    const WsFrame& frame = **read;
    switch (frame.kind) {
      case WsFrameKind::Binary: {
        last_activity = now;
        if (frame.payload.size() != kInputFrameSize) break;
        BatchReply reply;
        {
          std::lock_guard lock(server->mutex);
          const InputFrame input = decode_input_frame(std::span<const std::uint8_t, kInputFrameSize>(
              frame.payload.data(), kInputFrameSize));
          reply = apply_batch(*server, key, SocketAddress{}, std::span<const InputFrame>(&input, 1), now);
        }
        if (reply.ack) {
          if (auto sent = writer->send_frame(ws_ack_frame(*reply.ack)); !sent) {
            failure = sent.error();
            open = false;
          }
        }
        break;
      }
      case WsFrameKind::Ping:
        last_activity = now;
        if (auto sent = writer->send_frame(ws_pong_frame(frame.payload)); !sent) {
          failure = sent.error();
          open = false;
        }
        break;
      case WsFrameKind::Pong:
      case WsFrameKind::Other:
        last_activity = now;
        break;
      case WsFrameKind::Close:
        open = false;
        break;
    }
  }

  stop->store(true);
  {
    std::lock_guard lock(server->mutex);
    if (auto removed = remove_session(server->sessions, key)) {
      server->backend.detach_pad(static_cast<std::size_t>(removed->slot));
      console_out(fmt::format("WS disconnected: {} (active={})\n", key, server->sessions.sessions.size()));
    }
  }
  if (pusher) pusher->join();
  stop.reset();
  writer.reset();
  active_ws_connections.fetch_sub(1);
  server.reset();
  socket.close();
  if (failure) report_ws_failure(*failure);
}

// The listener's side of the bridge: takes connections, admits them up to
// kWsMaxConnections and starts a handler for each; after a failed accept it
// waits (AcceptBackoff) before the next one.
template <PadBackend B>
class WsAcceptor {
 public:
  WsAcceptor(TcpListener& listener, std::shared_ptr<InputServer<B>> server, const WsTimings& timings,
             WsThreadStarter threads)
      : listener_(listener), server_(std::move(server)), timings_(timings), threads_(std::move(threads)) {}

  // Waits for one connection and deals with it; after a failure, waits
  // before returning.
  void accept_one() {
    auto accepted = listener_.accept();
    const Instant now = Clock::now();
    if (!accepted) {
      const Duration wait = backoff_.failed();
      if (auto line = accept_lines_.admit(fmt::format("WS accept failed: {}", accepted.error().text()), now)) {
        console_err(*line + "\n");
      }
      std::this_thread::sleep_for(wait);
      return;
    }
    backoff_.succeeded();
    if (open_->load() >= kWsMaxConnections) {
      accepted->close();
      refuse(fmt::format("WS refused: {} connections are open \u2014 closing the new one", kWsMaxConnections), now);
      return;
    }
    // Only this thread adds to the count, so it never passes the bound.
    open_->fetch_add(1);
    auto slot = std::make_shared<Slot>(open_);
    auto socket = std::make_shared<TcpSocket>(std::move(*accepted));
    auto started = threads_.start_handler(
        [socket, slot, server = server_, timings = timings_, threads = threads_, now]() mutable {
          ws_connection_main<B>(std::move(*socket), std::move(server), timings, now, threads);
        });
    if (!started) {
      // The handler's body is gone with its copy of the slot; the socket
      // was never read.
      socket->close();
      refuse(fmt::format("WS refused: cannot start a thread for the connection ({}) \u2014 closing it",
                         started.error().text()),
             now);
    }
  }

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

  void refuse(const std::string& text, Instant now) {
    if (auto line = refusal_lines_.admit(text, now)) console_err(*line + "\n");
  }

  TcpListener& listener_;
  std::shared_ptr<InputServer<B>> server_;
  WsTimings timings_;
  WsThreadStarter threads_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  AcceptBackoff backoff_;
  LineThrottle accept_lines_{kWsLineSpacing};
  LineThrottle refusal_lines_{kWsLineSpacing};
};

// Accepts connections for ever, one handler thread each.
template <PadBackend B>
[[noreturn]] void ws_accept_loop(TcpListener& listener, const std::shared_ptr<InputServer<B>>& server,
                                 const WsTimings& timings) {
  WsAcceptor<B> acceptor(listener, server, timings, ws_platform_threads());
  for (;;) acceptor.accept_one();
}

// The listener thread's body: returns only when the bind fails.
template <PadBackend B>
void ws_listener_main(std::shared_ptr<InputServer<B>> server, std::uint16_t port) {
  auto listener = TcpListener::listen_loopback(port, kWsListenBacklog);
  if (!listener) {
    console_err(fmt::format("WS bridge: cannot bind 127.0.0.1:{} ({}) \u2014 USB-debugging transport disabled\n", port,
                            listener.error().text()));
    return;
  }
  console_out(fmt::format("  ws      : listening on 127.0.0.1:{} (USB-debugging via adb reverse)\n", port));
  ws_accept_loop(*listener, server, kWsTimings);
}

}  // namespace corvel
