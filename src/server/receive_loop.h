// The UDP receive loop: one blocking receive, then a non-blocking drain of
// every datagram already queued, one dispatch under the server lock, then the
// housekeeping timers. The receive time-out follows the earliest release
// deadline so held buttons are released on time without traffic.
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
#include "server/dispatch.h"
#include "server/housekeeping.h"
#include "server/net.h"
#include "server/pad_backend.h"
#include "server/server_state.h"
#include "server/statistics.h"
#include "util/clock.h"

namespace corvel {

inline constexpr auto kIdleReceiveTimeout = std::chrono::milliseconds(200);
// One drain takes at most this many datagrams; the rest wait for the next
// cycle, so a flood cannot keep a cycle from ever reaching its dispatch.
inline constexpr std::size_t kMaxDrain = 4096;

// The receive time-out wanted with the pending deadline: 200 ms without one,
// else the time left clamped to 1..200 ms.
Duration wanted_receive_timeout(const std::optional<Instant>& deadline, Instant now);
// Whole milliseconds, rounded up.
std::chrono::milliseconds timeout_to_millis(Duration d);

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

  // The socket's receive time-out follows the pending release deadline.
  void apply_receive_timeout() {
    const Duration wanted = wanted_receive_timeout(deadline_, Clock::now());
    if (wanted != current_timeout_) {
      (void)socket_.set_receive_timeout(timeout_to_millis(wanted));
      current_timeout_ = wanted;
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

  // Receives the cycle's datagrams into the queues: in batches where the
  // system has a batch receive (Linux), which waits for the first datagram
  // and takes the queued ones in the same call; elsewhere one blocking
  // receive, then a drain without blocking. False when nothing arrived.
  bool receive_into_queues() {
    queues_.clear();
    received_any_ = false;
    if (batch_receive_) {
      auto got = recv_datagram_batch(pinning_, socket_, batch_);
      if (!got && is_not_supported(got.error())) {
        batch_receive_ = false;
      } else {
        if (!got) {
          report_receive_error(got.error());
          return false;
        }
        take_batch(true);
        std::size_t total = *got;
        if (*got == DatagramBatch::kSlots) {
          (void)socket_.set_nonblocking(true);
          while (total < kMaxDrain) {
            auto more = recv_datagram_batch(pinning_, socket_, batch_);
            if (!more) break;
            take_batch(false);
            total += *more;
            if (*more < DatagramBatch::kSlots) break;
          }
          (void)socket_.set_nonblocking(false);
        }
        return received_any_;
      }
    }
    auto first = recv_datagram(pinning_, socket_, buffer_);
    if (!first) {
      report_receive_error(first.error());
      return false;
    }
    queues_.add(std::span<const std::uint8_t>(buffer_.data(), first->size), first->source, first->arrival);
    (void)socket_.set_nonblocking(true);
    for (std::size_t n = 1; n < kMaxDrain; ++n) {
      auto more = recv_datagram(pinning_, socket_, buffer_);
      if (!more) break;
      queues_.add(std::span<const std::uint8_t>(buffer_.data(), more->size), more->source, more->arrival);
    }
    (void)socket_.set_nonblocking(false);
    return true;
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

  // The batch's datagrams into the queues. A datagram too long for its
  // buffer is dropped; only as the cycle's first datagram (the first of its
  // first batch) is it reported, as the single receive reports it, while
  // those behind it are the drain's and go without a word.
  void take_batch(bool cycle_first) {
    const bool first_cut =
        batch_.truncated > 0 && (batch_.received.empty() || batch_.received.front().slot != 0);
    if (cycle_first && first_cut) report_receive_error(message_too_long_error());
    for (const DatagramBatch::Entry& e : batch_.received) {
      queues_.add(batch_.bytes(e), e.datagram.source, e.datagram.arrival);
      received_any_ = true;
    }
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
  std::array<std::uint8_t, kMaxDatagram> buffer_{};
  bool batch_receive_ = true;
  bool received_any_ = false;
  DatagramBatch batch_;
  DatagramQueues queues_;
  std::optional<Instant> deadline_;
  Duration current_timeout_ = kIdleReceiveTimeout;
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
