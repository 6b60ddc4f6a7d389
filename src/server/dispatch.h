// The per-cycle work on the datagrams the receive loop drained: vyr
// handshake messages, then the input frames grouped by phone address into
// one batch each (token rule or decryption first), then device names.
// Runs with the server lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/random.h"
#include "platform/socket_address.h"
#include "server/batch.h"
#include "server/datagram.h"
#include "server/net.h"
#include "server/pad_backend.h"
#include "server/server_state.h"
#include "server/vyr.h"
#include "util/clock.h"

namespace corvel {

struct HandshakeEntry {
  std::vector<std::uint8_t> bytes;
  SocketAddress source;
  std::optional<ArrivalInfo> arrival;
};

struct InputEntry {
  SocketAddress source;
  std::uint8_t length = 0;  // 20 or 41
  std::array<std::uint8_t, kVyrDataSize> bytes{};  // zero-padded to 41
  std::optional<ArrivalInfo> arrival;
};

struct DeviceNameEntry {
  std::string ip;
  std::array<std::uint8_t, kDeviceNameSize> bytes{};
};

inline constexpr std::size_t kMaxInputQueue = 256;
// Handshakes cost a key agreement each and device names are cosmetic: a
// cycle keeps only this many of each, so a flood cannot hold the server lock
// for long or grow the queues without bound.
inline constexpr std::size_t kMaxHandshakeQueue = 32;
inline constexpr std::size_t kMaxDeviceNameQueue = 64;
// At most this many vyr peers are kept: a new address beyond it replaces the
// oldest peer whose address has no session, so HELLOs from many addresses
// cannot grow the map without bound.
inline constexpr std::size_t kMaxVyrPeers = 256;

// The three queues of one receive cycle, their storage kept between cycles.
struct DatagramQueues {
  DatagramQueues() { input.reserve(64); }
  std::vector<HandshakeEntry> handshake;
  std::vector<InputEntry> input;
  std::vector<DeviceNameEntry> device_names;

  void clear() {
    handshake.clear();
    input.clear();
    device_names.clear();
  }
  // Sorts one received datagram into its queue by its class. At most 256
  // input entries are kept: the oldest goes first. Handshakes and device
  // names beyond their bounds are dropped.
  void add(std::span<const std::uint8_t> datagram, const SocketAddress& source,
           const std::optional<ArrivalInfo>& arrival);
};

// Sends one reply datagram from the arrival address; failures are the
// caller's to ignore.
using ReplySender = std::function<void(std::span<const std::uint8_t> payload, const SocketAddress& peer,
                                       const std::optional<ArrivalInfo>& arrival)>;

// Draws the server's ephemeral secret for a HELLO.
using SecretSource = std::function<std::expected<Secret<32>, std::uint32_t>()>;
std::expected<Secret<32>, std::uint32_t> draw_vyr_secret();

// The token rule for a cleartext frame from ip.
bool token_accepted(std::uint32_t token, const std::string& ip, const ServerSettings& settings);

// Drops the oldest peer whose address has no session (its secrets are wiped).
template <PadBackend B>
void evict_oldest_idle_peer(InputServer<B>& server) {
  auto oldest = server.peers.end();
  for (auto it = server.peers.begin(); it != server.peers.end(); ++it) {
    if (server.sessions.sessions.contains(it->first)) continue;
    if (oldest == server.peers.end() || it->second.created < oldest->second.created) oldest = it;
  }
  if (oldest == server.peers.end()) return;
  server.peer_last_active.erase(oldest->first);
  server.peers.erase(oldest);
}

template <PadBackend B>
void dispatch_handshakes(InputServer<B>& server, const std::vector<HandshakeEntry>& queue, const ReplySender& send,
                         const SecretSource& draw_secret, Instant cycle_time) {
  for (const HandshakeEntry& e : queue) {
    const std::string ip = e.source.ip_text();
    const std::uint8_t type = e.bytes.empty() ? 0 : e.bytes[0];
    if (type == kVyrHelloType) {
      if (auto it = server.peers.find(ip);
          it != server.peers.end() && it->second.established && server.sessions.sessions.contains(ip)) {
        continue;  // a live encrypted session: a stray HELLO must not reset it
      }
      auto secret = draw_secret();
      if (!secret) {
        console_err(fmt::format("VYR: RNG failure, refusing handshake: BCryptGenRandom failed (status 0x{:X})\n",
                                secret.error()));
        continue;
      }
      VyrPeer peer = make_vyr_peer(server.psk.span());
      auto hello = handle_hello(peer, e.bytes, std::move(*secret));
      if (hello) {
        console_out(fmt::format("[VYR] HELLO from {} -> sent SERVER_HELLO\n", ip));
        peer.created = cycle_time;
        if (!server.peers.contains(ip) && server.peers.size() >= kMaxVyrPeers) evict_oldest_idle_peer(server);
        server.peers.insert_or_assign(ip, std::move(peer));  // the old peer is wiped
        send(*hello, e.source, e.arrival);
      } else {
        console_err(fmt::format("[VYR] handshake refused from {}: {}\n", ip, vyr_error_name(hello.error())));
      }
    } else if (type == kVyrConfirmType) {
      auto it = server.peers.find(ip);
      if (it == server.peers.end()) continue;
      auto confirmed = handle_confirm(it->second, e.bytes);
      if (confirmed) {
        console_out(fmt::format("[VYR] CONFIRM from {} -> session ESTABLISHED\n", ip));
      } else {
        console_err(fmt::format("[VYR] confirm FAILED from {}: {} (wrong PSK / MITM)\n", ip,
                                vyr_error_name(confirmed.error())));
        if (!it->second.established) server.peers.erase(it);
      }
    }
    // SERVER_HELLO (0xE2) is the server's own message: ignored.
  }
}

template <PadBackend B>
void dispatch_inputs(InputServer<B>& server, const std::vector<InputEntry>& queue, const ReplySender& send,
                     Instant cycle_time, std::size_t drained, bool verbose) {
  // Distinct source addresses in order of first appearance; the port does
  // not matter.
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    bool seen = false;
    for (std::size_t f : firsts) {
      if (queue[f].source.same_ip(queue[i].source)) {
        seen = true;
        break;
      }
    }
    if (!seen) firsts.push_back(i);
  }

  std::vector<InputFrame> accepted;
  accepted.reserve(queue.size());
  for (std::size_t first : firsts) {
    const SocketAddress& addr = queue[first].source;
    const std::string ip = addr.ip_text();
    accepted.clear();
    const InputEntry* last = nullptr;
    for (std::size_t i = first; i < queue.size(); ++i) {
      const InputEntry& e = queue[i];
      if (!e.source.same_ip(addr)) continue;
      last = &e;
      if (e.length == kInputFrameSize) {
        const InputFrame frame = decode_input_frame(std::span<const std::uint8_t, kInputFrameSize>(e.bytes.data(), kInputFrameSize));
        if (token_accepted(frame.token, ip, server.settings)) {
          accepted.push_back(frame);
        } else {
          ++server.counters.rejected;
        }
      } else {
        auto it = server.peers.find(ip);
        std::optional<std::array<std::uint8_t, kInputFrameSize>> plain;
        if (it != server.peers.end() && it->second.established) plain = decrypt_data(it->second, e.bytes);
        if (plain) {
          ++server.counters.vyr_ok;
          accepted.push_back(decode_input_frame(*plain));
        } else {
          ++server.counters.vyr_dropped;
        }
      }
    }
    if (accepted.empty()) continue;
    const SocketAddress reply_to = last->source;
    const BatchReply reply = apply_batch(server, ip, reply_to, accepted, cycle_time);
    if (reply.payload) send(*reply.payload, reply_to, last->arrival);
    if (reply.rumble) send(*reply.rumble, reply_to, last->arrival);
    if (reply.ack) {
      send(*reply.ack, reply_to, last->arrival);
      if (verbose) console_out(fmt::format("frame from {} -> ACK (batch of {})\n", reply_to.to_string(), drained));
    }
  }
}

template <PadBackend B>
void dispatch_device_names(InputServer<B>& server, const std::vector<DeviceNameEntry>& queue, Instant cycle_time) {
  for (const DeviceNameEntry& e : queue) {
    auto name = parse_device_name(e.bytes);
    if (!name) continue;
    auto& names = server.device_names;
    if (names.size() >= kMaxDeviceNames && !names.contains(e.ip)) {
      auto oldest = names.begin();
      for (auto it = names.begin(); it != names.end(); ++it) {
        if (it->second.second < oldest->second.second) oldest = it;
      }
      names.erase(oldest);
    }
    names.insert_or_assign(e.ip, std::make_pair(std::move(*name), cycle_time));
  }
}

// Handshakes, then inputs, then device names.
template <PadBackend B>
void dispatch_queues(InputServer<B>& server, const DatagramQueues& queues, const ReplySender& send,
                     const SecretSource& draw_secret, Instant cycle_time, std::size_t drained, bool verbose) {
  dispatch_handshakes(server, queues.handshake, send, draw_secret, cycle_time);
  dispatch_inputs(server, queues.input, send, cycle_time, drained, verbose);
  dispatch_device_names(server, queues.device_names, cycle_time);
}

}  // namespace corvel
