// The system's list of network adapters with their IPv4 unicast addresses,
// as the system reports it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct RawUnicastAddress {
  bool has_address = false;  // the entry carries a socket address
  bool is_ipv4 = false;      // ... of family AF_INET
  std::array<std::uint8_t, 4> ip{};  // network order (IPv4 only)
  std::uint8_t on_link_prefix_length = 0;
};

struct RawAdapter {
  // The adapter's names in UTF-16; none for a null pointer.
  std::optional<std::u16string> description;
  std::optional<std::u16string> friendly_name;
  std::uint32_t if_index = 0;
  std::vector<RawUnicastAddress> unicast;  // in the system's order
  // The adapter's driver as the system names it (Linux: the kernel driver);
  // empty when the system does not say.
  std::string driver;
};

// The adapters in the system's order; empty on any failure.
// Windows: GetAdaptersAddresses for AF_INET, skipping anycast, multicast and
// DNS-server entries. Linux: getifaddrs, one record per interface in the
// order of first appearance; the friendly name is the interface name and the
// description is describe_linux_interface of its name and kernel driver,
// which is also the driver.
std::vector<RawAdapter> enumerate_raw_adapters();

// The description a Linux interface gets: "usb0 (rndis_host)" from the
// interface name and its driver, "lo" without a driver.
std::string describe_linux_interface(std::string_view if_name, std::string_view driver);

// The number of leading one bits of a netmask in network order.
std::uint8_t netmask_prefix_length(std::array<std::uint8_t, 4> mask);

}  // namespace corvel
