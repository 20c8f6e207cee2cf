#pragma once
// Socket helpers shared by the direct exit's network code.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "direct_exit/settings.hpp"

namespace pelko::direct_exit::detail {

using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

// True for the error of a connect whose target accepted and then reset the
// connection before the outcome was read: only an established connection
// can be reset (a refusal during the handshake reads ECONNREFUSED). Such a
// connect was made; the reset is the connection's own failure, seen when it
// is used, and never a failed dial for the back-off.
bool is_reset_after_connect(int err) noexcept;

boost::asio::ip::address_v4 to_address(const Ipv4& ip);
Ipv4 to_ipv4(const boost::asio::ip::address_v4& a);

// Connects under a deadline; false when the deadline passed first (the
// connect is then abandoned). Throws Error for a failed connect.
boost::asio::awaitable<bool> connect_within(tcp::socket& socket, tcp::endpoint target,
                                            std::optional<std::chrono::milliseconds> deadline);

}  // namespace pelko::direct_exit::detail
