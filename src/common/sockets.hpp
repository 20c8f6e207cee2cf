#pragma once
// Sockets opened close-on-exec and non-blocking: a child process started by
// the program never inherits a connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "common/io_error.hpp"

namespace pelko {

// A close-on-exec, non-blocking socket descriptor; throws Error.
int open_cloexec_socket(int family, int type, int protocol);
// Closes a descriptor that no socket object took over.
void close_descriptor(int fd) noexcept;

// A socket object (tcp::socket, tcp::acceptor, udp::socket, ...) of the
// given protocol on the executor, opened close-on-exec. Throws Error.
template <typename Socket>
Socket open_socket(const boost::asio::any_io_executor& exec, const typename Socket::protocol_type& protocol) {
  const int fd = open_cloexec_socket(protocol.family(), protocol.type(), protocol.protocol());
  Socket socket(exec);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    close_descriptor(fd);
    throw error_from_code(ec);
  }
  return socket;
}

// Closes a connection with a reset (SO_LINGER 0): the peer reads a failure,
// never a clean end of the stream, and what was not sent yet is dropped.
template <typename Socket>
void reset_and_close(Socket& socket) noexcept {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Makes the close of a raw descriptor, which its owner does later, reset
// the connection (SO_LINGER 0), as reset_and_close does.
void set_reset_on_close(int fd) noexcept;

// A close-on-exec UDP socket of the family of `bind_to`, bound there. Throws Error.
boost::asio::ip::udp::socket open_bound_udp_socket(const boost::asio::any_io_executor& exec,
                                                   const boost::asio::ip::udp::endpoint& bind_to);

}  // namespace pelko
