/*
 * Chooses the address under which other devices on the local network can most likely reach this
 * machine, and finds the subnets of tethered phones. Adapter addresses lose their loopback entries
 * and become candidates, joined by the address that routing picks if no adapter holds it. Each
 * candidate is scored by address range, less a penalty for VPN and virtual adapters, and the
 * highest score wins. Tether words or drivers lift that penalty. The functions ending in _from
 * work on what they are given; their namesakes feed them the live system state.
 */
#include "netenv/lan_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/udp_socket.h"
#include "util/utf.h"

namespace corvel {

namespace {

// Any public address serves: a UDP connect only selects the route.
constexpr std::array<std::uint8_t, 4> kProbeTarget{1, 1, 1, 1};
constexpr std::uint16_t kProbePort = 80;

// Matched as plain substrings of a lowercased name, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 32> kVpnWords{
    "vpn",         "tunnel",        "wan miniport", "teredo",         "ip-https",    "wireguard",
    "nordlynx",    "openvpn",       "anyconnect",   "globalprotect",  "pangp",       "pulse secure",
    "ivanti",      "netextender",   "juniper",      "forticlient",    "fortissl",    "check point",
    "checkpoint",  "sonicwall",     "zerotier",     "tailscale",      "hamachi",     "softether",
    "lightway",    "mullvad",       "surfshark",    "windscribe",     "astrill",     "proton",
    "hotspot shield", "private internet access"};

constexpr std::array<std::string_view, 9> kVirtualWords{"virtual",  "vethernet", "hyper-v",
                                                        "vmware",   "virtualbox", "host-only",
                                                        "loopback", "npcap",     "kernel debug"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Expects text that is already lowercased.
bool lowered_is_tether(std::string_view lower) {
  return contains(lower, "ndis") || contains(lower, "ncm") || contains(lower, "tether") ||
         contains(lower, "internet sharing");
}

bool usable_ip(std::string_view ip) { return !ip.empty() && ip != "0.0.0.0"; }

bool holds_ip(const std::vector<LanCandidate>& list, std::string_view ip) {
  return std::any_of(list.begin(), list.end(), [&](const LanCandidate& c) { return c.ip == ip; });
}

int penalty(const LanCandidate& c) {
  if (is_tether_candidate(c)) return 0;
  if (is_vpn_adapter(c.name)) return -1000;
  if (is_virtual_adapter(c.name)) return -500;
  return 0;
}

}  // namespace

std::vector<AdapterAddress> lan_adapters_from(const std::vector<AdapterAddress>& adapters) {
  std::vector<AdapterAddress> out;
  for (const AdapterAddress& a : adapters) {
    if (a.ip.size() >= 4 && a.ip.starts_with("127.")) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<AdapterAddress> list_lan_adapters() { return lan_adapters_from(list_adapters()); }

std::vector<LanCandidate> lan_candidates_from(const std::vector<AdapterAddress>& adapters) {
  std::vector<LanCandidate> out;
  for (const AdapterAddress& a : lan_adapters_from(adapters)) out.push_back(LanCandidate{a.name, a.ip, a.driver});
  return out;
}

std::vector<LanCandidate> list_lan_candidates() { return lan_candidates_from(list_adapters()); }

std::optional<std::string> route_local_ipv4() {
  // Port 0 lets the system choose a port. The local address is read after the connect, since that
  // is what binds the socket to the chosen route.
  auto socket = UdpSocket::bind_udp(0);
  if (!socket) return std::nullopt;
  if (!socket->connect(SocketAddress::v4(kProbeTarget, kProbePort))) return std::nullopt;
  const auto local = socket->local_address();
  if (!local) return std::nullopt;
  return local->ip_text();
}

std::string detect_lan_ip_from(const LanEnvironment& environment) {
  const std::optional<std::string> route = environment.route();
  std::vector<LanCandidate> candidates;
  for (LanCandidate& c : environment.candidates()) {
    // Of several adapters with the same address the first one stays, and its name decides the
    // penalty.
    if (!usable_ip(c.ip) || holds_ip(candidates, c.ip)) continue;
    candidates.push_back(std::move(c));
  }
  // An address added here has no name and so no penalty. If an adapter already holds it, that
  // entry stays, and a route through a VPN is still ranked as a VPN.
  if (route && usable_ip(*route) && !holds_ip(candidates, *route)) candidates.push_back(LanCandidate{{}, *route, {}});

  // Nothing usable turned up, so the sources are asked a second time, as the answers may have
  // changed. The route is asked again only if the adapter list is now empty.
  if (candidates.empty()) {
    std::vector<std::string> collected;
    for (const LanCandidate& c : environment.candidates()) {
      if (std::find(collected.begin(), collected.end(), c.ip) == collected.end()) collected.push_back(c.ip);
    }
    if (collected.empty()) {
      if (auto again = environment.route()) collected.push_back(*again);
    }
    for (const std::string& ip : collected) {
      if (usable_ip(ip)) candidates.push_back(LanCandidate{{}, ip, {}});
    }
  }

  if (candidates.empty()) return route ? *route : std::string("127.0.0.1");
  // Stable, so candidates that tie keep the adapter order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const LanCandidate& a, const LanCandidate& b) { return ranks_before(route, a, b); });
  return candidates.front().ip;
}

std::string detect_lan_ip() {
  return detect_lan_ip_from(LanEnvironment{list_lan_candidates, route_local_ipv4});
}

std::vector<std::string> tether_subnets_from(const std::vector<LanCandidate>& candidates) {
  std::vector<std::string> subnets;
  for (const LanCandidate& c : candidates) {
    if (!is_tether_candidate(c)) continue;
    const auto dot = c.ip.rfind('.');
    if (dot == std::string::npos) continue;
    std::string subnet = c.ip.substr(0, dot);
    if (std::find(subnets.begin(), subnets.end(), subnet) == subnets.end()) subnets.push_back(std::move(subnet));
  }
  return subnets;
}

std::vector<std::string> detect_tether_subnets() { return tether_subnets_from(list_lan_candidates()); }

std::int32_t ip_score(std::string_view ip) {
  // Must precede the wider 192.168. test, which would give these addresses 100.
  if (ip.starts_with("192.168.56.")) return 20;
  if (ip.starts_with("192.168.")) return 100;
  for (int n = 16; n <= 31; ++n) {
    if (ip.starts_with(fmt::format("172.{}.", n))) return 80;
  }
  if (ip.starts_with("10.")) return 60;
  if (ip.starts_with("169.254.")) return 5;
  if (ip == "127.0.0.1") return 0;
  return 10;
}

bool ranks_before(const std::optional<std::string>& route, const LanCandidate& a, const LanCandidate& b) {
  const int key_a = ip_score(a.ip) + penalty(a);
  const int key_b = ip_score(b.ip) + penalty(b);
  if (key_a != key_b) return key_a > key_b;
  return route && a.ip == *route && b.ip != *route;
}

bool contains_word(std::string_view text, std::string_view word) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + word.size();
    const bool clear_before = at == 0 || !is_ascii_alnum(text[at - 1]);
    const bool clear_after = end >= text.size() || !is_ascii_alnum(text[end]);
    if (clear_before && clear_after) return true;
    // Moves on by one character, so a rejected hit does not hide a later one: in "stapler tap" the
    // hit at 1 fails on the "s" before it, and the one at 8 counts.
    from = at + 1;
  }
  return false;
}

bool is_tether_adapter(std::string_view name) { return lowered_is_tether(ascii_lower(name)); }

// Compares the whole driver name, case included, unlike the substring tests on adapter names.
bool is_usb_tether_driver(std::string_view driver) {
  static constexpr std::array<std::string_view, 4> kTetherDrivers{"cdc_ether", "ipheth", "cdc_eem", "cdc_subset"};
  return std::find(kTetherDrivers.begin(), kTetherDrivers.end(), driver) != kTetherDrivers.end();
}

bool is_tether_candidate(const LanCandidate& candidate) {
  return is_tether_adapter(candidate.name) || is_usb_tether_driver(candidate.driver);
}

bool is_vpn_adapter(std::string_view name) {
  const std::string lower = ascii_lower(name);
  // Tether words win over the VPN words, so a name carrying both is not treated as a VPN.
  if (lowered_is_tether(lower)) return false;
  for (std::string_view word : kVpnWords) {
    if (contains(lower, word)) return true;
  }
  // These are short enough to occur inside unrelated words, so they must stand alone:
  // "tap-windows" matches, "stapler" does not.
  return contains_word(lower, "tap") || contains_word(lower, "tun") || contains_word(lower, "isatap");
}

bool is_virtual_adapter(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lowered_is_tether(lower)) return false;
  for (std::string_view word : kVirtualWords) {
    if (contains(lower, word)) return true;
  }
  return contains_word(lower, "wsl");
}

}  // namespace corvel
