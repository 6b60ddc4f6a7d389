#include "tcp_io.h"

namespace corvel::bench {

bool send_all(TcpSocket& socket, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto n = socket.send(data);
    if (!n || *n == 0) return false;
    data = data.subspan(*n);
  }
  return true;
}

bool recv_all(TcpSocket& socket, std::span<std::uint8_t> data) {
  while (!data.empty()) {
    const auto n = socket.recv(data);
    if (!n || *n == 0) return false;
    data = data.subspan(*n);
  }
  return true;
}

}  // namespace corvel::bench
