// Ownership of the socket handle, the same on both platforms; close() and
// the calls are per platform.
#include "platform/udp_socket.h"

namespace corvel {

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_), nonblocking_(other.nonblocking_) {
  other.handle_ = kInvalid;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    nonblocking_ = other.nonblocking_;
    other.handle_ = kInvalid;
  }
  return *this;
}

}  // namespace corvel
