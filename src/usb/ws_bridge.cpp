#include "usb/ws_bridge.h"

#include <cmath>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/process.h"
#include "server/batch.h"
#include "server/bridge_counters.h"
#include "server/datagram.h"
#include "server/session.h"
#include "usb/deadline_stream.h"
#include "usb/ws_frame.h"
#include "usb/ws_handshake.h"

namespace corvel {

namespace {

// One accepted connection from its handshake to its end. The destructor is
// the clean-up, in this order and as far as the connection got: the rumble
// pusher is told to stop, the session goes (its pad unplugged), the pusher
// is joined, the connection leaves the open count, the server record and
// the socket are let go, and last the failure that ended it (if any) is
// reported.
class WsConnection {
 public:
  WsConnection(TcpSocket socket, std::shared_ptr<InputServer> server, const WsTimings& timings,
               const WsThreadStarter& threads)
      : socket_(std::move(socket)), server_(std::move(server)), timings_(timings), threads_(threads) {}
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The handshake, the start of the connection's pusher and its frame loop.
  void run(Instant accepted) {
    if (!handshake(accepted) || !start()) return;
    read_frames();
  }

 private:
  bool handshake(Instant accepted);
  // Names and counts the connection, and starts its rumble pusher.
  bool start();
  void read_frames();
  // Each returns false when the connection ends.
  bool on_frame(const WsFrame& frame, Instant now);
  bool on_timeout(Instant now);
  bool on_input(std::span<const std::uint8_t> payload, Instant now);
  bool send(std::span<const std::uint8_t> frame);
  bool has_session();
  void remove_session_and_pad();

  TcpSocket socket_;
  std::shared_ptr<InputServer> server_;
  const WsTimings& timings_;
  const WsThreadStarter& threads_;
  std::string key_;
  // In the open count of the bridge (active_ws_connections).
  bool counted_ = false;
  std::shared_ptr<WsWriter> writer_;
  // Set once the connection may have a session and a pusher.
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<JoinableThread> pusher_;
  std::optional<WsError> failure_;
  Instant last_activity_{};
  Instant last_keepalive_{};
};

WsConnection::~WsConnection() {
  if (stop_) {
    stop_->store(true);
    remove_session_and_pad();
    if (pusher_) pusher_->join();
    stop_.reset();
    writer_.reset();
  }
  if (counted_) active_ws_connections.fetch_sub(1);
  server_.reset();
  socket_.close();
  if (failure_) report_ws_failure(*failure_);
}

bool WsConnection::handshake(Instant accepted) {
  (void)socket_.set_nodelay(true);
  (void)socket_.set_receive_timeout(timings_.handshake_receive);
  (void)socket_.set_send_timeout(timings_.send);
  DeadlineStream handshake_stream(socket_, accepted + timings_.handshake_receive);
  if (auto shaken = ws_handshake(handshake_stream); !shaken) {
    failure_ = handshake_failure(shaken.error(), timings_);
    return false;
  }
  return true;
}

bool WsConnection::start() {
  key_ = fmt::format("usb:{}", next_usb_id.fetch_add(1));
  console_out(fmt::format("WS connected: {}\n", key_));
  active_ws_connections.fetch_add(1);
  counted_ = true;

  auto second = socket_.duplicate();
  if (!second) {
    failure_ = socket_error(second.error());
    return false;
  }
  writer_ = std::make_shared<WsWriter>(std::move(*second));
  stop_ = std::make_shared<std::atomic<bool>>(false);
  auto pusher = threads_.start_pusher([key = key_, stop = stop_, server = server_, writer = writer_,
                                       period = timings_.rumble_period] {
    ws_rumble_main(key, stop, server, writer, period);
  });
  if (!pusher) {
    // The connection ends through the clean-up, without a frame loop.
    failure_ = WsError{WsErrorKind::Other, fmt::format("cannot start its rumble thread: {}", pusher.error().text())};
    return false;
  }
  pusher_ = std::move(*pusher);
  return true;
}

void WsConnection::read_frames() {
  SocketStream stream(socket_);
  (void)socket_.set_receive_timeout(timings_.frame_receive);
  last_activity_ = Clock::now();
  last_keepalive_ = last_activity_;
  WsFrameReader reader;
  for (;;) {
    auto read = reader.read(stream);
    const Instant now = Clock::now();
    if (!read) {
      if (read.error().kind != WsErrorKind::TimedOut) {
        failure_ = read.error();
        return;
      }
      if (!on_timeout(now)) return;
      continue;
    }
    if (!*read) return;  // the peer closed between frames
    if (!on_frame(**read, now)) return;
  }
}

// No frame within the receive time-out: past the idle limit, a connection
// with a session is closed (which frees its pad); one without gets a
// keep-alive at most every keepalive_spacing.
bool WsConnection::on_timeout(Instant now) {
  const Duration silence = elapsed_between(last_activity_, now);
  if (silence <= timings_.idle_limit) return true;
  if (has_session()) {
    console_out(fmt::format("WS idle {}s with no input \u2014 closing (frees the pad)\n", idle_seconds(silence)));
    return false;
  }
  if (elapsed_between(last_keepalive_, now) < timings_.keepalive_spacing) return true;
  last_keepalive_ = now;
  return send(ws_keepalive_frame());
}

bool WsConnection::on_frame(const WsFrame& frame, Instant now) {
  switch (frame.kind) {
    case WsFrameKind::Binary:
      last_activity_ = now;
      return on_input(frame.payload, now);
    case WsFrameKind::Ping:
      last_activity_ = now;
      return send(ws_pong_frame(frame.payload));
    case WsFrameKind::Pong:
    case WsFrameKind::Other:
      last_activity_ = now;
      return true;
    case WsFrameKind::Close:
      return false;
  }
  return true;
}

// One input frame is a batch of one; its ACK is written after the server
// lock is released. A payload of another size is ignored.
bool WsConnection::on_input(std::span<const std::uint8_t> payload, Instant now) {
  if (payload.size() != kInputFrameSize) return true;
  BatchReply reply;
  {
    std::lock_guard lock(server_->mutex);
    const InputFrame input = decode_input_frame(std::span<const std::uint8_t, kInputFrameSize>(
        payload.data(), kInputFrameSize));
    reply = apply_batch(*server_, key_, SocketAddress{}, std::span<const InputFrame>(&input, 1), now);
  }
  if (!reply.ack) return true;
  return send(ws_ack_frame(*reply.ack));
}

bool WsConnection::send(std::span<const std::uint8_t> frame) {
  if (auto sent = writer_->send_frame(frame); !sent) {
    failure_ = sent.error();
    return false;
  }
  return true;
}

bool WsConnection::has_session() {
  std::lock_guard lock(server_->mutex);
  return server_->sessions.sessions.contains(key_);
}

void WsConnection::remove_session_and_pad() {
  std::lock_guard lock(server_->mutex);
  if (auto removed = remove_session(server_->sessions, key_)) {
    server_->backend->detach_pad(static_cast<std::size_t>(removed->slot));
    console_out(fmt::format("WS disconnected: {} (active={})\n", key_, server_->sessions.sessions.size()));
  }
}

}  // namespace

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
  // Halves round away from zero: 5.5 seconds gives 6.
  return std::llround(std::chrono::duration<double>(silence).count());
}

void ws_rumble_main(std::string key, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<InputServer> server,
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
        current = server->backend->rumble_of(static_cast<std::size_t>(it->second.slot));
      }
    }
    if (current != off || previous != off) {
      if (!writer->send_frame(ws_rumble_frame(current.first, current.second))) return;
    }
    previous = current;
    if (stop->load()) return;
  }
}

void ws_connection_main(TcpSocket socket, std::shared_ptr<InputServer> server, const WsTimings& timings,
                        Instant accepted, const WsThreadStarter& threads) {
  WsConnection connection(std::move(socket), std::move(server), timings, threads);
  connection.run(accepted);
}

WsAcceptor::WsAcceptor(TcpListener& listener, std::shared_ptr<InputServer> server, const WsTimings& timings,
                       WsThreadStarter threads)
    : listener_(listener), server_(std::move(server)), timings_(timings), threads_(std::move(threads)) {}

void WsAcceptor::accept_one() {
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
        ws_connection_main(std::move(*socket), std::move(server), timings, now, threads);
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

void WsAcceptor::refuse(const std::string& text, Instant now) {
  if (auto line = refusal_lines_.admit(text, now)) console_err(*line + "\n");
}

void ws_accept_loop(TcpListener& listener, const std::shared_ptr<InputServer>& server, const WsTimings& timings) {
  WsAcceptor acceptor(listener, server, timings, ws_platform_threads());
  for (;;) acceptor.accept_one();
}

void ws_listener_main(std::shared_ptr<InputServer> server, std::uint16_t port) {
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
