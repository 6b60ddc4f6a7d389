#include "server/receive_loop.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"

namespace corvel {

Duration wanted_receive_timeout(const std::optional<Instant>& deadline, Instant now) {
  if (!deadline) return kIdleReceiveTimeout;
  const Duration r = elapsed_between(now, *deadline);
  if (r < std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
  if (r > kIdleReceiveTimeout) return kIdleReceiveTimeout;
  return r;
}

// Rounding up makes 1.2 ms into 2 ms, so the receive does not time out ahead of the deadline.
std::chrono::milliseconds timeout_to_millis(Duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d); }

std::optional<std::chrono::milliseconds> receive_timeout_to_write(std::chrono::milliseconds current,
                                                                 const std::optional<Instant>& deadline, Instant now) {
  const std::chrono::milliseconds wanted = timeout_to_millis(wanted_receive_timeout(deadline, now));
  if (wanted == current) return std::nullopt;
  return wanted;
}

ReceiveLoop::ReceiveLoop(UdpSocket& socket, std::shared_ptr<InputServer> server, bool verbose, bool auto_tether,
                         std::shared_ptr<ServerStatus> status, LoopEnvironment environment)
    : socket_(socket), server_(std::move(server)), verbose_(verbose), status_(std::move(status)),
      environment_(std::move(environment)),
      housekeeping_{*status_, auto_tether, {}, environment_.detect_tether_subnets, &statistics_printer_,
                    environment_.tether_detections},
      sender_([this](std::span<const std::uint8_t> payload, const SocketAddress& peer,
                     const std::optional<ArrivalInfo>& arrival) { send(payload, peer, arrival); }),
      hello_worker_(server_->psk.span(), draw_vyr_secret, [this](AnsweredHello answered) {
        std::lock_guard lock(server_->mutex);
        install_answered_hello(*server_, std::move(answered), sender_, Clock::now());
      }) {}

void ReceiveLoop::set_up() {
  status_->running.store(true, std::memory_order_relaxed);
  timers_.reset(Clock::now());
  housekeeping_.set_phone_connected = environment_.start_wlan_tuner();
  const bool raised = raise_current_thread_priority();
  console_out(fmt::format("  thread  : receive-thread priority raised={}\n", raised ? "true" : "false"));
  pinning_ = enable_arrival_pinning(socket_);
  console_out(fmt::format("  replies : {}\n", pinning_ ? "pinned to the arrival address (VPN/multi-adapter safe)"
                                                        : "route-chosen source — a VPN or second adapter may break "
                                                          "the phone's ACK path"));
}

void ReceiveLoop::cycle() {
  apply_receive_timeout();
  if (receive_into_queues()) handle_queues();
  run_timers();
}

void ReceiveLoop::apply_receive_timeout() {
  if (const auto wanted = receive_timeout_to_write(current_timeout_, deadline_, Clock::now())) {
    (void)socket_.set_receive_timeout(*wanted);
    current_timeout_ = *wanted;
  }
}

void ReceiveLoop::handle_queues() {
  const Instant cycle_time = Clock::now();
  const std::size_t drained = queues_.input.size();
  {
    std::lock_guard lock(server_->mutex);
    dispatch_queues(*server_, queues_, sender_, draw_vyr_secret, cycle_time, drained, verbose_, &hello_worker_);
    deadline_ = earliest_release_deadline(server_->sessions);
  }
  const auto handle = Clock::now() - cycle_time;
  figures_.record_cycle(
      handle > Duration::zero()
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(handle).count())
          : 0,
      drained);
}

void ReceiveLoop::run_timers() {
  run_timer_steps(*server_, housekeeping_, timers_, figures_, deadline_, Clock::now());
}

bool ReceiveLoop::receive_into_queues() {
  queues_.clear();
  return receiver_.receive(
      pinning_, socket_,
      [this](std::span<const std::uint8_t> bytes, const ReceivedDatagram& d) {
        queues_.add(bytes, d.source, d.arrival);
      },
      [this](const OsError& error) { report_receive_error(error); });
}

void ReceiveLoop::run() {
  for (;;) cycle();
}

void ReceiveLoop::report_receive_error(const OsError& error) {
  if (!is_timeout_or_would_block(error)) console_err(fmt::format("recv error: {}\n", error.text()));
}

void ReceiveLoop::send(std::span<const std::uint8_t> payload, const SocketAddress& peer,
                       const std::optional<ArrivalInfo>& arrival) {
  (void)send_reply(pinning_, socket_, payload, peer, arrival, environment_.adapters);
}

}  // namespace corvel
