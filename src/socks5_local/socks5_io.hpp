#pragma once
// Socket helpers of the SOCKS5 server: exact reads, write-all, error texts,
// close-on-exec UDP sockets and deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace pelko::socks5_local::detail {

// OS errors as "<strerror> (os error N)", other categories by their message.
Error to_error(const boost::system::error_code& ec);
// The text of a caught failure: an Error's own text, a system error's as
// to_error gives it, what() for anything else.
std::string failure_text(const std::exception& e);

// Reads exactly `size` bytes and nothing more; "early eof" (UnexpectedEof)
// when the stream ends first. Throws Error.
boost::asio::awaitable<void> read_exact(boost::asio::ip::tcp::socket& socket, void* data, std::size_t size);
// Writes all bytes; a write that takes nothing fails with the write-zero kind. Throws Error.
boost::asio::awaitable<void> write_all(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size);

// A close-on-exec UDP socket of the family of `bind_to`, bound there. Throws Error.
boost::asio::ip::udp::socket open_bound_udp_socket(const boost::asio::any_io_executor& exec,
                                                   const boost::asio::ip::udp::endpoint& bind_to);

// A refusal or failure reply (unbound address) whose outcome does not
// matter: the connection ends after it either way.
boost::asio::awaitable<void> reply_ignoring_outcome(boost::asio::ip::tcp::socket& client, std::uint8_t rep);

// Runs `op` until it completes (true; its exception is rethrown) or the
// deadline passes first (false; the operation is cancelled and awaited).
boost::asio::awaitable<bool> run_with_deadline(boost::asio::awaitable<void> op,
                                               std::chrono::steady_clock::duration deadline);

}  // namespace pelko::socks5_local::detail
