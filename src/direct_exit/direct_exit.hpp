#pragma once
// DIRECT traffic: names resolved by this program and sockets pinned to the
// machine's physical adapter. Failures are thrown as pelko::Error.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace pelko::direct_exit {

using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

// A connected, pinned TCP stream to host:port on the physical adapter (loopback
// targets are dialled plainly). Checks and updates the per-host dial back-off.
// The socket lives on the caller's executor.
boost::asio::awaitable<tcp::socket> connect_direct_tcp(std::string host, std::uint16_t port);

// IPv4 socket addresses for DIRECT traffic to host:port.
boost::asio::awaitable<std::vector<tcp::endpoint>> resolve_direct(std::string host, std::uint16_t port);

}  // namespace pelko::direct_exit
