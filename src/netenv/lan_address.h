// The PC's LAN address for the pairing text and the banner, and the subnets
// of USB-tether adapters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/net.h"

namespace corvel {

struct LanCandidate {
  std::string name;    // adapter name; empty for an address no adapter goes with
  std::string ip;      // dotted decimal
  std::string driver{};  // the adapter's driver, empty when not reported
  friend bool operator==(const LanCandidate&, const LanCandidate&) = default;
};

// Where detect_lan_ip looks (tests put their own answers in).
struct LanEnvironment {
  std::function<std::vector<LanCandidate>()> candidates;  // list_lan_candidates
  std::function<std::optional<std::string>()> route;      // route_local_ipv4
};

// list_adapters without the loopback addresses ("127." ...), order kept.
std::vector<AdapterAddress> list_lan_adapters();
std::vector<AdapterAddress> lan_adapters_from(const std::vector<AdapterAddress>& adapters);

// list_lan_adapters as (name, ip) pairs, order kept.
std::vector<LanCandidate> list_lan_candidates();
std::vector<LanCandidate> lan_candidates_from(const std::vector<AdapterAddress>& adapters);

// The local IPv4 address that routing picks towards the internet; nothing is
// sent.
std::optional<std::string> route_local_ipv4();

// The chosen LAN address; never fails (last resort "127.0.0.1").
std::string detect_lan_ip();
std::string detect_lan_ip_from(const LanEnvironment& environment);

// The first three dotted parts of every tether adapter's address, without
// duplicates, in adapter order.
std::vector<std::string> detect_tether_subnets();
std::vector<std::string> tether_subnets_from(const std::vector<LanCandidate>& candidates);

// The rank of an address by its private range.
std::int32_t ip_score(std::string_view ip);

// The ordering of detect_lan_ip: a comes before b.
bool ranks_before(const std::optional<std::string>& route, const LanCandidate& a, const LanCandidate& b);

bool is_tether_adapter(std::string_view name);
// A USB network driver that phones use for tethering although the adapter's
// name carries none of the tether words.
bool is_usb_tether_driver(std::string_view driver);
// A tether adapter by its name or by its driver.
bool is_tether_candidate(const LanCandidate& candidate);
bool is_vpn_adapter(std::string_view name);
bool is_virtual_adapter(std::string_view name);

// Whole-word containment: an occurrence of word in text with no ASCII letter
// or digit right before or after it.
bool contains_word(std::string_view text, std::string_view word);

}  // namespace corvel
