/*
 * Runs the server side of a three-message handshake and then opens the phone's encrypted packets.
 * A HELLO produces the session keys and a reply with the server's public key and a tag; a CONFIRM
 * with the right tag turns those keys into two cipher states; decrypt_data then works on the
 * receive state. All progress is kept in the VyrPeer passed in, so calls for one peer must follow
 * that order: a CONFIRM before an answered HELLO, or data before a CONFIRM, is refused. Integers
 * are little-endian throughout.
 */
#include "server/vyr.h"

#include <utility>

#include "crypto/aes_gcm.h"
#include "crypto/hkdf.h"
#include "crypto/hmac_sha256.h"
#include "crypto/sha256.h"
#include "crypto/x25519.h"

namespace corvel {
namespace {

// Half and full span of the 32-bit counter carried in a packet. They are 64-bit values because
// 2^32 does not fit in 32 bits.
constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 31;
constexpr std::uint64_t kFullRange = std::uint64_t{1} << 32;
constexpr std::uint32_t kReceivePrefix = 1;
constexpr std::uint32_t kSendPrefix = 2;

// There is no bounds check, so the caller must know that offset + 4 bytes exist. Each byte is
// widened before its shift to keep the top one out of the sign bit of an int. Bytes 01 02 00 00
// give 513.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  put_u32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies HKDF output of exactly N bytes into a Secret and wipes the vector.
template <std::size_t N>
Secret<N> take_secret(std::vector<std::uint8_t>& bytes) {
  // The fixed-size span takes N on trust: the vector must hold at least N bytes, which callers
  // ensure by asking hkdf_expand for the same length.
  Secret<N> secret{std::span<const std::uint8_t, N>(bytes.data(), N)};
  secure_wipe(bytes);
  return secret;
}

// The 64-bit sequence number of a DATA packet from its low 32 bits and the
// highest accepted number. Nothing when the
// number would not fit in 64 bits.
std::optional<std::uint64_t> reconstruct_sequence(std::uint32_t low, std::uint64_t highest) {
  // First guess: the upper half of highest joined to the received low half. If that lies more than
  // 2^31 away, the neighbouring range is meant. With highest 0x1FFFFFFFE and low 3 the guess
  // 0x100000003 is too far below, so 2^32 is added and the result is 0x200000003.
  std::uint64_t c = (highest & ~(kFullRange - 1)) | low;
  if (c < highest && highest - c > kHalfRange) {  // c + 2^31 < H
    if (c > UINT64_MAX - kFullRange) return std::nullopt;
    c += kFullRange;
  } else if (c > highest && c - highest > kHalfRange && highest >= kFullRange) {  // c > H + 2^31
    // A late packet from before the low half rolled over: with highest 0x100000001 and low
    // 0xFFFFFFFF, the guess 0x1FFFFFFFF becomes 0xFFFFFFFF. Requiring highest >= 2^32 keeps this
    // subtraction from going below zero.
    c -= kFullRange;
  }
  return c;
}

}  // namespace

const char* vyr_error_name(VyrError error) {
  switch (error) {
    case VyrError::Malformed:
      return "Malformed";
    case VyrError::UnknownDevice:
      return "UnknownDevice";
    case VyrError::ConfirmFailed:
      return "ConfirmFailed";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "Unknown";
}

VyrPeer make_vyr_peer(std::span<const std::uint8_t, 32> psk) {
  VyrPeer peer;
  peer.psk = Secret<32>{psk};
  const auto id = text_bytes(kVyrProtocolId);
  peer.protocol_id.assign(id.begin(), id.end());
  return peer;
}

VyrKeys derive_session_keys(std::span<const std::uint8_t, 32> server_secret,
                            std::span<const std::uint8_t, 32> phone_public_key,
                            std::span<const std::uint8_t, 32> psk,
                            std::span<const std::uint8_t> protocol_id) {
  // 1. The shared value, all zeros included.
  std::array<std::uint8_t, 32> shared_raw = x25519(server_secret, phone_public_key);
  Secret<32> shared = Secret<32>::take(shared_raw);
  // 2. The server's public key.
  const std::array<std::uint8_t, 32> server_public = x25519_base(server_secret);

  // 3. The transcript and its hash.
  std::vector<std::uint8_t> transcript;
  // The fixed part is 82 bytes: four 4-byte integers, two single bytes and two 32-byte keys.
  transcript.reserve(82 + protocol_id.size());
  append_u32(transcript, 2);
  transcript.push_back(1);
  transcript.push_back(1);
  // The keys and the id each follow their length, so different inputs cannot run together into the
  // same bytes. The phone has to hash an identical transcript; a changed order or byte here
  // changes every derived key.
  append_u32(transcript, 32);
  transcript.insert(transcript.end(), phone_public_key.begin(), phone_public_key.end());
  append_u32(transcript, 32);
  transcript.insert(transcript.end(), server_public.begin(), server_public.end());
  append_u32(transcript, static_cast<std::uint32_t>(protocol_id.size()));
  transcript.insert(transcript.end(), protocol_id.begin(), protocol_id.end());

  VyrKeys keys;
  keys.transcript_hash = sha256(transcript);

  // 4. Extract with the transcript hash as salt over shared || psk.
  Secret<64> ikm;
  // The shared value fills the first half and the psk the second. Both feed the extract step, so a
  // phone with another psk ends up with other keys.
  for (std::size_t i = 0; i < 32; ++i) {
    ikm[i] = shared[i];
    ikm[32 + i] = psk[i];
  }
  std::array<std::uint8_t, 32> prk_raw = hkdf_extract(keys.transcript_hash, ikm);
  Secret<32> prk = Secret<32>::take(prk_raw);

  // 5. The three keys.
  std::vector<std::uint8_t> c2s = hkdf_expand(prk, text_bytes("vyr c2s v1"), 16);
  // A separate label per key makes the outputs unrelated although they come from one prk.
  std::vector<std::uint8_t> s2c = hkdf_expand(prk, text_bytes("vyr s2c v1"), 16);
  std::vector<std::uint8_t> confirm = hkdf_expand(prk, text_bytes("vyr confirm v1"), 32);
  keys.c2s_key = take_secret<16>(c2s);
  keys.s2c_key = take_secret<16>(s2c);
  keys.confirm_key = take_secret<32>(confirm);
  // 6. shared, ikm and prk are wiped by their destructors.
  return keys;
}

std::array<std::uint8_t, 32> confirm_tag(std::span<const std::uint8_t, 32> confirm_key,
                                         std::span<const std::uint8_t, 32> transcript_hash,
                                         std::uint8_t role) {
  std::array<std::uint8_t, 33> data{};
  for (std::size_t i = 0; i < 32; ++i) data[i] = transcript_hash[i];
  // The role byte makes the two sides' tags differ over the same transcript, so the server's own
  // tag sent back does not pass as a CONFIRM.
  data[32] = role;
  return hmac_sha256(confirm_key, data);
}

// The message holds the type at 0, the phone's key at 1 to 32, the id length at 33 to 36 and the
// id from 37; bytes after the id are ignored. The peer is written only in the last step.
std::expected<std::array<std::uint8_t, kVyrServerHelloSize>, VyrError> handle_hello(
    VyrPeer& peer, std::span<const std::uint8_t> message, Secret<32> server_secret) {
  // 1. Size and type.
  if (message.size() < kVyrHelloMinSize || message[0] != kVyrHelloType) {
    server_secret.wipe();
    return std::unexpected(VyrError::Malformed);
  }
  // 2. The id length must stay inside the message.
  const std::uint64_t n = read_u32(message, 33);
  // Comparing with the bytes that remain avoids a sum, and the size check above keeps the
  // subtraction from wrapping. A 51-byte message allows an id of at most 14 bytes.
  if (n > message.size() - kVyrHelloMinSize) {
    server_secret.wipe();
    return std::unexpected(VyrError::Malformed);
  }
  // 3. The id, byte for byte.
  const std::span<const std::uint8_t> id = message.subspan(kVyrHelloMinSize, n);
  bool same = id.size() == peer.protocol_id.size();
  for (std::size_t i = 0; same && i < id.size(); ++i) same = id[i] == peer.protocol_id[i];
  if (!same) {
    server_secret.wipe();
    return std::unexpected(VyrError::UnknownDevice);
  }

  // 5. Keys and the server's public key.
  const std::span<const std::uint8_t, 32> phone_public = message.subspan<1, 32>();
  VyrKeys keys = derive_session_keys(server_secret, phone_public, peer.psk, peer.protocol_id);
  // The same computation as inside derive_session_keys, so the phone receives exactly the key that
  // went into the transcript.
  const std::array<std::uint8_t, 32> server_public = x25519_base(server_secret);

  // 6. SERVER_HELLO.
  std::array<std::uint8_t, kVyrServerHelloSize> reply{};
  // Type at 0, public key at 1 to 32, tag at 33 to 64.
  reply[0] = kVyrServerHelloType;
  for (std::size_t i = 0; i < 32; ++i) reply[1 + i] = server_public[i];
  const std::array<std::uint8_t, 32> tag =
      confirm_tag(keys.confirm_key, keys.transcript_hash, kVyrRoleServer);
  for (std::size_t i = 0; i < 32; ++i) reply[33 + i] = tag[i];

  // 7. Store; an older secret is overwritten with zeros first.
  if (peer.server_secret) peer.server_secret->wipe();
  peer.server_secret = std::move(server_secret);
  peer.hello_answered = true;
  peer.keys = std::move(keys);
  return reply;
}

std::expected<void, VyrError> handle_confirm(VyrPeer& peer, std::span<const std::uint8_t> message) {
  // Without an answered HELLO the stored keys are still the initial ones, so a tag must not be
  // checked against them.
  if (message.size() < kVyrConfirmMinSize || message[0] != kVyrConfirmType || !peer.hello_answered) {
    return std::unexpected(VyrError::Malformed);
  }
  std::array<std::uint8_t, 32> expected =
      confirm_tag(peer.keys.confirm_key, peer.keys.transcript_hash, kVyrRoleClient);
  const bool match = constant_time_equal(expected, message.subspan(1, 32));
  secure_wipe(expected);
  if (!match) return std::unexpected(VyrError::ConfirmFailed);
  // A repeated CONFIRM succeeds but changes nothing. New states would put highest back to 0 and
  // empty the window, and packets already accepted would pass again.
  if (peer.established) return {};

  VyrCipherState send;
  send.key = peer.keys.s2c_key;
  send.nonce_prefix = kSendPrefix;
  VyrCipherState receive;
  receive.key = peer.keys.c2s_key;
  receive.opener.emplace(receive.key.span());
  receive.nonce_prefix = kReceivePrefix;
  peer.send = std::move(send);
  peer.receive = std::move(receive);
  peer.established = true;
  return {};
}

// The 41 bytes are the type at 0, the low sequence half at 1 to 4, the ciphertext at 5 to 24 and
// the tag at 25 to 40.
std::optional<std::array<std::uint8_t, 20>> decrypt_data(VyrPeer& peer,
                                                          std::span<const std::uint8_t> packet) {
  // 1. Exactly one DATA packet, and a receive state.
  if (packet.size() != kVyrDataSize || !peer.receive || packet[0] != kVyrDataType) {
    return std::nullopt;
  }
  VyrCipherState& state = *peer.receive;
  const std::uint64_t highest = state.highest;

  // 2. The 64-bit sequence number.
  const std::optional<std::uint64_t> sequence = reconstruct_sequence(read_u32(packet, 1), highest);
  if (!sequence) return std::nullopt;
  const std::uint64_t c = *sequence;
  // 3. Sequence 0 is never sent.
  if (c == 0) return std::nullopt;
  // 4. Replay check.
  if (c <= highest) {
    const std::uint64_t d = highest - c;
    // With highest 200, sequence 73 (d = 127) can still pass once, while 72 (d = 128) is too old.
    // The range test must come first because test() throws for a position outside the bitset.
    if (d >= kVyrReplayWindow || state.window.test(static_cast<std::size_t>(d))) return std::nullopt;
  }

  // 5. Open.
  std::array<std::uint8_t, 12> nonce{};
  // The 4-byte prefix and the 8-byte sequence fill the 12-byte nonce. The full number also enters
  // the associated data, so a wrongly reconstructed upper half makes the tag fail.
  put_u32(nonce.data(), state.nonce_prefix);
  put_u64(nonce.data() + 4, c);
  std::array<std::uint8_t, 9> aad{};
  aad[0] = kVyrDataType;
  put_u64(aad.data() + 1, c);
  std::array<std::uint8_t, 20> frame{};
  if (!state.opener || !state.opener->open(nonce, aad, packet.subspan(5, 20), packet.subspan<25, 16>(), frame)) {
    return std::nullopt;
  }

  // 6. The window, only now that the tag passed.
  if (c > highest) {
    // Shifting moves each mark to its distance from the new highest. Going from 10 to 13, the mark
    // of 10 moves from bit 0 to bit 3; bits 1 and 2 stay clear, so 12 and 11 may still arrive.
    // Done before the tag check, a forged number could push real packets out of the window.
    const std::uint64_t shift = c - highest;
    if (shift >= kVyrReplayWindow) {
      state.window.reset();
    } else {
      state.window <<= static_cast<std::size_t>(shift);
    }
    state.window.set(0);
    state.highest = c;
  } else {
    // A late packet marks only its own bit; highest never moves back.
    state.window.set(static_cast<std::size_t>(highest - c));
  }

  // 7. The frame.
  return frame;
}

}  // namespace corvel
