// Conversion between SocketAddress and the system's socket-address records,
// shared by the socket implementations of both platforms.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/socket_address.h"

namespace corvel {

// The record for the address; size receives its length (socklen_t or int).
template <typename SizeT>
sockaddr_storage to_sockaddr(const SocketAddress& address, SizeT& size) {
  // Starts zeroed, so fields not set below, such as the IPv6 flow information and scope id, are
  // passed as 0.
  sockaddr_storage storage{};
  if (address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    // The port is kept in host order and swapped here, whereas the address bytes are already in
    // network order and are copied as they stand.
    sin->sin_port = htons(address.port);
    std::memcpy(&sin->sin_addr, address.ip.data(), 4);
    size = static_cast<SizeT>(sizeof(sockaddr_in));
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(address.port);
    std::memcpy(&sin6->sin6_addr, address.ip.data(), 16);
    size = static_cast<SizeT>(sizeof(sockaddr_in6));
  }
  return storage;
}

inline SocketAddress from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress out;
  if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.family = SocketAddress::Family::V6;
    std::memcpy(out.ip.data(), &sin6->sin6_addr, 16);
    out.port = ntohs(sin6->sin6_port);
  } else {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    out.family = SocketAddress::Family::V4;
    // IPv4 uses only the first four bytes of ip, matching to_sockaddr.
    std::memcpy(out.ip.data(), &sin->sin_addr, 4);
    out.port = ntohs(sin->sin_port);
  }
  return out;
}

}  // namespace corvel
