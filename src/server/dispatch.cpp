#include "server/dispatch.h"

#include <algorithm>

namespace corvel {

void DatagramQueues::add(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                         const std::optional<ArrivalInfo>& arrival) {
  switch (classify_datagram(datagram)) {
    case DatagramClass::Handshake:
      if (handshake.size() >= kMaxHandshakeQueue) break;
      handshake.push_back(HandshakeEntry{{datagram.begin(), datagram.end()}, source, arrival});
      break;
    case DatagramClass::DeviceName: {
      if (device_names.size() >= kMaxDeviceNameQueue) break;
      DeviceNameEntry e;
      e.ip = source.ip_text();
      std::copy_n(datagram.begin(), kDeviceNameSize, e.bytes.begin());
      device_names.push_back(std::move(e));
      break;
    }
    case DatagramClass::Input: {
      if (input.size() >= kMaxInputQueue) input.erase(input.begin());
      InputEntry e;
      e.source = source;
      e.length = static_cast<std::uint8_t>(datagram.size());
      std::copy(datagram.begin(), datagram.end(), e.bytes.begin());
      e.arrival = arrival;
      input.push_back(e);
      break;
    }
    case DatagramClass::Dropped:
      break;
  }
}

std::expected<Secret<32>, std::uint32_t> draw_vyr_secret() {
  Secret<32> secret;
  if (auto r = random_bytes(secret.span()); !r) return std::unexpected(r.error());
  return secret;
}

bool token_accepted(std::uint32_t token, const std::string& ip, const ServerSettings& settings) {
  if (token == settings.token) return true;
  if (token != 0) return false;
  if (ip.starts_with("127.")) return true;
  return in_tether_subnet(ip, settings.tether_subnets);
}

}  // namespace corvel
