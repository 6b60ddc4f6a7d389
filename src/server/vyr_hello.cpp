#include "server/vyr_hello.h"

#include "platform/random.h"

namespace corvel {

std::expected<Secret<32>, std::uint32_t> draw_vyr_secret() {
  Secret<32> secret;
  if (auto r = random_bytes(secret.span()); !r) return std::unexpected(r.error());
  return secret;
}

AnsweredHello answer_hello(std::span<const std::uint8_t, 32> psk, std::span<const std::uint8_t> hello,
                           const SocketAddress& source, const std::optional<ArrivalInfo>& arrival,
                           const SecretSource& draw_secret) {
  AnsweredHello out;
  out.source = source;
  out.arrival = arrival;
  auto secret = draw_secret();
  if (!secret) {
    out.rng_failure = secret.error();
    return out;
  }
  out.peer = make_vyr_peer(psk);
  auto reply = handle_hello(out.peer, hello, std::move(*secret));
  if (reply) {
    out.reply = *reply;
  } else {
    out.refused = reply.error();
  }
  return out;
}

}  // namespace corvel
