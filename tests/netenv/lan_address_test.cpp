/*
 * Checks how one address is picked from the adapters of a machine, starting with its parts: the
 * score of an address, the word search and the name and driver tests. Detection itself runs
 * against FakeEnvironment, which feeds scripted adapter lists and route answers through
 * LanEnvironment and counts the calls, so a test can see whether a second look was taken. Adapter
 * kind comes first in the ranking, then the address score, then a match with the route address,
 * and last the reported order. The final test uses the real system and therefore asserts just what
 * holds on different machines.
 */
#include "netenv/lan_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvel {
namespace {

using Candidates = std::vector<LanCandidate>;
using Route = std::optional<std::string>;

// An environment that answers from fixed lists and counts the look-ups.
struct FakeEnvironment {
  std::vector<Candidates> candidate_answers;  // one per call; the last repeats
  std::vector<Route> route_answers;           // one per call; the last repeats
  int candidate_calls = 0;
  int route_calls = 0;

  // Both callbacks hold a pointer to this object, so the fake must stay in place for as long as
  // the returned environment is used.
  LanEnvironment environment() {
    return LanEnvironment{
        [this] { return answer(candidate_answers, candidate_calls); },
        [this] { return answer(route_answers, route_calls); }};
  }

  template <typename T>
  static T answer(const std::vector<T>& answers, int& calls) {
    // The call is counted before the list is checked, so calls are recorded even when no answers
    // were given. With two answers, three calls use index 0, 1 and 1 again; without answers the
    // result is an empty list or an absent route.
    const auto i = static_cast<std::size_t>(calls++);
    if (answers.empty()) return T{};
    return answers[std::min(i, answers.size() - 1)];
  }
};

// Runs one detection in which every look-up gives the same answer, so a second pass sees nothing
// new.
std::string detect(const Candidates& candidates, const Route& route) {
  FakeEnvironment fake;
  fake.candidate_answers = {candidates};
  fake.route_answers = {route};
  return detect_lan_ip_from(fake.environment());
}

TEST(IpScore, Table) {
  const struct {
    const char* ip;
    int score;
  } cases[] = {
      {"192.168.56.1", 20}, {"192.168.1.20", 100}, {"192.168.560.1", 100}, {"172.16.0.1", 80},
      {"172.31.0.1", 80},   {"172.15.0.1", 10},    {"172.32.0.1", 10},     {"172.1.0.1", 10},
      {"172.016.0.1", 10},  {"10.0.0.5", 60},      {"100.64.0.1", 10},     {"169.254.3.4", 5},
      {"127.0.0.1", 0},     {"127.0.0.2", 10},     {"", 10},               {"8.8.8.8", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_score(c.ip), c.score) << c.ip;
}

// A hit counts when the characters on both sides are neither ASCII letters nor digits, and the
// search goes on after a failed hit. In "aaa" the word "aa" is found at 0 and at 1, but each time
// another "a" touches it.
TEST(ContainsWord, NeedsNoLetterOrDigitAroundTheWord) {
  const struct {
    const char* text;
    const char* word;
    bool expected;
  } cases[] = {
      {"tap-windows adapter v9", "tap", true},
      {"fortunate ethernet", "tun", false},
      {"tun", "tun", true},
      {"my tun0", "tun", false},
      {"tunnel tun", "tun", true},     // a later occurrence counts
      {"tuntun tun", "tun", true},
      {"tuntun", "tun", false},
      {"wsl (hyper-v firewall)", "wsl", true},
      {"vethernet (wsl)", "wsl", true},
      {"vwsl", "wsl", false},
      {"tap\xC3\xA9", "tap", true},      // bytes of 0x80 and above separate
      {"_tap_", "tap", true},
      {"ta", "tap", false},
      {"", "tap", false},
      {"isatap.local", "isatap", true},
      {"aaa", "aa", false},              // overlapping tries, none clear
      {"aa aa", "aa", true},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_word(c.text, c.word), c.expected) << c.text << " / " << c.word;
}

// At most one of the three answers is true in each row, so a name falls into a single class. Words
// are looked for whole where short ones would mislead: "Fortunate" contains "tun" but is no VPN.
TEST(AdapterNames, TetherVpnAndVirtualTests) {
  const struct {
    const char* name;
    bool tether, vpn, virt;
  } cases[] = {
      {"Remote NDIS based Internet Sharing Device", true, false, false},
      {"usb0 (rndis_host)", true, false, false},
      {"usb0 (cdc_ncm)", true, false, false},
      {"usb0 (cdc_ether)", false, false, false},  // the driver decides, see below
      {"Android USB Ethernet/RNDIS", true, false, false},
      {"NDIS VPN tether", true, false, false},  // the tether test comes first
      {"WireGuard Tunnel", false, true, false},
      {"TAP-Windows Adapter V9", false, true, false},
      {"Fortunate Ethernet", false, false, false},
      {"WAN Miniport (IKEv2)", false, true, false},
      {"Private Internet Access Network Adapter", false, true, false},
      {"Microsoft ISATAP Adapter", false, true, false},
      {"VirtualBox Host-Only Ethernet Adapter", false, false, true},
      {"vEthernet (WSL)", false, false, true},
      {"Npcap Loopback Adapter", false, false, true},
      {"Intel(R) Wi-Fi 6 AX201 160MHz", false, false, false},
      {"Realtek PCIe GbE Family Controller", false, false, false},
      {"lo", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_tether_adapter(c.name), c.tether) << c.name;
    EXPECT_EQ(is_vpn_adapter(c.name), c.vpn) << c.name;
    EXPECT_EQ(is_virtual_adapter(c.name), c.virt) << c.name;
  }
}

TEST(DetectLanIp, RankingTable) {
  const struct {
    const char* what;
    Candidates candidates;
    Route route;
    const char* expected;
  } cases[] = {
      {"host-only adapter loses",
       {{"VirtualBox Host-Only Ethernet Adapter", "192.168.56.1"}, {"Intel Wi-Fi", "192.168.1.20"}},
       std::nullopt, "192.168.1.20"},
      {"VPN loses",
       {{"WireGuard Tunnel", "10.8.0.2"}, {"Ethernet", "10.0.0.5"}}, "10.8.0.2", "10.0.0.5"},
      {"equal keys: the route address first",
       {{"Wi-Fi", "192.168.1.20"}, {"Ethernet", "192.168.0.7"}}, "192.168.0.7", "192.168.0.7"},
      {"equal keys, no route match: the first reported",
       {{"Wi-Fi", "192.168.1.20"}, {"Ethernet", "192.168.0.7"}}, "10.9.9.9", "192.168.1.20"},
      {"tether name with vpn takes no penalty",
       {{"Ethernet", "10.0.0.5"}, {"NDIS vpn", "192.168.42.129"}}, std::nullopt, "192.168.42.129"},
      {"0.0.0.0 and empty never chosen in the first pass",
       {{"Wi-Fi", "0.0.0.0"}, {"Odd", ""}, {"Ethernet", "169.254.1.2"}}, std::nullopt, "169.254.1.2"},
      {"duplicates are one candidate, the first name kept",
       {{"WireGuard", "192.168.1.5"}, {"Wi-Fi", "192.168.1.5"}, {"Ethernet", "10.0.0.5"}}, std::nullopt,
       "10.0.0.5"},
      {"route no adapter reports is the only candidate", {}, "192.0.2.44", "192.0.2.44"},
      {"route candidate ranks by its address", {{"Ethernet", "8.8.4.4"}}, "192.168.3.3", "192.168.3.3"},
      {"equal keys: the route candidate matches the route",
       {{"Ethernet", "8.8.4.4"}}, "9.9.9.9", "9.9.9.9"},
      {"no adapters and no route", {}, std::nullopt, "127.0.0.1"},
      {"unusable route and no adapters: the route text", {}, "0.0.0.0", "0.0.0.0"},
      {"empty route and no adapters: the route text", {}, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.candidates, c.route), c.expected) << c.what;
}

// The adapter list is read again when the first pass finds no usable address, and the route is
// probed again just when that fresh list is empty. The call counts check these conditions, which
// the returned address alone would not reveal.
TEST(DetectLanIp, SecondPassUsesAFreshListThenAFreshProbe) {
  const Candidates nothing_usable{{"Wi-Fi", "0.0.0.0"}};
  const Candidates appeared{{"Wi-Fi", "0.0.0.0"}, {"Wi-Fi", "192.168.1.9"}};
  {
    // First look: nothing usable; the fresh look has an address.
    FakeEnvironment fake;
    fake.candidate_answers = {nothing_usable, appeared};
    fake.route_answers = {std::nullopt};
    EXPECT_EQ(detect_lan_ip_from(fake.environment()), "192.168.1.9");
    EXPECT_EQ(fake.candidate_calls, 2);
    EXPECT_EQ(fake.route_calls, 1);  // the fresh list was not empty: no second probe
  }
  {
    // Both lists empty: the second probe answers.
    FakeEnvironment fake;
    // No adapter list is set, so both looks come back empty and the result rests on the two route
    // answers.
    fake.route_answers = {std::nullopt, std::string("10.1.2.3")};
    EXPECT_EQ(detect_lan_ip_from(fake.environment()), "10.1.2.3");
    EXPECT_EQ(fake.candidate_calls, 2);
    EXPECT_EQ(fake.route_calls, 2);
  }
  {
    // The second probe answers 0.0.0.0: the first probe's (absent) answer decides.
    FakeEnvironment fake;
    fake.route_answers = {std::nullopt, std::string("0.0.0.0")};
    EXPECT_EQ(detect_lan_ip_from(fake.environment()), "127.0.0.1");
  }
  {
    // A fresh list holding only unusable addresses: no second probe, the route text.
    FakeEnvironment fake;
    fake.candidate_answers = {nothing_usable};
    fake.route_answers = {std::string("0.0.0.0"), std::string("10.1.2.3")};
    EXPECT_EQ(detect_lan_ip_from(fake.environment()), "0.0.0.0");
    EXPECT_EQ(fake.route_calls, 1);
  }
  {
    // A usable first candidate: one look and one probe only.
    FakeEnvironment fake;
    fake.candidate_answers = {Candidates{{"Wi-Fi", "192.168.1.9"}}};
    fake.route_answers = {std::nullopt};
    EXPECT_EQ(detect_lan_ip_from(fake.environment()), "192.168.1.9");
    EXPECT_EQ(fake.candidate_calls, 1);
    EXPECT_EQ(fake.route_calls, 1);
  }
}

// Both addresses score 100, so without a route neither ranks before the other and the first
// reported can stay ahead. Comparing an element with itself must give false, as sorting and
// minimum searches in the standard library require.
TEST(RanksBefore, IsAStrictOrder) {
  const LanCandidate a{"Wi-Fi", "192.168.1.20"};
  const LanCandidate b{"Ethernet", "192.168.0.7"};
  EXPECT_FALSE(ranks_before(std::nullopt, a, b));
  EXPECT_FALSE(ranks_before(std::nullopt, b, a));
  EXPECT_TRUE(ranks_before(std::string("192.168.0.7"), b, a));
  EXPECT_FALSE(ranks_before(std::string("192.168.0.7"), a, b));
  EXPECT_FALSE(ranks_before(std::string("192.168.0.7"), b, b));
}

TEST(AdapterDrivers, UsbNetworkDriversMakeTetherAdapters) {
  for (const char* driver : {"cdc_ether", "ipheth", "cdc_eem", "cdc_subset"}) {
    EXPECT_TRUE(is_usb_tether_driver(driver)) << driver;
    EXPECT_TRUE(is_tether_candidate({"usb1 (x)", "10.0.0.2", driver})) << driver;
  }
  // Drivers are compared exactly, so upper case or a trailing space is enough to miss. The cdc_ncm
  // and rndis_host drivers are absent from the driver list because the adapter name test already
  // recognises them.
  for (const char* driver : {"", "cdc_ncm", "rndis_host", "virtio_net", "CDC_ETHER", "cdc_ether "}) {
    EXPECT_FALSE(is_usb_tether_driver(driver)) << driver;
  }
  EXPECT_TRUE(is_tether_candidate({"usb0 (rndis_host)", "10.0.0.2", "rndis_host"}));  // by its name
  EXPECT_FALSE(is_tether_candidate({"eth0 (virtio_net)", "10.0.0.2", "virtio_net"}));
  // A tether adapter by its driver is not judged a VPN or virtual adapter.
  EXPECT_FALSE(ranks_before(std::nullopt, {"Hyper-V (x)", "10.0.0.3", ""}, {"Hyper-V (x)", "10.0.0.2", "ipheth"}));
}

TEST(TetherSubnets, FromTetherAdaptersOnceEach) {
  const Candidates candidates{
      {"Remote NDIS based Internet Sharing Device", "192.168.42.129"},
      {"Intel Wi-Fi", "192.168.1.20"},
      {"usb1 (cdc_ncm)", "192.168.42.7"},
      {"usb2 (cdc_ether)", "10.66.39.2", "cdc_ether"},
      {"usb3 (r8152)", "10.11.12.2", "r8152"},
      {"tether without dot", "nodots"},
      {"NDIS down", "0.0.0.0"},
  };
  EXPECT_EQ(tether_subnets_from(candidates), (std::vector<std::string>{"192.168.42", "10.66.39", "0.0.0"}));
  EXPECT_TRUE(tether_subnets_from({}).empty());
}

TEST(LanAdapters, DropLoopbackAddressesOnly) {
  const std::vector<AdapterAddress> adapters{
      {"lo", "127.0.0.1", 8, 1}, {"eth0", "192.168.1.2", 24, 2}, {"odd", "127.", 0, 3},
      {"short", "127", 0, 4},    {"eth1", "10.127.0.1", 8, 5},
  };
  EXPECT_EQ(lan_candidates_from(adapters),
            (Candidates{{"eth0", "192.168.1.2"}, {"short", "127"}, {"eth1", "10.127.0.1"}}));
}

TEST(SystemAdapters, RealEnumerationAndProbe) {
  const std::vector<AdapterAddress> adapters = list_adapters();
#ifndef _WIN32
  // Outside Windows the loopback interface is expected under the name "lo", which gives one entry
  // with known values.
  const auto lo = std::find_if(adapters.begin(), adapters.end(),
                               [](const AdapterAddress& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters.end());
  EXPECT_EQ(lo->ip, "127.0.0.1");
  EXPECT_EQ(lo->prefix_len, 8);
  EXPECT_NE(lo->if_index, 0u);
#endif
  for (const AdapterAddress& a : adapters) {
    EXPECT_TRUE(parse_ipv4(a.ip)) << a.name << " " << a.ip;
    EXPECT_LE(a.prefix_len, 32) << a.name;
  }
  for (const LanCandidate& c : list_lan_candidates()) EXPECT_FALSE(c.ip.starts_with("127.")) << c.ip;

  // The probe sends nothing; where there is no route it gives none.
  if (const auto route = route_local_ipv4()) {
    EXPECT_TRUE(parse_ipv4(*route)) << *route;
  }
  // This holds without a network too, since detection then falls back to 127.0.0.1.
  EXPECT_TRUE(parse_ipv4(detect_lan_ip()));
}

}  // namespace
}  // namespace corvel
