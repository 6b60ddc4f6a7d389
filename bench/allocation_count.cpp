#include "allocation_count.h"

#include "counting_allocator.h"
#include "phone_frame.h"

#include <array>
#include <memory>
#include <vector>

#include "crypto/secure_memory.h"
#include "server/dispatch.h"
#include "server/dry_run_pad.h"
#include "server/pairing_key.h"
#include "server/server_state.h"

namespace corvel::bench {

namespace {

constexpr int kWarmUp = 200;
constexpr int kMeasured = 20'000;

}  // namespace

std::expected<double, std::string> allocations_per_accepted_frame(Traffic traffic, std::uint32_t token) {
  InputServer server{std::make_unique<DryRunPad>()};
  server.settings.token = token;
  {
    std::array<std::uint8_t, 32> psk = derive_psk(key_text_of(token));
    server.psk = Secret<32>(std::span<const std::uint8_t, 32>(psk));
  }
  // A phone on a Wi-Fi network, answered from the address it sent to.
  const SocketAddress source = SocketAddress::v4({192, 168, 1, 50}, 40'000);
  const ArrivalInfo arrival{{192, 168, 1, 2}, 3};
  std::vector<std::uint8_t> server_hello;
  const ReplySender send = [&](std::span<const std::uint8_t> payload, const SocketAddress&,
                               const std::optional<ArrivalInfo>&) {
    if (payload.size() == 65 && server_hello.empty()) server_hello.assign(payload.begin(), payload.end());
  };
  DatagramQueues queues;
  Instant now = Clock::now();
  const auto cycle = [&](std::span<const std::uint8_t> datagram) {
    now += std::chrono::milliseconds(1);
    queues.clear();
    queues.add(datagram, source, arrival);
    std::lock_guard lock(server.mutex);
    dispatch_queues(server, queues, send, draw_vyr_secret, now, 1, false, nullptr);
  };

  std::vector<test::Bytes> packets;
  if (traffic == Traffic::Vyr) {
    std::array<std::uint8_t, 32> psk = derive_psk(key_text_of(token));
    test::Key32 key{};
    std::copy(psk.begin(), psk.end(), key.begin());
    test::VyrPhone phone(0x31, key);
    cycle(phone.hello());
    if (!phone.accept_server_hello(server_hello)) return std::unexpected(std::string("the vyr handshake failed"));
    cycle(phone.confirm());
    for (int k = 1; k <= kWarmUp + kMeasured; ++k) {
      packets.push_back(phone.data(static_cast<std::uint64_t>(k), phone_frame(static_cast<std::uint64_t>(k), token)));
    }
  }
  const std::uint64_t ok_before = server.counters.ok;
  for (int k = 1; k <= kWarmUp + kMeasured; ++k) {
    const auto clear = phone_frame(static_cast<std::uint64_t>(k), token);
    const test::Bytes* vyr = traffic == Traffic::Vyr ? &packets[static_cast<std::size_t>(k - 1)] : nullptr;
    const std::span<const std::uint8_t> bytes = vyr != nullptr ? std::span<const std::uint8_t>(*vyr)
                                                                : std::span<const std::uint8_t>(clear);
    if (k == kWarmUp + 1) reset_counted_allocations();
    count_allocations_on_this_thread(k > kWarmUp);
    cycle(bytes);
    count_allocations_on_this_thread(false);
  }
  const std::uint64_t counted = counted_allocations();
  const std::uint64_t accepted = server.counters.ok - ok_before;
  if (accepted != static_cast<std::uint64_t>(kWarmUp + kMeasured)) {
    return std::unexpected(std::to_string(accepted) + " of " + std::to_string(kWarmUp + kMeasured) +
                           " frames were accepted");
  }
  return static_cast<double>(counted) / kMeasured;
}

}  // namespace corvel::bench
