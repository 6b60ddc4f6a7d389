/*
 * Copies the system's IPv4 adapter list into plain RawAdapter values. GetAdaptersAddresses fills
 * one buffer with linked records that point into that same buffer, so names and addresses are
 * copied out before it is freed. A failed query and an empty one both give an empty list.
 */
#include "platform/adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "util/growing_buffer.h"

namespace corvel {

namespace {

constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
static_assert(kFlags == 0x0E);
constexpr std::size_t kInitialBuffer = 16384;
constexpr int kMaxCalls = 3;

std::optional<std::u16string> copy_name(const wchar_t* name) {
  // A missing name stays nullopt, distinct from an empty one.
  if (name == nullptr) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(name));
}

}  // namespace

std::vector<RawAdapter> enumerate_raw_adapters() {
  const auto buffer = fill_growing_buffer(kInitialBuffer, kMaxCalls, [](std::vector<std::uint8_t>& buf) {
    ULONG size = static_cast<ULONG>(buf.size());
    const ULONG status = ::GetAdaptersAddresses(
        AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (status == ERROR_SUCCESS) return FillResult::done();
    // The call has stored the byte count it needs in size. Adapters can appear between two calls,
    // so even that size may prove too small.
    if (status == ERROR_BUFFER_OVERFLOW) return FillResult::grow(size);
    return FillResult::failed();
  });
  if (!buffer || buffer->empty()) return {};

  std::vector<RawAdapter> adapters;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer->data()); a != nullptr; a = a->Next) {
    RawAdapter adapter;
    adapter.description = copy_name(a->Description);
    adapter.friendly_name = copy_name(a->FriendlyName);
    adapter.if_index = a->IfIndex;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      RawUnicastAddress address;
      const sockaddr* sa = u->Address.lpSockaddr;
      address.has_address = sa != nullptr;
      address.is_ipv4 = sa != nullptr && sa->sa_family == AF_INET;
      if (address.is_ipv4) {
        std::memcpy(address.ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      }
      address.on_link_prefix_length = u->OnLinkPrefixLength;
      adapter.unicast.push_back(address);
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace corvel
