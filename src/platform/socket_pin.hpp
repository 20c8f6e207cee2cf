#pragma once
// Pinning a socket to one network interface, so that its traffic leaves
// through that interface whatever the routing table says.

#include <cstdint>

#include "common/error.hpp"

namespace pelko::platform {

// Binds the socket to the interface with this index (SO_BINDTOIFINDEX, or
// SO_BINDTODEVICE with the interface's name on kernels without it). Steers
// TCP and UDP alike; allowed without privileges on a socket that is not yet
// bound to a device. Returns the OS error unchanged.
Result<void> bind_socket_to_interface(int fd, std::uint32_t if_index);

}  // namespace pelko::platform
