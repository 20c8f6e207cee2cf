#pragma once
// Socket helpers of the SOCKS5 server: exact reads and write-all.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace pelko::socks5_local::detail {

// Reads until `pending` holds at least `size` bytes, taking whatever has
// arrived (it may hold more afterwards); "early eof" (UnexpectedEof) when the
// stream ends first. Throws Error.
boost::asio::awaitable<void> read_at_least(boost::asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& pending,
                                           std::size_t size);
// Writes all bytes; a write that takes nothing fails with the write-zero kind. Throws Error.
boost::asio::awaitable<void> write_all(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size);

// A refusal or failure reply (unbound address) whose outcome does not
// matter: the connection ends after it either way.
boost::asio::awaitable<void> reply_ignoring_outcome(boost::asio::ip::tcp::socket& client, std::uint8_t rep);

}  // namespace pelko::socks5_local::detail
