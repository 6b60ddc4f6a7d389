/*
 * Times input frames against their ACKs over loopback datagrams, for several targets in one round.
 * run_round builds all packets first, starts one receiver thread per link, and then sends from the
 * calling thread on a fixed schedule. While a round runs, sender and receiver share the atomic
 * send stamps in LinkState; the receiver's own results are read only after its thread is joined.
 * Sequence numbers carry over between rounds through the caller's vector, which is how a late ACK
 * is told from a current one.
 */
#include "paired_rounds.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "server/datagram.h"

namespace corvel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Four phones start at 0, 250, 500 and 750 µs and so fill the millisecond; a fifth would fall on
// the start of the next tick.
constexpr auto kPhoneSpacing = std::chrono::microseconds(250);
constexpr auto kDrainAfterSending = std::chrono::milliseconds(300);

// The bytes one link sends in a round, built before the clock starts.
std::vector<test::Bytes> packets_for(const PhoneLink& link, std::uint64_t first, std::size_t count, Traffic traffic,
                                     std::uint32_t token, const test::VyrPhone& stand_in) {
  std::vector<test::Bytes> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t seq = first + k;
    const auto frame = phone_frame(seq, token);
    if (traffic == Traffic::Cleartext) {
      out.emplace_back(frame.begin(), frame.end());
    } else {
      static const test::Bytes kEchoKey(16, 0x5C);
      out.push_back(link.vyr ? link.vyr->data(seq, frame) : stand_in.data(seq, frame, std::nullopt, 1, &kEchoKey));
    }
  }
  return out;
}

struct LinkState {
  std::vector<test::Bytes> packets;
  std::unique_ptr<std::atomic<std::int64_t>[]> sent_ns;  // 0: not sent yet
  std::uint64_t first = 0;
  PhoneRound result;
  std::uint64_t highest = 0;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The stop flag is looked at only between recv calls, so the thread can end only if recv also
// returns when nothing arrives.
void receive(const PhoneLink& link, LinkState& state, std::size_t count, const std::atomic<bool>& stop) {
  std::array<std::uint8_t, 128> buf{};
  while (!stop.load(std::memory_order_relaxed)) {
    const auto n = link.socket.recv(buf);
    // Taken before the ACK is parsed, so that parsing does not count towards the round trip.
    const std::int64_t at = now_ns();
    if (!n || *n != kAckSize || buf[0] != 'A' || buf[1] != 'C' || buf[2] != 'K') continue;
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq |= static_cast<std::uint64_t>(buf[3 + i]) << (8 * i);
    // The first test keeps the subtraction from wrapping. With first = 2001, a late ACK for 1990
    // from the round before is counted as unknown and never indexes sent_ns.
    if (seq < state.first || seq - state.first >= count) {
      ++state.result.unknown_acks;
      continue;
    }
    const std::int64_t sent = state.sent_ns[seq - state.first].load(std::memory_order_acquire);
    if (sent == 0) {
      ++state.result.unknown_acks;
      continue;
    }
    state.result.rtt_us.push_back(static_cast<double>(at - sent) / 1000.0);
    state.highest = std::max(state.highest, seq);
  }
}

}  // namespace

std::array<std::uint8_t, kInputFrameSize> phone_frame(std::uint64_t seq, std::uint32_t token) {
  InputFrame frame;
  frame.seq = seq;
  frame.buttons = static_cast<std::uint16_t>((seq / 50) & 1);  // button A changes every 50 frames
  frame.lx = frame.ly = frame.rx = frame.ry = 128;
  frame.token = token;
  return encode_input_frame(frame);
}

// Every target must have as many phones as links[0], and seq needs an entry for each phone. All
// targets get the same numbers from a given phone.
std::vector<TargetRound> run_round(std::vector<std::vector<PhoneLink>>& links, std::vector<std::uint64_t>& seq,
                                   Traffic traffic, std::uint32_t token, std::chrono::milliseconds length) {
  const std::size_t targets = links.size();
  const std::size_t phones = targets == 0 ? 0 : links[0].size();
  const auto count = static_cast<std::size_t>(length.count());  // one frame per millisecond
  // Echo targets get DATA messages of the same shape under a key of their own.
  const test::VyrPhone stand_in(0x7A, test::pattern32(0x11));

  std::vector<std::vector<LinkState>> states(targets);
  for (std::size_t t = 0; t < targets; ++t) {
    states[t].resize(phones);
    for (std::size_t p = 0; p < phones; ++p) {
      LinkState& st = states[t][p];
      st.first = seq[p];
      st.packets = packets_for(links[t][p], seq[p], count, traffic, token, stand_in);
      st.sent_ns = std::make_unique<std::atomic<std::int64_t>[]>(count);
      for (std::size_t k = 0; k < count; ++k) st.sent_ns[k].store(0, std::memory_order_relaxed);
    }
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (std::size_t t = 0; t < targets; ++t) {
    for (std::size_t p = 0; p < phones; ++p) {
      receivers.emplace_back(receive, std::cref(links[t][p]), std::ref(states[t][p]), count, std::cref(stop));
    }
  }

  // Integer division: three targets get slots of 83 µs within a phone's 250. The max avoids
  // dividing by zero when there are no targets.
  const auto slot = kPhoneSpacing / static_cast<long>(std::max<std::size_t>(targets, 1));
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  for (std::size_t k = 0; k < count; ++k) {
    // Each send time is worked out from the common start, so one late send does not shift the
    // later ticks.
    const auto tick = start + std::chrono::milliseconds(k);
    for (std::size_t p = 0; p < phones; ++p) {
      for (std::size_t i = 0; i < targets; ++i) {
        const std::size_t t = (i + k) % targets;  // no target is always first
        std::this_thread::sleep_until(tick + kPhoneSpacing * static_cast<long>(p) + slot * static_cast<long>(i));
        LinkState& st = states[t][p];
        // Stamped before the send, since the ACK may reach the receiver thread before send_to
        // returns.
        st.sent_ns[k].store(now_ns(), std::memory_order_release);
        if (links[t][p].socket.send_to(st.packets[k], kLoopback, links[t][p].target_port)) ++st.result.sent;
      }
    }
  }
  std::this_thread::sleep_for(kDrainAfterSending);
  stop = true;
  for (auto& r : receivers) r.join();

  std::vector<TargetRound> out(targets);
  for (std::size_t t = 0; t < targets; ++t) {
    for (std::size_t p = 0; p < phones; ++p) {
      LinkState& st = states[t][p];
      // Frames missing below the highest ACK do not count as lost. With first = 2001, 2000 frames
      // and 3990 as the highest ACK, 1990 are covered and 10 lost.
      st.result.covered = st.highest >= st.first ? st.highest - st.first + 1 : 0;
      out[t].rtt_us.insert(out[t].rtt_us.end(), st.result.rtt_us.begin(), st.result.rtt_us.end());
      out[t].sent += count;
      out[t].lost += count - st.result.covered;
      out[t].unknown_acks += st.result.unknown_acks;
    }
  }
  for (std::size_t p = 0; p < phones; ++p) seq[p] += count;
  return out;
}

bool vyr_handshake(PhoneLink& link) {
  if (!link.vyr) return false;
  if (!link.socket.send_to(link.vyr->hello(), kLoopback, link.target_port)) return false;
  std::array<std::uint8_t, 128> buf{};
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    const auto n = link.socket.recv(buf);
    // Other datagrams, such as leftover ACKs, are passed over until the deadline. The HELLO is
    // sent once and not repeated.
    if (!n || *n != 65 || buf[0] != kVyrServerHelloType) continue;
    if (!link.vyr->accept_server_hello(std::span(buf.data(), *n))) return false;
    return link.socket.send_to(link.vyr->confirm(), kLoopback, link.target_port);
  }
  return false;
}

bool loopback_aliases_work(const std::vector<std::uint32_t>& ips) {
  auto probe = BenchSocket::bind(kLoopback, 0, std::chrono::milliseconds(500));
  if (!probe) return false;
  for (std::uint32_t ip : ips) {
    auto from = BenchSocket::bind(ip, 0, std::chrono::milliseconds(500));
    if (!from) return false;
    const std::array<std::uint8_t, 1> one{1};
    if (!from->send_to(one, kLoopback, probe->port())) return false;
    std::array<std::uint8_t, 8> buf{};
    std::uint32_t seen = 0;
    if (!probe->recv(buf, &seen) || seen != ip) return false;
  }
  return true;
}

// Picks a sample without interpolating: for four values q = 0.5 gives index 2, the third smallest,
// and q = 1 is held to index 3. The vector is a copy, so the caller's order stays.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace corvel::bench
