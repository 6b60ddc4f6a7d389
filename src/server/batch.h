// Applies the accepted input frames of one source to its controller session
// and builds the replies. The caller holds the server lock for the whole
// call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/socket_address.h"
#include "server/datagram.h"
#include "server/server_state.h"
#include "util/clock.h"

namespace corvel {

// What one batch produces; the receive loop sends rumble, then ack, each
// when present.
struct BatchReply {
  std::optional<AckMessage> ack;
  std::optional<RumbleMessage> rumble;
};

// A frame this far below the session's last sequence number or closer is a
// late duplicate; one further below means the phone restarted its counter.
inline constexpr std::uint64_t kStaleWindow = 1'000'000'000;

inline bool is_stale_seq(std::uint64_t seq, std::uint64_t last_seq) {
  return seq < last_seq && last_seq - seq <= kStaleWindow;
}

// frames: the accepted frames of this source in arrival order. now: the
// batch's receive time.
BatchReply apply_batch(InputServer& server, const std::string& key, const SocketAddress& peer,
                       std::span<const InputFrame> frames, Instant now);

}  // namespace corvel
