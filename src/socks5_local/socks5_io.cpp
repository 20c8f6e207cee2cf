/*
 * Coroutine socket helpers that turn end of stream and short writes into thrown Error values, so
 * the SOCKS5 steps built on them see either the bytes they need or an exception.
 */
#include "socks5_local/socks5_io.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/io_error.hpp"
#include "relay/connection.hpp"

namespace pelko::socks5_local::detail {

namespace asio = boost::asio;

asio::awaitable<void> read_at_least(asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& pending,
                                    std::size_t size) {
  while (pending.size() < size) {
    auto [ec, n] = co_await relay::read_request_bytes(socket, pending);
    if (ec) throw_error_code(ec);
    // A read of zero bytes with no error code means the client closed the stream before `size`
    // bytes arrived, so it is reported as eof.
    if (n == 0) throw_error_code(asio::error::eof);
  }
}

asio::awaitable<void> write_all(asio::ip::tcp::socket& socket, const void* data, std::size_t size) {
  boost::system::error_code ec;
  std::size_t n =
      co_await asio::async_write(socket, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_error_code(ec);
  if (n != size) throw Error(ErrorKind::WriteZero, "failed to write whole buffer");
}

}  // namespace pelko::socks5_local::detail
