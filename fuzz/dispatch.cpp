// The vyr handshake and DATA, cleartext frames and device names through the
// dispatch of a server state with the dry-run pad, over several receive
// cycles with the housekeeping timers in between. Test-side phones make real
// handshakes, so that the fuzzer reaches the established paths: the input is
// a script of steps (HELLO, CONFIRM, fresh DATA, replays, mutated DATA,
// cleartext frames, raw datagrams, HELLOs from many addresses, device names,
// the end of a cycle).
//
// Checked after every cycle: a DATA message is accepted at most once under
// one key, a mutated one never, a fresh in-order one always; a phone with the
// pairing key accepts every SERVER_HELLO it gets; an established phone with a
// session gets no SERVER_HELLO; an address whose frames all fail the token
// rule gets no reply; the maps and tables keep their bounds.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "byte_reader.h"
#include "crypto/gcrypt_init.h"
#include "fakes/vyr_phone.h"
#include "fuzz_check.h"
#include "platform/console.h"
#include "server/dispatch.h"
#include "server/dry_run_pad.h"
#include "server/housekeeping.h"
#include "server/pairing_key.h"
#include "server/server_state.h"
#include "server/server_status.h"

using namespace corvel;
using namespace std::chrono_literals;
using test::Bytes;

namespace {

constexpr std::uint32_t kToken = 0x0a1b2c3d;
constexpr std::size_t kPhones = 6;
// Phones 0-3 hold the pairing key, phone 4 another key, phone 5 another
// protocol id.
constexpr std::size_t kWrongPskPhone = 4;
constexpr std::size_t kWrongIdPhone = 5;

SocketAddress rogue_address(std::size_t n, std::uint16_t port) {
  return SocketAddress::v4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                            static_cast<std::uint8_t>(n)},
                           port);
}

struct Fixture {
  std::array<std::uint8_t, 32> psk{};
  std::vector<test::VyrPhone> phones;
  test::VyrPhone rogue{0x90, test::Key32{}};
  Instant start = Clock::now();
  ConsoleCapture capture;
  // Peers of HELLOs from many addresses, two short of the bound: made once
  // through the dispatch, since 254 key agreements take a while.
  std::map<std::string, VyrPeer, std::less<>> nearly_full_peers;

  Fixture() {
    gcrypt_init();
    psk = derive_psk(key_text_of(kToken));
    const auto other = derive_psk("0badc0de");
    for (std::size_t i = 0; i < kPhones; ++i) {
      const auto& key = i == kWrongPskPhone ? other : psk;
      phones.emplace_back(static_cast<std::uint8_t>(0x10 * (i + 1)), key,
                          i == kWrongIdPhone ? std::string_view("tessaly-vyr-v2") : test::kPhoneProtocolId);
    }
    install_console_capture(&capture);

    InputServer server{std::make_unique<DryRunPad>()};
    server.psk = Secret<32>{std::span<const std::uint8_t, 32>(psk)};
    const ReplySender ignore = [](std::span<const std::uint8_t>, const SocketAddress&, const std::optional<ArrivalInfo>&) {};
    const SecretSource secrets = [] { return draw_vyr_secret(); };
    for (std::size_t n = 0; n < kMaxVyrPeers - 2;) {
      std::vector<HandshakeEntry> queue;
      for (; n < kMaxVyrPeers - 2 && queue.size() < kMaxHelloQueue; ++n)
        queue.push_back(HandshakeEntry{rogue.hello(), rogue_address(0xFF0000 + n, 5000), std::nullopt});
      dispatch_handshakes(server, queue, ignore, secrets, start, nullptr);
    }
    FUZZ_CHECK(server.peers.size() == kMaxVyrPeers - 2);
    nearly_full_peers = server.peers;
    (void)capture.take_out();
    (void)capture.take_err();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

SocketAddress phone_address(std::size_t i, std::uint16_t port) {
  return SocketAddress::v4({192, 168, 7, static_cast<std::uint8_t>(10 + i)}, port);
}

// One DATA message a phone made, kept for replays.
struct SentData {
  std::size_t phone = 0;
  Bytes bytes;
  Bytes key;  // the phone's c2s key when it made the message
  std::uint64_t c = 0;
};

// One input datagram of the current cycle, as the harness knows it.
struct CycleInput {
  std::string ip;
  bool encrypted = false;
  // Encrypted: made by a phone and unchanged since, under this key.
  bool genuine = false;
  Bytes key;
  std::uint64_t c = 0;
  // Cleartext: whether the token rule lets it in.
  bool token_ok = false;
};

bool token_rule(std::uint32_t token, const std::string& ip) {
  if (token == kToken) return true;
  if (token != 0) return false;
  return ip.starts_with("127.") || ip.starts_with("10.66.39.");
}

Bytes key_of(const VyrPeer& peer) {
  if (!peer.receive) return {};
  return Bytes(peer.receive->key.data(), peer.receive->key.data() + 16);
}

struct Harness {
  Fixture& fx = fixture();
  InputServer server{std::make_unique<DryRunPad>()};
  ServerStatus status;
  HousekeepingContext housekeeping{status, false, [](bool) {}, [] { return std::vector<std::string>{}; }};
  HousekeepingTimers timers;
  CycleFigures figures;
  std::optional<Instant> deadline;
  Instant now = fx.start;
  std::vector<test::VyrPhone> phones = fx.phones;
  std::vector<bool> answered = std::vector<bool>(kPhones, false);
  std::vector<std::uint64_t> last_c = std::vector<std::uint64_t>(kPhones, 0);
  std::vector<SentData> history;
  std::set<std::pair<Bytes, std::uint64_t>> accepted;  // (key, c) surely accepted
  std::uint64_t secret_counter = 0;
  bool rng_fails = false;

  DatagramQueues queues;
  std::vector<CycleInput> inputs;
  std::map<std::string, std::size_t> hellos;  // HELLOs of this cycle by IP
  std::vector<std::pair<SocketAddress, Bytes>> sent;

  Harness() {
    server.settings.token = kToken;
    server.settings.tether_subnets = {"10.66.39"};
    server.psk = Secret<32>{std::span<const std::uint8_t, 32>(fx.psk)};
    timers.reset(now);
  }

  void add(const Bytes& bytes, const SocketAddress& from, std::optional<CycleInput> input) {
    const std::size_t before = queues.input.size();
    queues.add(bytes, from, ArrivalInfo{{192, 168, 7, 1}, 3});
    if (classify_datagram(bytes) == DatagramClass::Input) {
      FUZZ_CHECK(queues.input.size() == std::min(before + 1, kMaxInputQueue));
      if (before == kMaxInputQueue) inputs.erase(inputs.begin());
      CycleInput in = input.value_or(CycleInput{});
      in.ip = from.ip_text();
      in.encrypted = bytes.size() == kVyrDataSize;
      if (!in.encrypted) in.token_ok = token_rule(decode_input_frame(std::span<const std::uint8_t, 20>(bytes.data(), 20)).token, in.ip);
      inputs.push_back(std::move(in));
    } else if (classify_datagram(bytes) == DatagramClass::Handshake && bytes[0] == kVyrHelloType) {
      ++hellos[from.ip_text()];
    }
  }

  void data_from(std::size_t p, std::uint64_t c, const std::array<std::uint8_t, 20>& frame, std::uint16_t port) {
    SentData s{p, phones[p].data(c, frame), phones[p].c2s, c};
    add(s.bytes, phone_address(p, port), CycleInput{.genuine = true, .key = s.key, .c = c});
    if (history.size() < 64) history.push_back(std::move(s));
  }

  void end_cycle(Duration advance) {
    const ServerCounters before = server.counters;
    std::map<std::string, std::pair<Bytes, std::uint64_t>> before_peers;
    for (const auto& [ip, peer] : server.peers) before_peers[ip] = {key_of(peer), peer.receive ? peer.receive->highest : 0};
    std::set<std::string> silent_hello;  // established with a session: a HELLO is ignored
    for (const auto& [ip, peer] : server.peers)
      if (peer.established && server.sessions.sessions.contains(ip)) silent_hello.insert(ip);

    now += advance;
    sent.clear();
    const ReplySender send = [this](std::span<const std::uint8_t> payload, const SocketAddress& peer,
                                    const std::optional<ArrivalInfo>&) {
      sent.emplace_back(peer, Bytes(payload.begin(), payload.end()));
    };
    const SecretSource secrets = [this]() -> std::expected<Secret<32>, std::uint32_t> {
      if (rng_fails) return std::unexpected(0xC0000001u);
      std::array<std::uint8_t, 32> raw{};
      ++secret_counter;
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(secret_counter * 131 + i * 7);
      return Secret<32>::take(raw);
    };
    {
      std::lock_guard lock(server.mutex);
      dispatch_queues(server, queues, send, secrets, now, queues.input.size(), (advance.count() & 1) != 0,
                      nullptr);
      deadline = earliest_release_deadline(server.sessions);
    }

    // Replies: SERVER_HELLO only in answer to a HELLO of this cycle, never to
    // an established phone with a session; every phone with the pairing key
    // accepts the ones it gets.
    std::map<std::string, std::size_t> server_hellos;
    for (const auto& [to, bytes] : sent) {
      if (bytes.size() != kVyrServerHelloSize || bytes[0] != kVyrServerHelloType) continue;
      const std::string ip = to.ip_text();
      ++server_hellos[ip];
      FUZZ_CHECK(!silent_hello.contains(ip));
      for (std::size_t p = 0; p < kPhones; ++p) {
        if (phone_address(p, 0).ip_text() != ip) continue;
        FUZZ_CHECK(p != kWrongIdPhone);
        const bool ok = phones[p].accept_server_hello(bytes);
        FUZZ_CHECK(ok == (p != kWrongPskPhone));
        answered[p] = true;
        last_c[p] = 0;
      }
    }
    for (const auto& [ip, n] : server_hellos) FUZZ_CHECK(n <= hellos[ip]);

    // Cleartext frames: each refused one is counted; an address whose input
    // was only refused frames gets no reply unless it sent a HELLO.
    std::size_t refused = 0;
    std::map<std::string, bool> maybe_answered;
    for (const CycleInput& in : inputs) {
      if (!in.encrypted && !in.token_ok) ++refused;
      maybe_answered[in.ip] = maybe_answered[in.ip] || in.encrypted || in.token_ok;
    }
    FUZZ_CHECK(server.counters.rejected - before.rejected == refused);
    for (const auto& [to, bytes] : sent) {
      const std::string ip = to.ip_text();
      if (auto it = maybe_answered.find(ip); it != maybe_answered.end() && !it->second) FUZZ_CHECK(hellos[ip] > 0);
    }

    // DATA: at most once under one key, never when mutated or under another
    // key than the server's; one fresh in-order message alone in a cycle is
    // accepted.
    std::set<std::pair<Bytes, std::uint64_t>> candidates;
    std::size_t encrypted = 0;
    for (const CycleInput& in : inputs) {
      if (!in.encrypted) continue;
      ++encrypted;
      auto it = server.peers.find(in.ip);
      if (!in.genuine || in.c == 0 || it == server.peers.end() || !it->second.established) continue;
      if (key_of(it->second) != in.key || accepted.contains({in.key, in.c})) continue;
      candidates.insert({in.key, in.c});
    }
    const std::uint64_t ok = server.counters.vyr_ok - before.vyr_ok;
    FUZZ_CHECK(ok <= candidates.size());
    FUZZ_CHECK(ok + (server.counters.vyr_dropped - before.vyr_dropped) == encrypted);
    if (ok == candidates.size()) accepted.insert(candidates.begin(), candidates.end());
    if (encrypted == 1 && candidates.size() == 1) {
      const CycleInput& in = *std::find_if(inputs.begin(), inputs.end(), [](const CycleInput& i) { return i.encrypted; });
      std::uint64_t highest = 0;
      if (auto b = before_peers.find(in.ip); b != before_peers.end() && b->second.first == in.key) highest = b->second.second;
      if (in.c > highest && in.c - highest < (std::uint64_t{1} << 31)) FUZZ_CHECK(ok == 1);
    }
    for (const auto& [ip, peer] : server.peers) {
      auto b = before_peers.find(ip);
      if (b != before_peers.end() && peer.receive && b->second.first == key_of(peer))
        FUZZ_CHECK(peer.receive->highest >= b->second.second);
    }

    // The housekeeping timers, as the loop runs them after each cycle.
    const Instant pass_before = timers.last_once_a_second_pass;
    run_timer_steps(server, housekeeping, timers, figures, deadline, now);
    const bool passed = timers.last_once_a_second_pass != pass_before;

    FUZZ_CHECK(server.peers.size() <= kMaxVyrPeers);
    FUZZ_CHECK(server.device_names.size() <= kMaxDeviceNames);
    FUZZ_CHECK(server.sessions.sessions.size() <= kPadSlots);
    std::array<bool, kPadSlots> slots{};
    for (const auto& [key, session] : server.sessions.sessions) {
      FUZZ_CHECK(session.slot < kPadSlots && !slots[session.slot]);
      slots[session.slot] = true;
    }
    FUZZ_CHECK(slots == server.sessions.slots_in_use);
    // Activity is kept per address: a peer removed by a failed CONFIRM leaves
    // its address's entry until the next once-a-second pass drops it.
    FUZZ_CHECK(server.peer_last_active.size() <= kMaxVyrPeers);
    if (passed)
      for (const auto& [ip, when] : server.peer_last_active) FUZZ_CHECK(server.peers.contains(ip));

    queues.clear();
    inputs.clear();
    hellos.clear();
    (void)fx.capture.take_out();
    (void)fx.capture.take_err();
  }
};

// The sequence number of a phone's next DATA message: mostly the next one,
// sometimes a jump across the 32-bit field, far ahead, back into the window
// or out of it, or 0.
std::uint64_t next_sequence(std::uint64_t last, std::uint8_t how, std::uint8_t amount) {
  switch (how % 8) {
    case 0: case 1: case 2: return last + 1 + amount % 4;
    case 3: return last - std::min<std::uint64_t>(last, amount);  // back, 0 to 255
    case 4: return (last | 0xFFFFFFFFull) - amount % 4;           // just below a 2^32 boundary
    case 5: return last + (std::uint64_t{1} << 31) - 2 + amount % 4;  // about half the field ahead
    case 6: return last + (std::uint64_t{amount} << 24);
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  Harness h;
  // The first byte: bit 0 starts with a peer map two short of its bound.
  if (in.u8() & 1) h.server.peers = h.fx.nearly_full_peers;
  std::size_t steps = 0;
  // Key agreements are slow: an input gets a few phone HELLOs and one flood.
  std::size_t hellos_left = 4;
  bool flooded = false;
  while (!in.empty() && ++steps < 400) {
    const std::uint8_t op = in.u8();
    const std::size_t p = in.u8() % kPhones;
    const std::uint16_t port = static_cast<std::uint16_t>(40000 + (op >> 4));
    // The low four bits choose the step (10 to 15 end the cycle too), the high
    // four are the step's flags.
    switch (op & 0x0F) {
      case 1:  // HELLO, with bytes after the protocol id now and then
        if (hellos_left == 0) break;
        --hellos_left;
        h.add(h.phones[p].hello(op >> 6), phone_address(p, port), std::nullopt);
        break;
      case 2: {  // CONFIRM; a phone without SERVER_HELLO sends a tag of zeros
        Bytes confirm(kVyrConfirmMinSize, 0);
        confirm[0] = kVyrConfirmType;
        if (h.answered[p]) confirm = h.phones[p].confirm(op >> 6);
        h.add(confirm, phone_address(p, port), std::nullopt);
        break;
      }
      case 3: {  // fresh DATA
        const std::uint8_t how = in.u8();
        const std::uint64_t c = next_sequence(h.last_c[p], how, in.u8());
        if (!h.answered[p]) break;
        h.last_c[p] = std::max(h.last_c[p], c);
        h.data_from(p, c, in.array<20>(), port);
        break;
      }
      case 4: {  // a replay of an earlier DATA
        const std::size_t k = in.u8();
        if (h.history.empty()) break;
        const SentData& s = h.history[k % h.history.size()];
        h.add(s.bytes, phone_address(s.phone, port), CycleInput{.genuine = true, .key = s.key, .c = s.c});
        break;
      }
      case 5: {  // an earlier DATA with one bit changed after its type byte
        const std::size_t k = in.u8();
        const std::size_t bit = 8 + in.u16() % (40 * 8);
        if (h.history.empty()) break;
        const SentData& s = h.history[k % h.history.size()];
        Bytes bytes = s.bytes;
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        h.add(bytes, phone_address(s.phone, port), CycleInput{.genuine = false});
        break;
      }
      case 6: {  // a cleartext frame from a phone, loopback, a tether subnet or elsewhere
        static constexpr std::array<std::array<std::uint8_t, 3>, 3> kNets{{{127, 0, 0}, {10, 66, 39}, {203, 0, 113}}};
        const auto frame = in.array<20>();
        Bytes bytes(frame.begin(), frame.end());
        if (op & 0x40) std::copy_n(reinterpret_cast<const std::uint8_t*>(&kToken), 4, bytes.begin() + 16);
        const std::size_t where = op >> 4 & 3;
        const SocketAddress from =
            where == 3 ? phone_address(p, port)
                       : SocketAddress::v4({kNets[where][0], kNets[where][1], kNets[where][2], static_cast<std::uint8_t>(p + 2)}, port);
        h.add(bytes, from, std::nullopt);
        break;
      }
      case 7: {  // raw bytes from an address of no phone
        const std::size_t length = in.u8() % 81;
        Bytes bytes = in.bytes(length);
        bytes.resize(length, static_cast<std::uint8_t>(op));
        h.add(bytes, SocketAddress::v4({198, 51, 100, static_cast<std::uint8_t>(p)}, port), std::nullopt);
        break;
      }
      case 8: {  // HELLOs from four new addresses in one cycle
        if (flooded) break;
        flooded = true;
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t n = h.secret_counter + k;
          h.add(h.fx.rogue.hello(), rogue_address(n, port), std::nullopt);
        }
        h.end_cycle(10ms);
        break;
      }
      case 9: {  // a device name; with the top flag, from 20 addresses in a row
        const std::uint8_t host = in.u8();
        Bytes bytes(kDeviceNameSize, 0);
        std::copy_n("KVN\x01", 4, bytes.begin());
        const auto name = in.bytes(1 + in.u8() % 43);
        bytes[4] = static_cast<std::uint8_t>(name.size());
        std::copy(name.begin(), name.end(), bytes.begin() + 5);
        for (std::size_t k = 0; k < (op & 0x80 ? 20u : 1u); ++k)
          h.add(bytes, SocketAddress::v4({192, 168, 8, static_cast<std::uint8_t>(host + k)}, port), std::nullopt);
        break;
      }
      default: {  // 0 and 10 to 15: the end of a cycle, after 0 to 5.1 s
        h.rng_fails = (op & 0xF0) == 0xF0;
        h.end_cycle(std::chrono::milliseconds(20 * in.u8()));
        h.rng_fails = false;
        break;
      }
    }
  }
  h.end_cycle(20ms);
  return 0;
}
