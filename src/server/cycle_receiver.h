// The receive of one cycle of the loop: it waits (up to the socket's receive
// time-out) for the first datagram, then takes every datagram already queued
// without waiting.
//
// Where the system has a batch receive (Linux), one call waits for the first
// datagram and takes the queued ones with it. Elsewhere (Windows) one
// receive waits, and before each further receive the socket is asked how
// much is queued: when nothing is, the cycle's reply is the next call on the
// socket, with no switch of the blocking mode and no receive that only says
// "nothing queued". A zero-length datagram at the head of the queue looks
// like an empty queue to that question: it ends the cycle's intake, and it
// and the datagrams behind it come with the next cycle, whose receive
// returns at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/udp_socket.h"
#include "server/datagram.h"
#include "server/net.h"

namespace corvel {

// One cycle takes at most this many datagrams; the rest wait for the next
// cycle, so a flood cannot keep a cycle from ever reaching its dispatch.
inline constexpr std::size_t kMaxDrain = 4096;

class CycleReceiver {
 public:
  // Calls take(bytes, datagram) for each datagram in arrival order, and
  // report(error) for the error of the receive that waits, which includes
  // a cycle's first datagram when it is longer than the buffer. True when a
  // datagram was taken.
  template <typename Take, typename Report>
  bool receive(const ArrivalPinning& pinning, UdpSocket& socket, Take&& take, Report&& report) {
    if (batch_receive_) {
      if (const auto taken = receive_batches(pinning, socket, take, report)) return *taken;
      batch_receive_ = false;  // the system has no batch receive
    }
    return receive_singly(pinning, socket, take, report);
  }

 private:
  // One batch receive waits; while batches come back full, more are taken
  // without waiting. None when the system has no batch receive.
  template <typename Take, typename Report>
  std::optional<bool> receive_batches(const ArrivalPinning& pinning, UdpSocket& socket, Take& take, Report& report) {
    auto got = recv_datagram_batch(pinning, socket, batch_);
    if (!got && is_not_supported(got.error())) return std::nullopt;
    if (!got) {
      report(got.error());
      return false;
    }
    bool any = take_batch(take, report, true);
    if (*got < DatagramBatch::kSlots) return any;
    (void)socket.set_nonblocking(true);
    for (std::size_t total = *got; total < kMaxDrain;) {
      auto more = recv_datagram_batch(pinning, socket, batch_);
      if (!more) break;
      any = take_batch(take, report, false) || any;
      total += *more;
      if (*more < DatagramBatch::kSlots) break;
    }
    (void)socket.set_nonblocking(false);
    return any;
  }

  // One receive waits; each further one is made only when the socket says
  // a datagram is queued.
  template <typename Take, typename Report>
  bool receive_singly(const ArrivalPinning& pinning, UdpSocket& socket, Take& take, Report& report) {
    auto first = recv_datagram(pinning, socket, buffer_);
    if (!first) {
      report(first.error());
      return false;
    }
    take(std::span<const std::uint8_t>(buffer_.data(), first->size), *first);
    for (std::size_t n = 1; n < kMaxDrain; ++n) {
      const auto queued = socket.queued_bytes();
      if (!queued || *queued == 0) break;
      auto more = recv_datagram(pinning, socket, buffer_);
      if (!more) break;
      take(std::span<const std::uint8_t>(buffer_.data(), more->size), *more);
    }
    return true;
  }

  // A datagram too long for its buffer is dropped; only as the cycle's
  // first datagram (the first of its first batch) is it reported, as the
  // single receive reports it, while those behind it are the drain's and go
  // without a word.
  template <typename Take, typename Report>
  bool take_batch(Take& take, Report& report, bool cycle_first) {
    const bool first_cut = batch_.truncated > 0 && (batch_.received.empty() || batch_.received.front().slot != 0);
    if (cycle_first && first_cut) report(message_too_long_error());
    for (const DatagramBatch::Entry& e : batch_.received) take(batch_.bytes(e), e.datagram);
    return !batch_.received.empty();
  }

  bool batch_receive_ = true;
  DatagramBatch batch_;
  std::array<std::uint8_t, kMaxDatagram> buffer_{};
};

}  // namespace corvel
