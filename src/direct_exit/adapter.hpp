#pragma once
// The machine's physical network adapter (the one DIRECT traffic leaves
// through, past VPN and TUN adapters) and pinning sockets to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "direct_exit/settings.hpp"
#include "platform/netlink.hpp"

namespace pelko::direct_exit {

struct PhysicalAdapter {
  std::string name;  // interface name
  Ipv4 ipv4{};
  std::uint32_t if_index = 0;
  bool operator==(const PhysicalAdapter&) const = default;
};

// The chosen adapter, cached process-wide for 5 seconds (no adapter is cached
// too). With the adapter setting, that interface and its first IPv4 address.
// A snapshot read in its last second is taken again on a thread of its own,
// so under steady use callers only copy it; a caller scans the interfaces
// itself (without a lock others wait on) only at first use or after 5 s unused.
// While the interfaces cannot be listed for want of this process's own
// descriptors or memory, the last snapshot stands, however old.
std::optional<PhysicalAdapter> physical_adapter_snapshot();

// Takes the first snapshot on a thread of its own, so that the first
// connection does not scan (called once at worker start). The error says why
// that thread could not be started.
Result<void> warm_physical_adapter_snapshot();

// The choice over one interface list: loopback, tunnel, down and
// virtual-named interfaces are skipped, so are 127/8, 169.254/16, 0.0.0.0 and
// fake addresses; interfaces with a default gateway come first, and within
// each group the last private address wins over the first other one.
std::optional<PhysicalAdapter> select_physical_adapter(const std::vector<platform::NetInterface>& interfaces);

// True for names of VPN, TUN and other virtual adapters.
bool is_virtual_adapter_name(std::string_view name);

// Pins a socket to the interface; index 0 fails with "Missing physical
// interface" (AddrNotAvailable). The label ("TCP"/"UDP") names the socket in
// the debug line.
Result<void> pin_socket_to_interface(int fd, std::uint32_t if_index, std::string_view label);

// Number of interface enumerations so far (tests).
std::uint64_t adapter_enumerations();

}  // namespace pelko::direct_exit
