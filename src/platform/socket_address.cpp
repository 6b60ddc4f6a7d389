/*
 * Builds IPv4 addresses and converts addresses to and from text. parse_v4 reads a dotted quad and
 * passes its bytes to v4; to_string puts the port behind the result of ip_text. The family decides
 * how much of the 16-byte array counts: four bytes for V4, all of them for V6.
 */
#include "platform/socket_address.h"

#include <cstdio>

namespace corvel {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> addr, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::V4;
  for (int i = 0; i < 4; ++i) a.ip[static_cast<size_t>(i)] = addr[static_cast<size_t>(i)];
  a.port = port;
  return a;
}

// out is assigned after the whole text has parsed, so a false return leaves the caller's value as
// it was.
bool SocketAddress::parse_v4(const std::string& text, std::uint16_t port, SocketAddress& out) {
  if (text.empty() || text.size() > 15) return false;
  std::array<std::uint8_t, 4> b{};
  size_t part = 0, i = 0;
  while (part < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned v = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      // Checking after each digit keeps v at 2559 or less, so it cannot overflow. Leading zeros
      // pass and stay decimal: "010" gives 10.
      if (v > 255 || ++digits > 3) return false;
      ++i;
    }
    b[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out = v4(b, port);
  return true;
}

std::string SocketAddress::ip_text() const {
  char buf[64];
  if (family == Family::V4) {
    // Written by hand: this runs for every source of every receive cycle.
    std::size_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned v = ip[k];
      if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
      // The remainder keeps an inner zero: 105 gives 1, then 10 % 10 = 0, then 5.
      if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
      buf[n++] = static_cast<char>('0' + v % 10);
      if (k < 3) buf[n++] = '.';
    }
    return std::string(buf, n);
  }
  // RFC 5952 form: lower-case hex groups, the longest run of two or more zero
  // groups written as "::".
  std::array<unsigned, 8> g{};
  for (size_t k = 0; k < 8; ++k) g[k] = (static_cast<unsigned>(ip[2 * k]) << 8) | ip[2 * k + 1];
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[static_cast<size_t>(k)] != 0) { ++k; continue; }
    int s = k;
    while (k < 8 && g[static_cast<size_t>(k)] == 0) ++k;
    // The strict comparison keeps the first of two equally long runs.
    if (k - s > best_len && k - s >= 2) { best = s; best_len = k - s; }
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out.append(2, ':');
      // The loop's own ++k takes the last step. For 2001:db8::1 the run starts at 2 with length 5,
      // so k becomes 6 here and 7 next.
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", g[static_cast<size_t>(k)]);
    out.append(buf);
  }
  return out;
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (family == Family::V4) {
    out = ip_text();
  } else {
    out.push_back('[');
    out.append(ip_text());
    out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

bool SocketAddress::same_ip(const SocketAddress& other) const {
  if (family != other.family) return false;
  const size_t n = family == Family::V4 ? 4 : 16;
  for (size_t k = 0; k < n; ++k) {
    if (ip[k] != other.ip[k]) return false;
  }
  return true;
}

}  // namespace corvel
