#include "socks5_local/socks5_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace pelko::socks5_local::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Error to_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return Error::os(ec.value());
  }
  if (ec == asio::error::eof) return Error(ErrorKind::UnexpectedEof, "early eof");
  return Error(ErrorKind::Other, ec.message());
}

std::string failure_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->text();
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) return to_error(system->code()).text();
  return e.what();
}

asio::awaitable<void> read_exact(asio::ip::tcp::socket& socket, void* data, std::size_t size) {
  if (size == 0) co_return;
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) throw Error(ErrorKind::UnexpectedEof, "early eof");
  if (ec) throw to_error(ec);
}

asio::awaitable<void> write_all(asio::ip::tcp::socket& socket, const void* data, std::size_t size) {
  boost::system::error_code ec;
  std::size_t n =
      co_await asio::async_write(socket, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw to_error(ec);
  if (n != size) throw Error(ErrorKind::WriteZero, "failed to write whole buffer");
}

udp::socket open_bound_udp_socket(const asio::any_io_executor& exec, const udp::endpoint& bind_to) {
  const bool v6 = bind_to.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error::os(errno);
  udp::socket socket(exec);
  boost::system::error_code ec;
  socket.assign(v6 ? udp::v6() : udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw to_error(ec);
  }
  socket.bind(bind_to, ec);
  if (ec) throw to_error(ec);
  return socket;
}

asio::awaitable<bool> run_with_deadline(asio::awaitable<void> op, std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  co_return false;
}

}  // namespace pelko::socks5_local::detail
