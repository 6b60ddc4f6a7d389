#include "server/dispatch.h"

#include <algorithm>

namespace corvel {

void DatagramQueues::add(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                         const std::optional<ArrivalInfo>& arrival) {
  switch (classify_datagram(datagram)) {
    case DatagramClass::Handshake: {
      // Only HELLO and CONFIRM are worth keeping; the rest is ignored anyway.
      std::size_t* count = datagram[0] == kVyrHelloType     ? &hellos_
                           : datagram[0] == kVyrConfirmType ? &confirms_
                                                            : nullptr;
      const std::size_t bound = count == &hellos_ ? kMaxHelloQueue : kMaxConfirmQueue;
      if (count == nullptr || *count >= bound) break;
      ++*count;
      handshake.push_back(HandshakeEntry{{datagram.begin(), datagram.end()}, source, arrival});
      break;
    }
    case DatagramClass::DeviceName: {
      if (device_names.size() >= kMaxDeviceNameQueue) break;
      DeviceNameEntry e;
      e.ip = source.ip_text();
      std::copy_n(datagram.begin(), kDeviceNameSize, e.bytes.begin());
      device_names.push_back(std::move(e));
      break;
    }
    case DatagramClass::Input:
      add_input(datagram, source, arrival);
      break;
    case DatagramClass::Dropped:
      break;
  }
}

void DatagramQueues::add_input(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                               const std::optional<ArrivalInfo>& arrival) {
  auto count_of = [this](const SocketAddress& a) {
    return std::ranges::find_if(input_sources_, [&](const SourceCount& c) { return c.source.same_ip(a); });
  };
  if (input.size() >= kMaxInputQueue) {
    auto heaviest = std::ranges::max_element(input_sources_, {}, &SourceCount::count);  // the first of equals
    const auto mine = count_of(source);
    if (mine != input_sources_.end() && mine->count >= heaviest->count) heaviest = mine;
    const SocketAddress victim = heaviest->source;
    input.erase(std::ranges::find_if(input, [&](const InputEntry& e) { return e.source.same_ip(victim); }));
    if (--heaviest->count == 0) input_sources_.erase(heaviest);
  }
  if (auto mine = count_of(source); mine != input_sources_.end()) {
    ++mine->count;
  } else {
    input_sources_.push_back(SourceCount{source, 1});
  }
  InputEntry e;
  e.source = source;
  e.length = static_cast<std::uint8_t>(datagram.size());
  std::copy(datagram.begin(), datagram.end(), e.bytes.begin());
  e.arrival = arrival;
  input.push_back(e);
}

bool token_accepted(std::uint32_t token, const std::string& ip, const ServerSettings& settings) {
  if (token == settings.token) return true;
  if (token != 0) return false;
  if (ip.starts_with("127.")) return true;
  return in_tether_subnet(ip, settings.tether_subnets);
}

}  // namespace corvel
