// A TCP socket as a WsStream whose receives all end by one deadline, so that
// a peer that sends a byte now and then cannot stretch a read of many
// receives (the upgrade request is read one byte per receive): before a
// receive the socket's receive time-out is brought down to the time left,
// and once the deadline has passed a receive fails at once with a time-out.
#pragma once

#include <chrono>
#include <optional>

#include "usb/ws_io.h"
#include "util/clock.h"

namespace corvel {

class DeadlineStream final : public WsStream {
 public:
  // A receive ends at most this long after the deadline.
  static constexpr std::chrono::milliseconds kSlack{50};

  DeadlineStream(TcpSocket& socket, Instant deadline) : socket_(socket), deadline_(deadline) {}

  std::expected<std::size_t, OsError> recv(std::span<std::uint8_t> data) override;
  std::expected<std::size_t, OsError> send(std::span<const std::uint8_t> data) override {
    return socket_.send(data);
  }

 private:
  TcpSocket& socket_;
  Instant deadline_;
  std::optional<std::chrono::milliseconds> timeout_;  // the receive time-out last set
};

}  // namespace corvel
