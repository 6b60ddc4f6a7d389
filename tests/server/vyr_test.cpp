// Tests of the vyr protocol. The phone side (fakes/vyr_phone) is written
// from the protocol description directly on libgcrypt (its own X25519 calls,
// transcript, HMAC through gcry_md, HKDF, confirm tags and GCM sealing), so
// the server is checked against a construction of its own.
#include "server/vyr.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/gcrypt_init.h"
#include "fakes/vyr_phone.h"
#include "support/hex.h"

namespace corvel {
namespace {

using Phone = test::VyrPhone;
using test::pattern32;
using test::append_le;
using test::phone_x25519;
using test::from_hex;
using test::to_hex;

using Bytes = test::Bytes;
using Key32 = test::Key32;

// One more than the largest value of the 32-bit sequence field in a DATA packet, and so the first
// number at which that field wraps to 0.
constexpr std::uint64_t k2p32 = std::uint64_t{1} << 32;



// Byte i is (31c + 7i) mod 256, so frame 1 begins 31, 38, 45. Numbers that differ by a multiple of
// 256 give the same frame: 9 and 2^32 + 9 cannot be told apart by content, only by the tag.
std::array<std::uint8_t, 20> frame_for(std::uint64_t c) {
  std::array<std::uint8_t, 20> f{};
  for (std::size_t i = 0; i < 20; ++i) f[i] = static_cast<std::uint8_t>(c * 31 + i * 7);
  return f;
}

// handle_hello takes the server's secret as an argument, so a fixed seed makes the whole handshake
// repeatable. The named array keeps the bytes alive while the span reads them.
Secret<32> server_secret(std::uint8_t seed) {
  const Key32 raw = pattern32(seed);
  return Secret<32>{std::span<const std::uint8_t, 32>(raw)};
}

// The pairing key shared by the peers and, except where a test wants a mismatch, by the phones.
const Key32 kPsk = pattern32(0xC0);

// A peer established with the phone.
struct Session {
  Phone phone{0x80, kPsk};
  VyrPeer peer = make_vyr_peer(kPsk);

  // The order is fixed: the phone needs the server's reply before it can make a confirm tag, and
  // the peer decrypts nothing until that tag is checked. The checks are EXPECT because ASSERT does
  // not compile in a constructor.
  Session() {
    const auto reply = handle_hello(peer, phone.hello(), server_secret(0x40));
    EXPECT_TRUE(reply.has_value());
    EXPECT_TRUE(phone.accept_server_hello(*reply));
    EXPECT_TRUE(handle_confirm(peer, phone.confirm()).has_value());
    EXPECT_TRUE(peer.established);
  }

  // c is the full number the packet is sealed for, and field, when given, is the 32-bit value it
  // carries instead. A success marks the number as seen, so the order of calls within a test
  // matters and a second call with the same c is refused.
  bool accepts(std::uint64_t c, std::optional<std::uint32_t> field = std::nullopt) {
    const auto out = decrypt_data(peer, phone.data(c, frame_for(c), field));
    if (out) {
      EXPECT_EQ(*out, frame_for(c));
    }
    return out.has_value();
  }
};

// ---- Names and the fresh peer ----

TEST(VyrError, ValuesAndNames) {
  // Pins the numbers as well as the names, so that reordering the enum fails here.
  EXPECT_EQ(static_cast<std::uint8_t>(VyrError::Malformed), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(VyrError::UnknownDevice), 1);
  EXPECT_EQ(static_cast<std::uint8_t>(VyrError::ConfirmFailed), 2);
  EXPECT_STREQ(vyr_error_name(VyrError::Malformed), "Malformed");
  EXPECT_STREQ(vyr_error_name(VyrError::UnknownDevice), "UnknownDevice");
  EXPECT_STREQ(vyr_error_name(VyrError::ConfirmFailed), "ConfirmFailed");
}

// A fresh peer holds just the protocol id and the pairing key. The optional members stay empty
// until a hello or a confirm fills them.
TEST(VyrPeer, FreshPeer) {
  const VyrPeer peer = make_vyr_peer(kPsk);
  EXPECT_EQ(std::string(peer.protocol_id.begin(), peer.protocol_id.end()), "tessaly-vyr-v1");
  EXPECT_TRUE(std::equal(kPsk.begin(), kPsk.end(), peer.psk.data()));
  EXPECT_FALSE(peer.send.has_value());
  EXPECT_FALSE(peer.receive.has_value());
  EXPECT_FALSE(peer.hello_answered);
  EXPECT_FALSE(peer.server_secret.has_value());
  EXPECT_FALSE(peer.established);
}

// ---- Known answer, computed with an independent implementation (Python's
// cryptography package and hashlib/hmac) from the protocol's description. ----

TEST(VyrKnownAnswer, KeyScheduleServerHelloConfirmAndData) {
  const Key32 secret = pattern32(0x40);
  const Key32 phone_secret = pattern32(0x80);
  const Key32 psk = pattern32(0xC0);
  // Without a point, phone_x25519 multiplies by the base point 9, which turns the secret into its
  // public key.
  const Key32 phone_public = phone_x25519(phone_secret, nullptr);
  EXPECT_EQ(to_hex(phone_public), "493e82fc74464a59268817623d2053c5eb8e2cc4a988b4fee179ec6b010d531d");

  const std::string_view id = kVyrProtocolId;
  // The key schedule is called directly first, so an error in it shows up apart from one in the
  // messages checked below.
  const VyrKeys keys = derive_session_keys(
      secret, phone_public, psk,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  EXPECT_EQ(to_hex(keys.transcript_hash), "b2229fb183b10cfc25f912f343d9522d67f2168a4e4a885032b469e500c53695");
  EXPECT_EQ(to_hex(keys.c2s_key.span()), "d4ce4103f8cd5ac2e28b542df485437a");
  EXPECT_EQ(to_hex(keys.s2c_key.span()), "db967594b17b27d6bff7e0d71f874f38");
  EXPECT_EQ(to_hex(keys.confirm_key.span()), "6c78863d1b74bb660fa67a7883041f1c1861cadf5eaac0f292c70fd1fb41eacd");

  VyrPeer peer = make_vyr_peer(psk);
  // The hello is the type byte, the 32-byte public key, the id length as four little-endian bytes
  // and the 14-byte id: 1 + 32 + 4 + 14 = 51 bytes.
  Bytes hello = {0xE1};
  hello.insert(hello.end(), phone_public.begin(), phone_public.end());
  append_le(hello, 14, 4);
  hello.insert(hello.end(), id.begin(), id.end());
  const auto reply = handle_hello(peer, hello, Secret<32>{std::span<const std::uint8_t, 32>(secret)});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(to_hex(*reply),
            "e279a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a"
            "137a96f996f702db8bbe348b9cccbcfaf74a501eab7dea04f2c06fedda60ff82");
  // The fixed message holds a type byte and a 32-byte tag, so it passes only if this peer derived
  // the same confirm key and transcript.
  ASSERT_TRUE(handle_confirm(peer, from_hex("e38b10064d09274a41e5e9cdde1da4a94277017e626f18b051464d49aa1cd4680d")));
  const auto frame =
      decrypt_data(peer, from_hex("0101000000742950f6f4dd01cb1896b2805f95dd4cb0175d400a1b9cd317143d82d1e22412eabb6716"));
  ASSERT_TRUE(frame.has_value());
  // The plaintext behind the fixed packet is the bytes 0 to 19 in order.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ((*frame)[i], i);
}

// ---- Handshake ----

TEST(VyrHandshake, FullHandshakeAndData) {
  Phone phone(0x80, kPsk);
  VyrPeer peer = make_vyr_peer(kPsk);
  const auto reply = handle_hello(peer, phone.hello(), server_secret(0x40));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)[0], 0xE2);
  // The server's public key is X25519 of its secret and 9.
  const Key32 expected_public = phone_x25519(pattern32(0x40), nullptr);
  EXPECT_TRUE(std::equal(expected_public.begin(), expected_public.end(), reply->begin() + 1));
  // The phone recomputes the server's tag from its own derivation, so success here means both
  // sides hold the same keys before the members are compared one by one.
  ASSERT_TRUE(phone.accept_server_hello(*reply));

  EXPECT_TRUE(peer.hello_answered);
  EXPECT_FALSE(peer.established);
  ASSERT_TRUE(peer.server_secret.has_value());
  // The secret stays in the peer after the hello is answered.
  EXPECT_EQ(to_hex(peer.server_secret->span()), to_hex(pattern32(0x40)));
  EXPECT_EQ(to_hex(peer.keys.c2s_key.span()), to_hex(phone.c2s));
  EXPECT_EQ(to_hex(peer.keys.s2c_key.span()), to_hex(phone.s2c));
  EXPECT_EQ(to_hex(peer.keys.confirm_key.span()), to_hex(phone.confirm_key));
  EXPECT_EQ(to_hex(peer.keys.transcript_hash), to_hex(phone.transcript_hash));
  // Answered but not established: DATA is not decrypted.
  EXPECT_FALSE(decrypt_data(peer, phone.data(1, frame_for(1))).has_value());

  ASSERT_TRUE(handle_confirm(peer, phone.confirm()).has_value());
  EXPECT_TRUE(peer.established);
  ASSERT_TRUE(peer.receive.has_value());
  ASSERT_TRUE(peer.send.has_value());
  // The two directions use different keys and different nonce prefixes, 1 towards the server and 2
  // towards the phone, so a packet from one direction does not open in the other.
  EXPECT_EQ(peer.receive->nonce_prefix, 1u);
  EXPECT_EQ(peer.receive->highest, 0u);
  EXPECT_TRUE(peer.receive->window.none());
  EXPECT_EQ(to_hex(peer.receive->key.span()), to_hex(phone.c2s));
  EXPECT_EQ(peer.send->nonce_prefix, 2u);
  EXPECT_EQ(peer.send->highest, 0u);
  EXPECT_EQ(to_hex(peer.send->key.span()), to_hex(phone.s2c));

  for (std::uint64_t c = 1; c <= 5; ++c) {
    const auto frame = decrypt_data(peer, phone.data(c, frame_for(c)));
    ASSERT_TRUE(frame.has_value()) << c;
    EXPECT_EQ(*frame, frame_for(c));
  }
  // Equals the last number accepted, since the five packets arrived in rising order.
  EXPECT_EQ(peer.receive->highest, 5u);
}

TEST(VyrHandshake, ShortHelloIsMalformed) {
  Phone phone(0x80, kPsk);
  const Bytes full = phone.hello();
  // Stops one short of the 37 bytes that come before the id: 1 type + 32 key + 4 length.
  for (std::size_t length = 0; length <= 36; ++length) {
    VyrPeer peer = make_vyr_peer(kPsk);
    const Bytes m(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    const auto r = handle_hello(peer, m, server_secret(0x40));
    ASSERT_FALSE(r.has_value()) << length;
    EXPECT_EQ(r.error(), VyrError::Malformed) << length;
    EXPECT_FALSE(peer.hello_answered);
    // A refused hello must not store the secret it was given, or the peer would look half
    // answered.
    EXPECT_FALSE(peer.server_secret.has_value());
  }
}

TEST(VyrHandshake, WrongTypeIsMalformed) {
  Phone phone(0x80, kPsk);
  Bytes m = phone.hello();
  // The list includes the types of the other handshake messages and of DATA, so a valid message of
  // the wrong kind is refused as well.
  for (std::uint8_t type : {0x00, 0x01, 0xE2, 0xE3, 0xE0, 0xFF}) {
    m[0] = type;
    VyrPeer peer = make_vyr_peer(kPsk);
    const auto r = handle_hello(peer, m, server_secret(0x40));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VyrError::Malformed);
  }
}

TEST(VyrHandshake, IdLengthOverrunningIsMalformed) {
  Phone phone(0x80, kPsk);
  // The message carries 14 id bytes, so 15 is the smallest length that overruns. The largest tests
  // the arithmetic: 37 + 0xffffffff wraps to 36 in 32 bits and would then seem to fit.
  for (std::uint32_t n : {15u, 16u, 100u, 0x7fffffffu, 0xffffffffu}) {
    VyrPeer peer = make_vyr_peer(kPsk);
    const auto r = handle_hello(peer, phone.hello_with(phone.id, n), server_secret(0x40));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), VyrError::Malformed) << n;
  }
  // A length that overruns the 37-byte minimum itself.
  VyrPeer peer = make_vyr_peer(kPsk);
  // The message is exactly 37 bytes and claims one byte of id, so 38 would be needed.
  const auto r = handle_hello(peer, phone.hello_with({}, 1), server_secret(0x40));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), VyrError::Malformed);
}

TEST(VyrHandshake, DifferentProtocolIdIsUnknownDevice) {
  Phone phone(0x80, kPsk);
  // Near misses in each direction: longer, shorter, empty, another version digit and another case.
  // The comparison must cover the full length and every byte.
  const std::string_view ids[] = {"tessaly-vyr-v2", "tessaly-vyr-v1x", "tessaly-vyr-v", "", "TESSALY-VYR-V1",
                                  "tessaly-vyr-v10"};
  for (std::string_view id : ids) {
    const Bytes id_bytes(id.begin(), id.end());
    VyrPeer peer = make_vyr_peer(kPsk);
    // Also with trailing bytes, so that a longer id is still within the message.
    for (std::size_t extra : {0u, 8u}) {
      const auto r = handle_hello(peer, phone.hello_with(id_bytes, static_cast<std::uint32_t>(id.size()), extra),
                                  server_secret(0x40));
      ASSERT_FALSE(r.has_value()) << id;
      // The error differs from that of a bad length: the message is well formed, only the id is
      // not the one this peer serves.
      EXPECT_EQ(r.error(), VyrError::UnknownDevice) << id;
      EXPECT_FALSE(peer.hello_answered);
      EXPECT_FALSE(peer.server_secret.has_value());
    }
  }
  // The right bytes with a shorter declared length: the rest is trailing, the
  // id itself is too short.
  VyrPeer peer = make_vyr_peer(kPsk);
  // The 13 bytes that count read "tessaly-vyr-v", a proper prefix of the id, which must not be
  // enough.
  const auto r = handle_hello(peer, phone.hello_with(phone.id, 13), server_secret(0x40));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), VyrError::UnknownDevice);
}

TEST(VyrHandshake, TrailingBytesAfterTheIdAreIgnored) {
  for (std::size_t extra : {1u, 7u, 200u}) {
    Phone phone(0x81, kPsk);
    VyrPeer peer = make_vyr_peer(kPsk);
    const auto reply = handle_hello(peer, phone.hello(extra), server_secret(0x41));
    ASSERT_TRUE(reply.has_value()) << extra;
    // The transcript holds the id only.
    ASSERT_TRUE(phone.accept_server_hello(*reply)) << extra;
    // Had the server hashed the trailing bytes too, the two transcripts would differ and the tags
    // would not match.
    ASSERT_TRUE(handle_confirm(peer, phone.confirm()).has_value());
    EXPECT_TRUE(decrypt_data(peer, phone.data(1, frame_for(1))).has_value());
  }
}

TEST(VyrHandshake, OtherPskGivesConfirmFailed) {
  Phone phone(0x80, pattern32(0xC1));  // derived from another pairing key
  VyrPeer peer = make_vyr_peer(kPsk);
  const auto reply = handle_hello(peer, phone.hello(), server_secret(0x40));
  // The server cannot see the mismatch yet: a hello carries no proof of the pairing key, so it is
  // answered as usual. The phone's confirm tag is what reveals it.
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(phone.accept_server_hello(*reply));  // the phone sees a wrong server tag
  const auto r = handle_confirm(peer, phone.confirm());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), VyrError::ConfirmFailed);
  EXPECT_FALSE(peer.established);
  EXPECT_FALSE(peer.receive.has_value());
  EXPECT_FALSE(peer.send.has_value());
  // A failed confirm leaves the answered hello in place, so it does not by itself end the
  // handshake.
  EXPECT_TRUE(peer.hello_answered);
}

TEST(VyrHandshake, ConfirmBeforeHelloIsMalformed) {
  Phone phone(0x80, kPsk);
  VyrPeer other = make_vyr_peer(kPsk);
  // The confirm is made valid against another peer, so the missing hello is what gets it refused.
  ASSERT_TRUE(phone.accept_server_hello(*handle_hello(other, phone.hello(), server_secret(0x40))));
  VyrPeer fresh = make_vyr_peer(kPsk);
  const auto r = handle_confirm(fresh, phone.confirm());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), VyrError::Malformed);
  EXPECT_FALSE(fresh.established);
}

TEST(VyrHandshake, ShortOrMistypedConfirmIsMalformed) {
  Phone phone(0x80, kPsk);
  VyrPeer peer = make_vyr_peer(kPsk);
  ASSERT_TRUE(phone.accept_server_hello(*handle_hello(peer, phone.hello(), server_secret(0x40))));
  Bytes good = phone.confirm();
  // Leaves 32 bytes, one fewer than the type byte and the tag need.
  Bytes short_one(good.begin(), good.end() - 1);
  EXPECT_EQ(handle_confirm(peer, short_one).error(), VyrError::Malformed);
  Bytes mistyped = good;
  mistyped[0] = 0xE1;
  EXPECT_EQ(handle_confirm(peer, mistyped).error(), VyrError::Malformed);
  EXPECT_FALSE(peer.established);
  // A bit changed in the tag.
  for (std::size_t i = 1; i < 33; i += 8) {
    Bytes bad = good;
    // The step of 8 changes bytes 1, 9, 17 and 25, one in each quarter of the 32-byte tag, so a
    // comparison that covers part of the tag would be caught.
    bad[i] ^= 0x10;
    EXPECT_EQ(handle_confirm(peer, bad).error(), VyrError::ConfirmFailed);
  }
  // The server's own tag is not the phone's.
  Bytes server_role = {0xE3};
  // The role goes into the tag. Without that, the server's own tag could be sent back to it as a
  // confirm without knowing the key.
  const Bytes s = phone.tag('S');
  server_role.insert(server_role.end(), s.begin(), s.end());
  EXPECT_EQ(handle_confirm(peer, server_role).error(), VyrError::ConfirmFailed);
  EXPECT_FALSE(peer.established);
  // Trailing bytes are ignored.
  EXPECT_TRUE(handle_confirm(peer, phone.confirm(5)).has_value());
  // Succeeds after all the refusals above, so a bad confirm does not use up the handshake.
  EXPECT_TRUE(peer.established);
}

TEST(VyrHandshake, RepeatedConfirmKeepsTheReceiveState) {
  Session s;
  ASSERT_TRUE(s.accepts(5));
  ASSERT_TRUE(s.accepts(3));
  const auto highest = s.peer.receive->highest;
  const auto window = s.peer.receive->window;
  // A phone may send its confirm again. If that rebuilt the receive state, highest would fall to 0
  // and packets 5 and 3 could be replayed.
  ASSERT_TRUE(handle_confirm(s.peer, s.phone.confirm()).has_value());
  EXPECT_TRUE(s.peer.established);
  EXPECT_EQ(s.peer.receive->highest, highest);
  EXPECT_EQ(s.peer.receive->window, window);
  EXPECT_FALSE(s.accepts(5));
  EXPECT_FALSE(s.accepts(3));
  // Number 4 was never received, so it still passes: the window was kept, not filled.
  EXPECT_TRUE(s.accepts(4));
}

TEST(VyrHandshake, FailedConfirmLeavesAnEstablishedPeerUnchanged) {
  Session s;
  ASSERT_TRUE(s.accepts(9));
  Bytes bad = s.phone.confirm();
  // Index 32 is the last byte of the 33-byte confirm.
  bad[32] ^= 1;
  EXPECT_EQ(handle_confirm(s.peer, bad).error(), VyrError::ConfirmFailed);
  EXPECT_TRUE(s.peer.established);
  EXPECT_EQ(s.peer.receive->highest, 9u);
  // The keys must survive too: a bad confirm from elsewhere would otherwise cut off a working
  // phone.
  EXPECT_TRUE(s.accepts(10));
}

TEST(VyrHandshake, SecondHelloReplacesTheOlderSecret) {
  Phone phone(0x80, kPsk);
  VyrPeer peer = make_vyr_peer(kPsk);
  ASSERT_TRUE(handle_hello(peer, phone.hello(), server_secret(0x40)).has_value());
  // The phone's hello is the same both times; only the server's secret changes, and with it the
  // keys the peer holds.
  const auto reply = handle_hello(peer, phone.hello(), server_secret(0x50));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(to_hex(peer.server_secret->span()), to_hex(pattern32(0x50)));
  // The phone follows the second reply, so the confirm passes only if the peer dropped the keys of
  // the first.
  ASSERT_TRUE(phone.accept_server_hello(*reply));
  EXPECT_TRUE(handle_confirm(peer, phone.confirm()).has_value());
}

TEST(VyrHandshake, LowOrderPhoneKeyIsNotRefused) {
  // An all-zero shared value is not rejected: the handshake goes on, and a
  // phone that knows the psk can complete it.
  VyrPeer peer = make_vyr_peer(kPsk);
  Bytes hello = {0xE1};
  hello.resize(33, 0);  // u = 0
  append_le(hello, 14, 4);
  hello.insert(hello.end(), kVyrProtocolId.begin(), kVyrProtocolId.end());
  EXPECT_TRUE(handle_hello(peer, hello, server_secret(0x40)).has_value());
}

// ---- Secrets are wiped ----

TEST(VyrPeerSecrets, MovedFromPeerHoldsNoSecret) {
  Session s;
  VyrPeer moved = std::move(s.peer);
  ASSERT_TRUE(moved.server_secret.has_value());
  // The move has to carry the secret over before the source is wiped, so both ends are checked.
  EXPECT_EQ(to_hex(moved.server_secret->span()), to_hex(pattern32(0x40)));
  const Key32 zeros{};
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from object is the subject.
  if (s.peer.server_secret) {
    // Whether a moved-from optional still holds a value is left open here; if it does, the value
    // must have been wiped.
    EXPECT_EQ(to_hex(s.peer.server_secret->span()), to_hex(zeros));
  }
  EXPECT_EQ(to_hex(s.peer.keys.confirm_key.span()), to_hex(zeros));
  EXPECT_EQ(to_hex(s.peer.psk.span()), to_hex(zeros));
  if (s.peer.receive) {
    // A direction key has 16 bytes, hence 32 hex digits.
    EXPECT_EQ(to_hex(s.peer.receive->key.span()), std::string(32, '0'));
  }
  // NOLINTEND(bugprone-use-after-move)
  // The moved-to peer works.
  EXPECT_TRUE(decrypt_data(moved, s.phone.data(1, frame_for(1))).has_value());
}

TEST(VyrPeerSecrets, ReplacedPeerSecretIsOverwritten) {
  Session s;
  // Points into the peer's own storage, so it must be taken before the assignment below.
  const std::uint8_t* old_secret = s.peer.server_secret->data();
  s.peer = make_vyr_peer(kPsk);
  EXPECT_FALSE(s.peer.server_secret.has_value());
  // The bytes of the old secret were overwritten before they were released;
  // the storage belonged to the optional inside the peer, so it is still ours.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(old_secret[i], 0) << i;
}

TEST(VyrPeerSecrets, DestroyedPeerIsWiped) {
  // The peer is built in an array owned by the test, so the memory outlasts the object and its
  // bytes can be examined after destruction. The array must have the type's alignment for
  // placement new.
  alignas(VyrPeer) unsigned char storage[sizeof(VyrPeer)];
  Phone phone(0x80, kPsk);
  auto* peer = new (storage) VyrPeer(make_vyr_peer(kPsk));
  ASSERT_TRUE(handle_hello(*peer, phone.hello(), server_secret(0x40)).has_value());
  const std::uint8_t* secret = peer->server_secret->data();
  const std::uint8_t* confirm_key = peer->keys.confirm_key.data();
  const std::uint8_t* psk = peer->psk.data();
  // An object made by placement new is not destroyed at the end of the scope, so the destructor is
  // called by hand; that call is what must wipe the secrets.
  peer->~VyrPeer();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(secret[i], 0);
    EXPECT_EQ(confirm_key[i], 0);
    EXPECT_EQ(psk[i], 0);
  }
}

// ---- DATA ----

TEST(VyrData, SequenceZeroIsRefused) {
  Session s;
  // Counting starts at 1. Zero is also the starting value of highest, so it needs its own refusal
  // although nothing has been received yet.
  EXPECT_FALSE(s.accepts(0));
  EXPECT_EQ(s.peer.receive->highest, 0u);
  EXPECT_TRUE(s.accepts(1));
}

TEST(VyrData, DuplicateIsRefused) {
  Session s;
  const Bytes packet = s.phone.data(7, frame_for(7));
  EXPECT_TRUE(decrypt_data(s.peer, packet).has_value());
  // The bytes are identical and the tag is still right, so only the record of seen numbers refuses
  // them.
  EXPECT_FALSE(decrypt_data(s.peer, packet).has_value());
  EXPECT_FALSE(decrypt_data(s.peer, packet).has_value());
}

TEST(VyrData, WindowEdge) {
  Session s;
  ASSERT_TRUE(s.accepts(1000));
  // The window covers 128 numbers, the highest included. With 1000 on top it reaches down to 873,
  // and 872 is too old even though it was never received.
  EXPECT_TRUE(s.accepts(1000 - 127));
  EXPECT_FALSE(s.accepts(1000 - 128));
  EXPECT_FALSE(s.accepts(1000 - 127));  // now seen
  EXPECT_FALSE(s.accepts(1));
  EXPECT_TRUE(s.accepts(999));
  EXPECT_EQ(s.peer.receive->highest, 1000u);
  // Moving up by one pushes 873 out of the window.
  ASSERT_TRUE(s.accepts(1001));
  // 873 is now 128 below the top and 874 is 127 below, so the edge moved by exactly one.
  EXPECT_FALSE(s.accepts(873));
  EXPECT_TRUE(s.accepts(874));
}

TEST(VyrData, OutOfOrderWithinTheWindow) {
  Session s;
  // 3 and 7 arrive below 10 and 11 below 12: a late number is marked in the window without
  // lowering the top.
  for (std::uint64_t c : {10u, 3u, 7u, 12u, 11u, 1u, 2u}) EXPECT_TRUE(s.accepts(c)) << c;
  for (std::uint64_t c : {10u, 3u, 7u, 12u, 11u, 1u, 2u}) EXPECT_FALSE(s.accepts(c)) << c;
  // The gaps left by the first round are still open, so refusing repeats did not mark their
  // neighbours.
  for (std::uint64_t c : {4u, 5u, 6u, 8u, 9u}) EXPECT_TRUE(s.accepts(c)) << c;
  EXPECT_EQ(s.peer.receive->highest, 12u);
}

TEST(VyrData, LargeJumpClearsTheWindow) {
  Session s;
  ASSERT_TRUE(s.accepts(5));
  ASSERT_TRUE(s.accepts(5 + 128));  // shift of exactly 128
  EXPECT_FALSE(s.accepts(5));
  // 6 is 127 below 133, on the edge of the window and never received. A shift that left old bits
  // behind would refuse it.
  EXPECT_TRUE(s.accepts(6));
  ASSERT_TRUE(s.accepts(1000000));
  // Passes only if the long jump also emptied the window.
  EXPECT_TRUE(s.accepts(1000000 - 1));
  EXPECT_FALSE(s.accepts(133));
}

TEST(VyrData, ThirtyTwoBitWrap) {
  Session s;
  ASSERT_TRUE(s.accepts(0xFFFFFFF0u));
  ASSERT_TRUE(s.accepts(0xFFFFFFFFu));
  // The field wraps to 0: c = 2^32.
  EXPECT_TRUE(s.accepts(k2p32, 0u));
  // Had the field been read as plain 0, highest would not have moved.
  EXPECT_EQ(s.peer.receive->highest, k2p32);
  // A late packet from before the wrap: field 0xFFFFFFFE, c = 2^32 - 2.
  EXPECT_TRUE(s.accepts(k2p32 - 2, 0xFFFFFFFEu));
  // 2^32 - 1 is one below the top and is already marked: the window carries across the wrap.
  EXPECT_FALSE(s.accepts(k2p32 - 1, 0xFFFFFFFFu));  // seen before the wrap
  EXPECT_TRUE(s.accepts(k2p32 + 5, 5u));
  EXPECT_EQ(s.peer.receive->highest, k2p32 + 5);
  // A packet sealed for c = 5 carrying field 5 now means c = 2^32 + 5: its tag
  // fails.
  EXPECT_FALSE(decrypt_data(s.peer, s.phone.data(6, frame_for(6))).has_value());
}

TEST(VyrData, WrappedFieldSealedForTheWrongNumberIsRefused) {
  Session s;
  ASSERT_TRUE(s.accepts(0xFFFFFFF0u));
  // Field 0 sealed as if c were 0 (no upper part) is refused: it is c = 2^32.
  EXPECT_FALSE(s.accepts(0, 0u));
  // A refused packet must not move the top, even though its field was read as a higher number.
  EXPECT_EQ(s.peer.receive->highest, 0xFFFFFFF0u);
  EXPECT_TRUE(s.accepts(k2p32, 0u));
}

TEST(VyrData, SequenceReconstructionBoundaries) {
  // With H the highest number so far, the field first gets H's upper 32 bits. If the result lies
  // more than 2^31 below H, 2^32 is added; if it lies more than 2^31 above and H is at least 2^32,
  // 2^32 is taken away. The cases sit on and next to those limits.
  Session s;
  // H = 2^31 + 10. Field 9: 9 + 2^31 < H, so c = 2^32 + 9; a packet sealed
  // for c = 9 fails its tag, one sealed for 2^32 + 9 is accepted.
  ASSERT_TRUE(s.accepts((std::uint64_t{1} << 31) + 10));
  // Field 10: 10 + 2^31 = H, not below it, so c = 10, far too old.
  EXPECT_FALSE(s.accepts(k2p32 + 10, 10u));
  // Sealed for the very number the server derives, so the tag would fit; its age alone refuses it.
  EXPECT_FALSE(s.accepts(10));
  // Refused for the other reason: the server reads 2^32 + 9 and the tag was made for 9.
  EXPECT_FALSE(s.accepts(9));
  EXPECT_TRUE(s.accepts(k2p32 + 9, 9u));
  // H = 2^32 + 9. Field 0xFFFFFFFF: 2^33 - 1 > H + 2^31 and H >= 2^32, so
  // c = 2^32 - 1, 10 below H and not yet seen.
  EXPECT_TRUE(s.accepts(k2p32 - 1, 0xFFFFFFFFu));
  // Field 2^31 + 9: c = 2^32 + 2^31 + 9 = H + 2^31, not more: taken as is.
  EXPECT_TRUE(s.accepts(k2p32 + (std::uint64_t{1} << 31) + 9, 0x80000009u));
}

TEST(VyrData, SubtractionNeedsHighestOfAtLeastTwoToThe32) {
  // H below 2^32: a field far above H is taken as it is, not moved down.
  Session s;
  ASSERT_TRUE(s.accepts(1));
  // The field is more than 2^31 above H = 1, but taking 2^32 away would go below zero and wrap, so
  // it stands as a forward jump.
  EXPECT_TRUE(s.accepts(0xF0000000u));
  EXPECT_EQ(s.peer.receive->highest, 0xF0000000u);
}

TEST(VyrData, FlippedCiphertextBitThenGenuinePacket) {
  Session s;
  ASSERT_TRUE(s.accepts(1));
  const Bytes genuine = s.phone.data(2, frame_for(2));
  // Bytes 5 to 40 are the 20 encrypted bytes and the 16-byte tag; the type and the field before
  // them stay intact.
  for (std::size_t byte = 5; byte < 41; ++byte) {
    Bytes bad = genuine;
    bad[byte] ^= 0x04;
    EXPECT_FALSE(decrypt_data(s.peer, bad).has_value()) << byte;
  }
  EXPECT_EQ(s.peer.receive->highest, 1u);
  // Number 2 is still open after 36 refusals, because a number is marked only once its tag has
  // passed.
  const auto frame = decrypt_data(s.peer, genuine);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, frame_for(2));
}

TEST(VyrData, ForgedPacketDoesNotMoveTheWindow) {
  Session s;
  ASSERT_TRUE(s.accepts(10));
  Bytes forged = s.phone.data(5000, frame_for(5000));
  // Index 40 is the last byte of the tag.
  forged[40] ^= 1;
  EXPECT_FALSE(decrypt_data(s.peer, forged).has_value());
  EXPECT_EQ(s.peer.receive->highest, 10u);
  // If the top had moved to 5000 before the tag was checked, 9 would be far below the window and
  // one forged packet could shut out a live phone.
  EXPECT_TRUE(s.accepts(9));
  EXPECT_TRUE(s.accepts(5000));
}

TEST(VyrData, WrongTypeByteIsRefused) {
  Session s;
  Bytes packet = s.phone.data(1, frame_for(1));
  for (std::uint8_t type : {0x00, 0x02, 0xE1, 0xE3, 0xFF}) {
    packet[0] = type;
    EXPECT_FALSE(decrypt_data(s.peer, packet).has_value());
  }
  packet[0] = 0x01;
  // The same packet passes once its type is restored, so the refusals did not use up its number.
  EXPECT_TRUE(decrypt_data(s.peer, packet).has_value());
}

TEST(VyrData, OtherDirectionOrPrefixIsRefused) {
  Session s;
  const Bytes s2c_key = s.phone.s2c;
  // The right prefix with the key of the other direction; the next two calls use the right key
  // with a wrong prefix. Both must match for the tag to fit.
  EXPECT_FALSE(decrypt_data(s.peer, s.phone.data(1, frame_for(1), std::nullopt, 1, &s2c_key)).has_value());
  EXPECT_FALSE(decrypt_data(s.peer, s.phone.data(1, frame_for(1), std::nullopt, 2)).has_value());
  EXPECT_FALSE(decrypt_data(s.peer, s.phone.data(1, frame_for(1), std::nullopt, 0)).has_value());
  EXPECT_TRUE(s.accepts(1));
}

TEST(VyrData, FreshPeerDecryptsNothing) {
  VyrPeer peer = make_vyr_peer(kPsk);
  Phone phone(0x80, kPsk);
  // This phone has done no handshake, so a key is put in by hand to let it seal a packet. The peer
  // has no receive state and refuses it whatever the key.
  phone.c2s.assign(16, 0);
  EXPECT_FALSE(decrypt_data(peer, phone.data(1, frame_for(1))).has_value());
}

// ---- Every length ----

// Each call reads from a buffer of exactly the given length on the heap, so
// that AddressSanitizer sees any read past its end.
TEST(VyrLengths, DecryptDataEveryLength) {
  Session s;
  const Bytes genuine = s.phone.data(1, frame_for(1));
  for (std::size_t length = 0; length <= 100; ++length) {
    Bytes m(length, 0);
    // Lengths up to 41 are prefixes of the genuine packet, longer ones are the packet followed by
    // filler.
    for (std::size_t i = 0; i < length; ++i) m[i] = i < genuine.size() ? genuine[i] : 0xAB;
    const auto out = decrypt_data(s.peer, m);
    // 41 is 1 type + 4 field + 20 data + 16 tag. The shorter tries leave number 1 unused, so the
    // genuine length still succeeds on the same session.
    EXPECT_EQ(out.has_value(), length == 41) << length;
  }
}

TEST(VyrLengths, HandleHelloEveryLength) {
  Phone phone(0x80, kPsk);
  const Bytes full = phone.hello(100);
  for (std::size_t length = 0; length <= 100; ++length) {
    VyrPeer peer = make_vyr_peer(kPsk);
    const Bytes m(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    const auto r = handle_hello(peer, m, server_secret(0x40));
    // 37 bytes of fixed fields and the 14-byte id. From 51 on, the surplus counts as trailing
    // bytes.
    if (length < 37 + 14) {
      ASSERT_FALSE(r.has_value()) << length;
      EXPECT_EQ(r.error(), VyrError::Malformed) << length;
    } else {
      EXPECT_TRUE(r.has_value()) << length;
    }
  }
}

TEST(VyrLengths, HandleConfirmEveryLength) {
  Phone phone(0x80, kPsk);
  VyrPeer answered = make_vyr_peer(kPsk);
  ASSERT_TRUE(phone.accept_server_hello(*handle_hello(answered, phone.hello(), server_secret(0x40))));
  const Bytes full = phone.confirm(100);
  for (std::size_t length = 0; length <= 100; ++length) {
    const Bytes m(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    VyrPeer fresh = make_vyr_peer(kPsk);
    // A peer that answered no hello refuses the confirm at each length, including those that are
    // valid for the other peer.
    const auto on_fresh = handle_confirm(fresh, m);
    ASSERT_FALSE(on_fresh.has_value()) << length;
    EXPECT_EQ(on_fresh.error(), VyrError::Malformed);
    const auto r = handle_confirm(answered, m);
    if (length < 33) {
      ASSERT_FALSE(r.has_value()) << length;
      EXPECT_EQ(r.error(), VyrError::Malformed) << length;
    } else {
      // The same peer serves all lengths: it is established at 33, and each longer one is then a
      // repeated confirm with trailing bytes.
      EXPECT_TRUE(r.has_value()) << length;
    }
  }
}

// Garbage of every length under each type byte is refused everywhere and
// leaves an established peer's receive state as it was.
TEST(VyrLengths, GarbageOfEveryLength) {
  VyrPeer peer = make_vyr_peer(kPsk);
  Session s;
  ASSERT_TRUE(s.accepts(5));
  const std::uint64_t highest = s.peer.receive->highest;
  const auto window = s.peer.receive->window;
  for (std::size_t length = 0; length <= 100; ++length) {
    Bytes m(length);
    // The pattern depends on the position and the length, so the bytes vary yet a failure can be
    // repeated.
    for (std::size_t i = 0; i < length; ++i) m[i] = static_cast<std::uint8_t>(i * 151 + length);
    for (std::uint8_t type : {0xE1, 0xE3, 0x01}) {
      // Sets a valid type so that the message gets past the first check; an empty message has no
      // byte to set.
      if (length > 0) m[0] = type;
      EXPECT_FALSE(handle_hello(peer, m, server_secret(0x40)).has_value()) << length;
      EXPECT_FALSE(handle_confirm(peer, m).has_value()) << length;
      EXPECT_FALSE(decrypt_data(peer, m).has_value()) << length;
      EXPECT_FALSE(handle_confirm(s.peer, m).has_value()) << length;
      EXPECT_FALSE(decrypt_data(s.peer, m).has_value()) << length;
    }
  }
  EXPECT_FALSE(peer.hello_answered);
  EXPECT_TRUE(s.peer.established);
  EXPECT_EQ(s.peer.receive->highest, highest);
  EXPECT_EQ(s.peer.receive->window, window);
  // The number after the highest still passes, so keys and window outlasted the garbage.
  EXPECT_TRUE(s.accepts(6));
}

}  // namespace
}  // namespace corvel
