#include "server/dispatch.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "platform/console.h"

namespace corvel {

void DatagramQueues::add(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                         const std::optional<ArrivalInfo>& arrival) {
  switch (classify_datagram(datagram)) {
    case DatagramClass::Handshake: {
      // Only HELLO and CONFIRM are worth keeping; the rest is ignored anyway.
      std::size_t* count = datagram[0] == kVyrHelloType     ? &hellos_
                           : datagram[0] == kVyrConfirmType ? &confirms_
                                                            : nullptr;
      const std::size_t bound = count == &hellos_ ? kMaxHelloQueue : kMaxConfirmQueue;
      // HELLOs and CONFIRMs are counted apart, so a flood of one kind does not use up the other's
      // places.
      if (count == nullptr || *count >= bound) break;
      ++*count;
      handshake.push_back(HandshakeEntry{{datagram.begin(), datagram.end()}, source, arrival});
      break;
    }
    case DatagramClass::DeviceName: {
      if (device_names.size() >= kMaxDeviceNameQueue) break;
      DeviceNameEntry e;
      e.ip = source.ip_text();
      // The DeviceName class implies exactly 48 bytes, so the copy stays inside the datagram.
      std::copy_n(datagram.begin(), kDeviceNameSize, e.bytes.begin());
      device_names.push_back(std::move(e));
      break;
    }
    case DatagramClass::Input:
      add_input(datagram, source, arrival);
      break;
    case DatagramClass::Dropped:
      break;
  }
}

void DatagramQueues::add_input(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                               const std::optional<ArrivalInfo>& arrival) {
  auto count_of = [this](const SocketAddress& a) {
    return std::ranges::find_if(input_sources_, [&](const SourceCount& c) { return c.source.same_ip(a); });
  };
  if (input.size() >= kMaxInputQueue) {
    auto heaviest = std::ranges::max_element(input_sources_, {}, &SourceCount::count);  // the first of equals
    const auto mine = count_of(source);
    // On a tie the sender pays for its own frame: with A and B at 128 each, a new frame from B
    // removes B's oldest, although max_element found A.
    if (mine != input_sources_.end() && mine->count >= heaviest->count) heaviest = mine;
    const SocketAddress victim = heaviest->source;
    // Entries are in arrival order, so the first match is that sender's oldest.
    input.erase(std::ranges::find_if(input, [&](const InputEntry& e) { return e.source.same_ip(victim); }));
    if (--heaviest->count == 0) input_sources_.erase(heaviest);
  }
  // Looked up again because the erase above may have invalidated the earlier iterator.
  if (auto mine = count_of(source); mine != input_sources_.end()) {
    ++mine->count;
  } else {
    input_sources_.push_back(SourceCount{source, 1});
  }
  InputEntry e;
  e.source = source;
  // Input datagrams are 20 or 41 bytes long, so the length fits a byte and the copy fits the
  // array.
  e.length = static_cast<std::uint8_t>(datagram.size());
  std::copy(datagram.begin(), datagram.end(), e.bytes.begin());
  e.arrival = arrival;
  input.push_back(e);
}

bool token_accepted(std::uint32_t token, const std::string& ip, const ServerSettings& settings) {
  if (token == settings.token) return true;
  if (token != 0) return false;
  if (ip.starts_with("127.")) return true;
  return in_tether_subnet(ip, settings.tether_subnets);
}

void evict_peer_for_new_address(InputServer& server) {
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

bool has_live_encrypted_session(const InputServer& server, const std::string& ip) {
  const auto it = server.peers.find(ip);
  return it != server.peers.end() && it->second.established && server.sessions.sessions.contains(ip);
}

std::optional<Instant> established_peer_made(const InputServer& server, const std::string& ip) {
  const auto it = server.peers.find(ip);
  if (it == server.peers.end() || !it->second.established) return std::nullopt;
  return it->second.created;
}

void install_answered_hello(InputServer& server, AnsweredHello answered, const ReplySender& send, Instant now) {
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

void dispatch_handshakes(InputServer& server, const std::vector<HandshakeEntry>& queue, const ReplySender& send,
                         const SecretSource& draw_secret, Instant cycle_time, HelloWorker* worker) {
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

namespace {

// The index of each distinct source address's first entry, in order of
// first appearance; the port does not matter.
void first_of_each_source(const std::vector<InputEntry>& queue, std::vector<std::size_t>& firsts) {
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
}

// Adds the frame of one entry to accepted when the token rule passes it
// (cleartext) or it decrypts under the address's established peer, and
// counts it either way.
void accept_entry(InputServer& server, const InputEntry& e, const std::string& ip, std::vector<InputFrame>& accepted,
                  Instant cycle_time) {
  if (e.length == kInputFrameSize) {
    const InputFrame frame =
        decode_input_frame(std::span<const std::uint8_t, kInputFrameSize>(e.bytes.data(), kInputFrameSize));
    if (token_accepted(frame.token, ip, server.settings)) {
      accepted.push_back(frame);
    } else {
      ++server.counters.rejected;
    }
    return;
  }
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

}  // namespace

void dispatch_inputs(InputServer& server, DatagramQueues& queues, const ReplySender& send, Instant cycle_time,
                     std::size_t drained, bool verbose) {
  const std::vector<InputEntry>& queue = queues.input;
  std::vector<std::size_t>& firsts = queues.batch_firsts;
  first_of_each_source(queue, firsts);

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
      accept_entry(server, e, ip, accepted, cycle_time);
    }
    if (accepted.empty()) continue;
    const SocketAddress reply_to = last->source;
    const BatchReply reply = apply_batch(server, ip, reply_to, accepted, cycle_time);
    if (reply.rumble) send(*reply.rumble, reply_to, last->arrival);
    if (reply.ack) {
      send(*reply.ack, reply_to, last->arrival);
      if (verbose) console_out(fmt::format("frame from {} -> ACK (batch of {})\n", reply_to.to_string(), drained));
    }
  }
}

void dispatch_device_names(InputServer& server, const std::vector<DeviceNameEntry>& queue, Instant cycle_time) {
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

void dispatch_queues(InputServer& server, DatagramQueues& queues, const ReplySender& send,
                     const SecretSource& draw_secret, Instant cycle_time, std::size_t drained, bool verbose,
                     HelloWorker* hello_worker) {
  dispatch_handshakes(server, queues.handshake, send, draw_secret, cycle_time, hello_worker);
  dispatch_inputs(server, queues, send, cycle_time, drained, verbose);
  dispatch_device_names(server, queues.device_names, cycle_time);
}

}  // namespace corvel
