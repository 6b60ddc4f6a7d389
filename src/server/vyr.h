// vyr encrypted input protocol: the handshake (HELLO,
// SERVER_HELLO, CONFIRM), the key schedule and the decryption of DATA packets
// with their sequence and replay rules.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secure_memory.h"
#include "server/datagram.h"
#include "util/clock.h"

namespace corvel {

inline constexpr std::string_view kVyrProtocolId = "tessaly-vyr-v1";

// Message sizes (the type bytes and the DATA size are in datagram.h).
inline constexpr std::size_t kVyrHelloMinSize = 37;
inline constexpr std::size_t kVyrServerHelloSize = 65;
inline constexpr std::size_t kVyrConfirmMinSize = 33;
inline constexpr std::size_t kVyrReplayWindow = 128;

// Confirm tag roles.
inline constexpr std::uint8_t kVyrRoleServer = 'S';
inline constexpr std::uint8_t kVyrRoleClient = 'C';

enum class VyrError : std::uint8_t {
  Malformed = 0,
  UnknownDevice = 1,
  ConfirmFailed = 2,
};

// "Malformed", "UnknownDevice" or "ConfirmFailed".
const char* vyr_error_name(VyrError error);

// The result of the key schedule.
struct VyrKeys {
  Secret<32> confirm_key;
  std::array<std::uint8_t, 32> transcript_hash{};
  Secret<16> c2s_key;  // phone to server
  Secret<16> s2c_key;  // server to phone
};

// One direction of an established peer.
struct VyrCipherState {
  Secret<16> key;
  std::uint32_t nonce_prefix = 0;
  // The highest accepted sequence number (the send direction's counter).
  std::uint64_t highest = 0;
  // Bit k set: sequence number highest - k was accepted.
  std::bitset<kVyrReplayWindow> window;
};

// The state of one phone address. Every secret in it is overwritten with zeros
// when the peer is destroyed, moved from or assigned over.
struct VyrPeer {
  std::optional<VyrCipherState> send;     // s2c key, nonce prefix 2
  std::optional<VyrCipherState> receive;  // c2s key, nonce prefix 1
  Secret<32> psk;
  std::vector<std::uint8_t> protocol_id;
  bool hello_answered = false;
  VyrKeys keys;
  std::optional<Secret<32>> server_secret;
  bool established = false;
  // When the receive loop made the peer for its HELLO.
  Instant created{};
};

// A fresh peer: the psk and the protocol id "tessaly-vyr-v1", nothing else set.
VyrPeer make_vyr_peer(std::span<const std::uint8_t, 32> psk);

// Handles a HELLO on a fresh peer with a freshly drawn server secret. Returns
// the 65 bytes of SERVER_HELLO, or Malformed / UnknownDevice (the secret is
// wiped then and the peer is unchanged).
std::expected<std::array<std::uint8_t, kVyrServerHelloSize>, VyrError> handle_hello(
    VyrPeer& peer, std::span<const std::uint8_t> message, Secret<32> server_secret);

// The key schedule: X25519 shared value, transcript hash, HKDF keys.
VyrKeys derive_session_keys(std::span<const std::uint8_t, 32> server_secret,
                            std::span<const std::uint8_t, 32> phone_public_key,
                            std::span<const std::uint8_t, 32> psk,
                            std::span<const std::uint8_t> protocol_id);

// HMAC-SHA256 keyed with the confirm key over transcript hash || role.
std::array<std::uint8_t, 32> confirm_tag(std::span<const std::uint8_t, 32> confirm_key,
                                         std::span<const std::uint8_t, 32> transcript_hash,
                                         std::uint8_t role);

// Handles a CONFIRM: Malformed, ConfirmFailed (peer unchanged) or success
// (cipher states installed unless already established).
std::expected<void, VyrError> handle_confirm(VyrPeer& peer, std::span<const std::uint8_t> message);

// Decrypts a DATA packet (exactly 41 bytes) of an established peer. Returns
// the 20 plaintext bytes, or nothing for any refused packet (the peer is then
// unchanged).
std::optional<std::array<std::uint8_t, 20>> decrypt_data(VyrPeer& peer,
                                                          std::span<const std::uint8_t> packet);

}  // namespace corvel
