// Answering a vyr HELLO, the part that needs no server state: drawing the
// server's ephemeral secret, the key agreement and the SERVER_HELLO. It
// costs two X25519 operations (about a millisecond here), so the receive
// loop leaves it to the HELLO worker and only installs the result.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "crypto/secure_memory.h"
#include "platform/socket_address.h"
#include "server/net.h"
#include "server/vyr.h"

namespace corvel {

// Draws the server's ephemeral secret for a HELLO.
using SecretSource = std::function<std::expected<Secret<32>, std::uint32_t>()>;
std::expected<Secret<32>, std::uint32_t> draw_vyr_secret();

// One answered HELLO: the new peer and its SERVER_HELLO, or why there is
// none (the random source failed, or the HELLO was refused).
struct AnsweredHello {
  SocketAddress source;
  std::optional<ArrivalInfo> arrival;
  // When the address's ESTABLISHED peer at the HELLO's arrival was made, if
  // it had one: the install tells by it whether a handshake ended after the
  // HELLO came.
  std::optional<Instant> established_at_arrival;
  std::optional<std::uint32_t> rng_failure;
  std::optional<VyrError> refused;
  VyrPeer peer;
  std::array<std::uint8_t, kVyrServerHelloSize> reply{};
};

AnsweredHello answer_hello(std::span<const std::uint8_t, 32> psk, std::span<const std::uint8_t> hello,
                           const SocketAddress& source, const std::optional<ArrivalInfo>& arrival,
                           const SecretSource& draw_secret);

}  // namespace corvel
