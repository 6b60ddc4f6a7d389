// A socket address (IPv4 or IPv6, with port) independent of the platform's
// sockaddr types.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvel {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4: the first 4 bytes, network order. IPv6: all 16 bytes.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;  // host order

  static SocketAddress v4(std::array<std::uint8_t, 4> addr, std::uint16_t port);
  // From "a.b.c.d" (strict dotted quad); none when it does not parse.
  static bool parse_v4(const std::string& text, std::uint16_t port, SocketAddress& out);

  bool is_v4() const { return family == Family::V4; }
  std::array<std::uint8_t, 4> v4_bytes() const { return {ip[0], ip[1], ip[2], ip[3]}; }

  // The IP in its standard text form (dotted decimal for IPv4), no port.
  std::string ip_text() const;
  // "ip:port", with the IPv6 address in brackets.
  std::string to_string() const;

  // Same family and address; the port does not matter.
  bool same_ip(const SocketAddress& other) const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace corvel
