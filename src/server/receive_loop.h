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
#include <span>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/udp_socket.h"
#include "server/cycle_receiver.h"
#include "server/dispatch.h"
#include "server/housekeeping.h"
#include "server/net.h"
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

class ReceiveLoop {
 public:
  ReceiveLoop(UdpSocket& socket, std::shared_ptr<InputServer> server, bool verbose, bool auto_tether,
              std::shared_ptr<ServerStatus> status, LoopEnvironment environment);

  // Set-up before the first receive: the running flag, the Wi-Fi tuner, the
  // thread's priority and arrival pinning.
  void set_up();

  void cycle();

  // The socket's receive time-out follows the pending release deadline. It
  // is written only when its value in whole milliseconds changes: a pending
  // deadline comes nearer on every cycle, and each write is a call into the
  // system.
  void apply_receive_timeout();

  // The dispatch of the received queues under the server lock, and its
  // handle-time sample.
  void handle_queues();

  // The housekeeping timers, after every receive attempt.
  void run_timers();

  // Receives the cycle's datagrams into the queues (CycleReceiver). False
  // when nothing arrived.
  bool receive_into_queues();

  // The last cycle's queues.
  const DatagramQueues& queues() const { return queues_; }

  [[noreturn]] void run();

 private:
  void report_receive_error(const OsError& error);
  void send(std::span<const std::uint8_t> payload, const SocketAddress& peer,
            const std::optional<ArrivalInfo>& arrival);

  UdpSocket& socket_;
  std::shared_ptr<InputServer> server_;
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
  ReplySender sender_;
  // Declared last, so that its thread ends before the state its answers use
  // goes. Its SERVER_HELLOs are sent from its thread under the server lock,
  // like every other reply on this socket.
  HelloWorker hello_worker_;
};

}  // namespace corvel
