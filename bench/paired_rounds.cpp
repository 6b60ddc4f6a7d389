#include "paired_rounds.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "sent_frames.h"
#include "server/datagram.h"
#include "side_by_side_schedule.h"

namespace corvel::bench {

namespace {

using Clock = std::chrono::steady_clock;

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

// The receiving thread of one link: every ACK until the round is over.
void receive(const PhoneLink& link, SentFrames& sent, const std::atomic<bool>& stop) {
  std::array<std::uint8_t, 128> buf{};
  while (!stop.load(std::memory_order_relaxed)) {
    const auto n = link.socket.recv(buf);
    const std::int64_t at = steady_now_ns();
    if (!n || *n != kAckSize || buf[0] != 'A' || buf[1] != 'C' || buf[2] != 'K') continue;
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq |= static_cast<std::uint64_t>(buf[3 + i]) << (8 * i);
    sent.match_ack(seq, at);
  }
}

}  // namespace

std::vector<TargetRound> run_round(std::vector<std::vector<PhoneLink>>& links, std::vector<std::uint64_t>& seq,
                                   Traffic traffic, std::uint32_t token, std::chrono::milliseconds length) {
  const std::size_t targets = links.size();
  const std::size_t phones = targets == 0 ? 0 : links[0].size();
  const auto count = static_cast<std::size_t>(length.count());  // one frame per millisecond
  // Echo targets get DATA messages of the same shape under a key of their own.
  const test::VyrPhone stand_in(0x7A, test::pattern32(0x11));

  std::vector<std::vector<std::vector<test::Bytes>>> packets(targets);
  std::vector<std::vector<SentFrames>> sent(targets);
  for (std::size_t t = 0; t < targets; ++t) {
    for (std::size_t p = 0; p < phones; ++p) {
      packets[t].push_back(packets_for(links[t][p], seq[p], count, traffic, token, stand_in));
      sent[t].emplace_back(seq[p], count);
    }
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (std::size_t t = 0; t < targets; ++t) {
    for (std::size_t p = 0; p < phones; ++p) {
      receivers.emplace_back(receive, std::cref(links[t][p]), std::ref(sent[t][p]), std::cref(stop));
    }
  }
  send_side_by_side(targets, phones, count, [&](std::size_t t, std::size_t p, std::size_t k) {
    sent[t][p].stamp(k);
    (void)links[t][p].socket.send_to(packets[t][p][k], kLoopback, links[t][p].target_port);
  });
  std::this_thread::sleep_for(kDrainAfterSending);
  stop = true;
  for (auto& r : receivers) r.join();

  std::vector<TargetRound> out;
  for (std::size_t t = 0; t < targets; ++t) out.push_back(target_round_of(sent[t], AckAccount::UpToHighest));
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

}  // namespace corvel::bench
