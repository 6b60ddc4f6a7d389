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
#include <tuple>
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
#include "server/hello_worker.h"
#include "server/vyr_hello.h"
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
// A HELLO costs a key agreement and device names are cosmetic: a cycle keeps
// only this many of each, so a flood cannot hold the server lock for long or
// grow the queues without bound. CONFIRMs (one HMAC each, nothing without a
// peer) have a bound of their own, so that a flood of HELLOs cannot push a
// phone's CONFIRM out.
inline constexpr std::size_t kMaxHelloQueue = 32;
inline constexpr std::size_t kMaxConfirmQueue = 256;
inline constexpr std::size_t kMaxDeviceNameQueue = 64;
// At most this many vyr peers are kept: a new address beyond it replaces a
// peer that never became established first (a HELLO from a spoofed address
// never does), then the one idle longest; so HELLOs from many addresses can
// neither grow the map without bound nor push out a paired phone.
inline constexpr std::size_t kMaxVyrPeers = 256;

// The three queues of one receive cycle, their storage kept between cycles.
struct DatagramQueues {
  DatagramQueues() {
    input.reserve(kMaxInputQueue);
    batch_firsts.reserve(kMaxInputQueue);
    batch_frames.reserve(kMaxInputQueue);
    input_sources_.reserve(kMaxInputQueue);
  }
  std::vector<HandshakeEntry> handshake;
  std::vector<InputEntry> input;
  std::vector<DeviceNameEntry> device_names;
  // Storage the dispatch reuses for each source's batch, so that a batch
  // costs no allocation.
  std::vector<std::size_t> batch_firsts;
  std::vector<InputFrame> batch_frames;

  void clear() {
    handshake.clear();
    input.clear();
    device_names.clear();
    hellos_ = confirms_ = 0;
    input_sources_.clear();
  }
  // Sorts one received datagram into its queue by its class. At most 256
  // input entries are kept; when full, the oldest entry of the source
  // holding the most entries goes (the arriving source's own oldest when it
  // is among those), so a source sending at its normal rate keeps its frames
  // however much other addresses send. HELLOs, CONFIRMs and device names
  // beyond their bounds are dropped.
  void add(std::span<const std::uint8_t> datagram, const SocketAddress& source,
           const std::optional<ArrivalInfo>& arrival);

 private:
  struct SourceCount {
    SocketAddress source;
    std::size_t count = 0;
  };
  std::size_t hellos_ = 0;
  std::size_t confirms_ = 0;
  // The input entries per source address, in order of first appearance.
  std::vector<SourceCount> input_sources_;
  void add_input(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                 const std::optional<ArrivalInfo>& arrival);
};

// Sends one reply datagram from the arrival address; failures are the
// caller's to ignore.
using ReplySender = std::function<void(std::span<const std::uint8_t> payload, const SocketAddress& peer,
                                       const std::optional<ArrivalInfo>& arrival)>;

// The token rule for a cleartext frame from ip.
bool token_accepted(std::uint32_t token, const std::string& ip, const ServerSettings& settings);

// Drops one peer to make room for a new address (its secrets are wiped): a
// peer that is not established first, then one whose address has no
// session; the one idle longest among those.
template <PadBackend B>
void evict_peer_for_new_address(InputServer<B>& server) {
  auto rank = [&](const auto& entry) {
    return std::tuple(entry.second.established, server.sessions.sessions.contains(entry.first),
                      entry.second.last_active);
  };
  auto victim = server.peers.end();
  for (auto it = server.peers.begin(); it != server.peers.end(); ++it) {
    if (victim == server.peers.end() || rank(*it) < rank(*victim)) victim = it;
  }
  if (victim == server.peers.end()) return;
  server.peer_last_active.erase(victim->first);
  server.peers.erase(victim);
}

// Whether the address has a live encrypted session, which a stray HELLO
// must not reset. A HELLO is judged by this when it arrives, against the
// sessions as they stand before the cycle's inputs.
template <PadBackend B>
bool has_live_encrypted_session(const InputServer<B>& server, const std::string& ip) {
  const auto it = server.peers.find(ip);
  return it != server.peers.end() && it->second.established && server.sessions.sessions.contains(ip);
}

// When the address's peer is ESTABLISHED, when that peer was made.
template <PadBackend B>
std::optional<Instant> established_peer_made(const InputServer<B>& server, const std::string& ip) {
  const auto it = server.peers.find(ip);
  if (it == server.peers.end() || !it->second.established) return std::nullopt;
  return it->second.created;
}

// Installs an answered HELLO's peer (the address's older peer is wiped) and
// sends its SERVER_HELLO, or prints why there is none; the server lock is
// held. The HELLO was judged when it arrived: a session that came back
// while it was being answered on the peer that was established then (the
// phone's stale DATA right behind its HELLO, under the keys it is
// replacing) does not drop the answer, just as it would not have in the
// cycle the HELLO came in, whose handshakes go before its inputs. A
// handshake that ended after the HELLO came (the phone repeated its HELLO
// and confirmed the first answer) and whose session is live keeps its peer,
// and the late answer is dropped.
template <PadBackend B>
void install_answered_hello(InputServer<B>& server, AnsweredHello answered, const ReplySender& send, Instant now) {
  const std::string ip = answered.source.ip_text();
  if (answered.rng_failure) {
    console_err(fmt::format("VYR: RNG failure, refusing handshake: BCryptGenRandom failed (status 0x{:X})\n",
                            *answered.rng_failure));
    return;
  }
  if (answered.refused) {
    console_err(fmt::format("[VYR] handshake refused from {}: {}\n", ip, vyr_error_name(*answered.refused)));
    return;
  }
  if (has_live_encrypted_session(server, ip) && established_peer_made(server, ip) != answered.established_at_arrival)
    return;
  console_out(fmt::format("[VYR] HELLO from {} -> sent SERVER_HELLO\n", ip));
  answered.peer.created = now;
  answered.peer.last_active = now;
  if (!server.peers.contains(ip) && server.peers.size() >= kMaxVyrPeers) evict_peer_for_new_address(server);
  server.peers.insert_or_assign(ip, std::move(answered.peer));
  send(answered.reply, answered.source, answered.arrival);
}

// HELLOs go to the worker when there is one running (their answer follows
// from its thread); without one they are answered here.
template <PadBackend B>
void dispatch_handshakes(InputServer<B>& server, const std::vector<HandshakeEntry>& queue, const ReplySender& send,
                         const SecretSource& draw_secret, Instant cycle_time, HelloWorker* worker = nullptr) {
  for (const HandshakeEntry& e : queue) {
    const std::string ip = e.source.ip_text();
    const std::uint8_t type = e.bytes.empty() ? 0 : e.bytes[0];
    if (type == kVyrHelloType) {
      if (has_live_encrypted_session(server, ip)) continue;
      if (worker != nullptr && worker->running()) {
        // dropped while the worker's queue is full
        (void)worker->submit(e.bytes, e.source, e.arrival, established_peer_made(server, ip));
        continue;
      }
      install_answered_hello(server, answer_hello(server.psk.span(), e.bytes, e.source, e.arrival, draw_secret),
                             send, cycle_time);
    } else if (type == kVyrConfirmType) {
      auto it = server.peers.find(ip);
      if (it == server.peers.end()) continue;
      auto confirmed = handle_confirm(it->second, e.bytes);
      if (confirmed) {
        it->second.last_active = cycle_time;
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
void dispatch_inputs(InputServer<B>& server, DatagramQueues& queues, const ReplySender& send, Instant cycle_time,
                     std::size_t drained, bool verbose) {
  const std::vector<InputEntry>& queue = queues.input;
  // Distinct source addresses in order of first appearance; the port does
  // not matter.
  std::vector<std::size_t>& firsts = queues.batch_firsts;
  firsts.clear();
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

  std::vector<InputFrame>& accepted = queues.batch_frames;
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
          it->second.last_active = cycle_time;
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

// Handshakes, then inputs, then device names. HELLOs go to the worker when
// one is given and running.
template <PadBackend B>
void dispatch_queues(InputServer<B>& server, DatagramQueues& queues, const ReplySender& send,
                     const SecretSource& draw_secret, Instant cycle_time, std::size_t drained, bool verbose,
                     HelloWorker* hello_worker = nullptr) {
  dispatch_handshakes(server, queues.handshake, send, draw_secret, cycle_time, hello_worker);
  dispatch_inputs(server, queues, send, cycle_time, drained, verbose);
  dispatch_device_names(server, queues.device_names, cycle_time);
}

}  // namespace corvel
