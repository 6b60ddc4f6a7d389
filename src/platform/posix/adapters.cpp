/*
 * Lists the machine's network interfaces from getifaddrs, which reports one entry per address
 * rather than one per interface. enumerate_raw_adapters folds entries with the same name into one
 * adapter and adds each IPv4 address to it, while kernel_driver finds the driver name used for the
 * description. An interface without an IPv4 address is still listed, with no unicast entries.
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "util/utf.h"

namespace corvel {

namespace {

// The last path component of /sys/class/net/<if>/device/driver, a link to
// the interface's kernel driver; empty for interfaces without a device.
std::string kernel_driver(const std::string& if_name) {
  // A slash or a dot name would make the path below lead somewhere other than one interface's
  // folder.
  if (if_name.empty() || if_name.find('/') != std::string::npos || if_name == "." || if_name == "..") return {};
  const std::string link = "/sys/class/net/" + if_name + "/device/driver";
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from n. A target ending in /drivers/e1000e
  // yields e1000e.
  std::string path(target, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<RawAdapter> enumerate_raw_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<RawAdapter> adapters;
  // Runs parallel to adapters, so the k found here is also the adapter's index, even right after a
  // push.
  std::vector<std::string> names;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    const std::string name(it->ifa_name);
    std::size_t k = 0;
    while (k < names.size() && names[k] != name) ++k;
    if (k == names.size()) {
      RawAdapter adapter;
      adapter.driver = kernel_driver(name);
      adapter.description = utf8_to_utf16(describe_linux_interface(name, adapter.driver));
      adapter.friendly_name = utf8_to_utf16(name);
      adapter.if_index = ::if_nametoindex(it->ifa_name);
      adapters.push_back(std::move(adapter));
      names.push_back(name);
    }
    // Only the IPv4 entries, as the Windows enumeration asks for AF_INET;
    // the others are link-layer and IPv6 entries of the same interface.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    RawUnicastAddress address;
    address.has_address = true;
    address.is_ipv4 = true;
    std::memcpy(address.ip.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> mask{};
      std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr, 4);
      address.on_link_prefix_length = netmask_prefix_length(mask);
    }
    adapters[k].unicast.push_back(address);
  }
  ::freeifaddrs(list);
  return adapters;
}

}  // namespace corvel
