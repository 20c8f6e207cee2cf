#include "common/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pelko {

int open_cloexec_socket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) throw Error::os(errno);
  return fd;
}

void close_descriptor(int fd) noexcept { ::close(fd); }

void set_reset_on_close(int fd) noexcept {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

boost::asio::ip::udp::socket open_bound_udp_socket(const boost::asio::any_io_executor& exec,
                                                   const boost::asio::ip::udp::endpoint& bind_to) {
  auto socket = open_socket<boost::asio::ip::udp::socket>(exec, bind_to.protocol());
  boost::system::error_code ec;
  socket.bind(bind_to, ec);
  if (ec) throw error_from_code(ec);
  return socket;
}

}  // namespace pelko
