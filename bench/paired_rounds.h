// Side-by-side rounds over UDP: every target gets the same phones, sending on
// the side-by-side schedule (side_by_side_schedule.h). Each phone records
// which sequence numbers it sent and when; an ACK is matched to the frame it
// names (sent_frames.h).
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
#include "phone_frame.h"
#include "round_report.h"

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

}  // namespace corvel::bench
