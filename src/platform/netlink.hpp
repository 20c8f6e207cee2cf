#pragma once
// The machine's network interfaces as the kernel's routing netlink reports
// them for the calling thread's network namespace: links, their IPv4
// addresses, and whether a default route of the main table leaves through
// them with a gateway.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pelko::platform {

using Ipv4Octets = std::array<std::uint8_t, 4>;

struct NetInterface {
  std::string name;      // interface name ("eth0")
  std::string alias;     // IFLA_IFALIAS, empty when none is set
  std::string kind;      // IFLA_INFO_KIND ("veth", "tun", "wireguard"), empty for hardware
  std::uint32_t index = 0;
  std::uint16_t link_type = 0;  // ARPHRD_*
  bool loopback = false;        // IFF_LOOPBACK
  bool tunnel = false;          // a tunnel device (tun/tap, WireGuard, IP-in-IP, GRE, SIT, ...)
  bool running = false;         // administratively up and carrier present
  bool has_gateway = false;     // a main-table default route with a gateway leaves through it
  std::vector<Ipv4Octets> ipv4;  // in the kernel's order
};

// One dump of links, IPv4 addresses and IPv4 routes, in link-index order.
Result<std::vector<NetInterface>> list_interfaces();

// True for link kinds and link types that are tunnels rather than adapters.
bool is_tunnel_link(std::string_view kind, std::uint16_t link_type) noexcept;

}  // namespace pelko::platform
