// Side-by-side rounds: every target gets the same phones, and in every
// millisecond each phone of each target sends one frame, staggered inside
// the millisecond (phones 250 µs apart, the targets in rotating order in
// between), so that the targets share the machine's state frame by frame.
// Each phone records which sequence numbers it sent and when; an ACK is
// matched to the frame it names.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_socket.h"
#include "fakes/vyr_phone.h"

namespace corvel::bench {

enum class Traffic { Cleartext, Vyr };

// One phone's link to one target.
struct PhoneLink {
  BenchSocket socket;
  std::uint32_t ip = 0;          // the phone's own loopback address (host order)
  std::uint16_t target_port = 0;
  // The vyr session with the target, when it speaks vyr (the server does;
  // an echo answers the same bytes without decrypting them). Shared by the
  // configurations: a HELLO from an address with a live encrypted session is
  // ignored, so each phone makes its handshake once.
  std::shared_ptr<test::VyrPhone> vyr;
};

// What one phone saw in one round.
struct PhoneRound {
  std::vector<double> rtt_us;      // one sample per ACK
  std::uint64_t sent = 0;
  std::uint64_t covered = 0;       // frames up to the highest ACKed number
  std::uint64_t unknown_acks = 0;  // ACKs for numbers this phone never sent
};

struct TargetRound {
  std::vector<double> rtt_us;  // all phones together
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  std::uint64_t unknown_acks = 0;
};

// links[target][phone]. seq: the next sequence number of each phone (kept
// across rounds, so that a session never sees a number go back), advanced by
// the round. Traffic picks the 20-byte frame or the 41-byte DATA message.
std::vector<TargetRound> run_round(std::vector<std::vector<PhoneLink>>& links, std::vector<std::uint64_t>& seq,
                                   Traffic traffic, std::uint32_t token, std::chrono::milliseconds length);

// The vyr handshake of one link (HELLO, SERVER_HELLO, CONFIRM); false when
// the target does not answer or its SERVER_HELLO does not verify.
bool vyr_handshake(PhoneLink& link);

// Whether datagrams from sockets bound to each of the addresses arrive from
// that address (false where the system sends every loopback alias from
// 127.0.0.1, as Wine does).
bool loopback_aliases_work(const std::vector<std::uint32_t>& ips);

double percentile(std::vector<double> v, double q);

// A phone's cleartext frame: the sequence number, button A changing every 50
// frames, centred sticks and the token.
std::array<std::uint8_t, 20> phone_frame(std::uint64_t seq, std::uint32_t token);

}  // namespace corvel::bench
