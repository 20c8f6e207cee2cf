#pragma once
// DIRECT traffic: names resolved by this program and sockets pinned to the
// machine's physical adapter. Failures are thrown as pelko::Error.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "direct_exit/adapter.hpp"

namespace pelko::direct_exit {

using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

// A connected, pinned TCP stream to host:port on the physical adapter (loopback
// targets are dialled plainly), TCP_NODELAY set. Checks and updates the
// per-host dial back-off; 10 s in all, 5 s per address. The socket lives on
// the caller's executor. Failures throw pelko::Error; a caller that cancels
// the wait gets boost::system::system_error(operation_aborted) and nothing is
// recorded in the back-off. Nor is a failure for want of this process's own
// descriptors or memory (is_local_resource_error): an attempt that met one
// makes it the dial's error, whatever later addresses answered.
boost::asio::awaitable<tcp::socket> connect_direct_tcp(std::string host, std::uint16_t port);

// The socket addresses for DIRECT traffic to host:port, never empty: an IP
// literal as it is (fake-IP literals refused), a name from the answer cache,
// the UDP resolvers, DNS over HTTPS or the system resolver, IPv4 only. It
// has no deadline of its own; callers bound it. The system resolver's failure
// for want of this process's own descriptors or memory (which the C library
// reports as an unknown name) is that OS error; with the system resolver
// turned off and no answer, such a failure of an earlier step is the error.
boost::asio::awaitable<std::vector<tcp::endpoint>> resolve_direct(std::string host, std::uint16_t port);

// The address to bind a DIRECT UDP egress socket to: the physical adapter's
// IPv4 address with port 0, or 0.0.0.0:0 when there is no adapter.
udp::endpoint physical_udp_bind_addr();

// Pins a UDP socket to the physical adapter; "Missing physical interface"
// (AddrNotAvailable) when there is none, else the OS error of the pinning.
Result<void> pin_udp_socket_to_physical(udp::socket& socket);

}  // namespace pelko::direct_exit
