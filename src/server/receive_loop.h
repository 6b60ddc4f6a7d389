// The UDP receive loop: one receive that waits, then a drain of every
// datagram already queued (CycleReceiver), one dispatch under the server
// lock, then the housekeeping timers. The receive time-out follows the
// earliest release deadline so held buttons are released on time without
// traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/udp_socket.h"
#include "server/cycle_receiver.h"
#include "server/dispatch.h"
#include "server/housekeeping.h"
#include "server/net.h"
#include "server/pad_backend.h"
#include "server/server_state.h"
#include "server/statistics.h"
#include "util/clock.h"

namespace corvel {

inline constexpr auto kIdleReceiveTimeout = std::chrono::milliseconds(200);

// The receive time-out wanted with the pending deadline: 200 ms without one,
// else the time left clamped to 1..200 ms.
Duration wanted_receive_timeout(const std::optional<Instant>& deadline, Instant now);
// Whole milliseconds, rounded up.
std::chrono::milliseconds timeout_to_millis(Duration d);
// The receive time-out to write to the socket, in whole milliseconds; none
// while that value equals the one last written (`current`).
std::optional<std::chrono::milliseconds> receive_timeout_to_write(std::chrono::milliseconds current,
                                                                 const std::optional<Instant>& deadline, Instant now);

// What the loop uses from the network environment.
struct LoopEnvironment {
  // Starts the Wi-Fi tuner (or not); gives what tells it whether a network
  // phone is connected.
  std::function<std::function<void(bool)>()> start_wlan_tuner;
  // The current USB-tether subnets.
  std::function<std::vector<std::string>()> detect_tether_subnets;
  // The system's adapter addresses, for replies whose arrival address
  // cannot be used.
  AdapterSource adapters;
  // How many detections of the tether subnets a thread of their own has
  // finished; none when the loop detects them itself.
  std::function<std::uint64_t()> tether_detections = nullptr;
};

template <PadBackend B>
class ReceiveLoop {
 public:
  ReceiveLoop(UdpSocket& socket, std::shared_ptr<InputServer<B>> server, bool verbose, bool auto_tether,
              std::shared_ptr<ServerStatus> status, LoopEnvironment environment)
      : socket_(socket), server_(std::move(server)), verbose_(verbose), status_(std::move(status)),
        environment_(std::move(environment)),
        housekeeping_{*status_, auto_tether, {}, environment_.detect_tether_subnets, &statistics_printer_,
                      environment_.tether_detections} {}

  // Set-up before the first receive: the running flag, the Wi-Fi tuner, the
  // thread's priority and arrival pinning.
  void set_up() {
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

  void cycle() {
    apply_receive_timeout();
    if (receive_into_queues()) handle_queues();
    run_timers();
  }

  // The socket's receive time-out follows the pending release deadline. It
  // is written only when its value in whole milliseconds changes: a pending
  // deadline comes nearer on every cycle, and each write is a call into the
  // system.
  void apply_receive_timeout() {
    if (const auto wanted = receive_timeout_to_write(current_timeout_, deadline_, Clock::now())) {
      (void)socket_.set_receive_timeout(*wanted);
      current_timeout_ = *wanted;
    }
  }

  // The dispatch of the received queues under the server lock, and its
  // handle-time sample.
  void handle_queues() {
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

  // The housekeeping timers, after every receive attempt.
  void run_timers() { run_timer_steps(*server_, housekeeping_, timers_, figures_, deadline_, Clock::now()); }

  // Receives the cycle's datagrams into the queues (CycleReceiver). False
  // when nothing arrived.
  bool receive_into_queues() {
    queues_.clear();
    return receiver_.receive(
        pinning_, socket_,
        [this](std::span<const std::uint8_t> bytes, const ReceivedDatagram& d) {
          queues_.add(bytes, d.source, d.arrival);
        },
        [this](const OsError& error) { report_receive_error(error); });
  }

  // The last cycle's queues.
  const DatagramQueues& queues() const { return queues_; }

  [[noreturn]] void run() {
    for (;;) cycle();
  }

 private:
  void report_receive_error(const OsError& error) {
    if (!is_timeout_or_would_block(error)) console_err(fmt::format("recv error: {}\n", error.text()));
  }

  UdpSocket& socket_;
  std::shared_ptr<InputServer<B>> server_;
  bool verbose_;
  std::shared_ptr<ServerStatus> status_;
  LoopEnvironment environment_;
  StatisticsPrinter statistics_printer_{[](const std::string& text) { console_out(text); }};
  HousekeepingContext housekeeping_;
  HousekeepingTimers timers_;
  CycleFigures figures_;
  decltype(enable_arrival_pinning(std::declval<UdpSocket&>())) pinning_{};
  CycleReceiver receiver_;
  DatagramQueues queues_;
  std::optional<Instant> deadline_;
  std::chrono::milliseconds current_timeout_ = kIdleReceiveTimeout;
  ReplySender sender_ = [this](std::span<const std::uint8_t> payload, const SocketAddress& peer,
                               const std::optional<ArrivalInfo>& arrival) {
    (void)send_reply(pinning_, socket_, payload, peer, arrival, environment_.adapters);
  };
  // Declared last, so that its thread ends before the state its answers use
  // goes. Its SERVER_HELLOs are sent from its thread under the server lock,
  // like every other reply on this socket.
  HelloWorker hello_worker_{server_->psk.span(), draw_vyr_secret, [this](AnsweredHello answered) {
                              std::lock_guard lock(server_->mutex);
                              install_answered_hello(*server_, std::move(answered), sender_, Clock::now());
                            }};
};

}  // namespace corvel
