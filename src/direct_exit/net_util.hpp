#pragma once
// Socket helpers shared by the direct exit's network code.

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/error.hpp"
#include "direct_exit/settings.hpp"

namespace pelko::direct_exit::detail {

using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;

// An error of the system category as an OS error ("... (os error N)"), any
// other as an error of kind Other carrying its message.
Error to_error(const boost::system::error_code& ec);

// Close-on-exec, non-blocking sockets on the executor. Throw Error.
tcp::socket open_tcp_socket(const boost::asio::any_io_executor& exec, bool ipv6 = false);
udp::socket open_udp_socket(const boost::asio::any_io_executor& exec);

boost::asio::ip::address_v4 to_address(const Ipv4& ip);
Ipv4 to_ipv4(const boost::asio::ip::address_v4& a);

// Connects under a deadline; false when the deadline passed first (the
// connect is then abandoned). Throws Error for a failed connect.
boost::asio::awaitable<bool> connect_within(tcp::socket& socket, tcp::endpoint target,
                                            std::optional<std::chrono::milliseconds> deadline);

// Runs `op` under a deadline: its result, or nullopt when the deadline came
// first (the operation is then cancelled and awaited). A failure of `op`
// ends the wait at once and is rethrown. (The `||` operator alone waits for
// the first success, so a failing operation would be held to the deadline.)
template <typename T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration deadline,
                                                boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<T> result;
  std::exception_ptr failure;
  auto guarded = [](boost::asio::awaitable<T> op, std::optional<T>& result,
                    std::exception_ptr& failure) -> boost::asio::awaitable<void> {
    try {
      result.emplace(co_await std::move(op));
    } catch (...) {
      failure = std::current_exception();
    }
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(deadline);
  boost::system::error_code timer_ec;
  auto first = co_await (guarded(std::move(op), result, failure) ||
                         timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, timer_ec)));
  if (first.index() == 1) {
    if (timer_ec) throw boost::system::system_error(timer_ec);  // the caller itself was cancelled
    co_return std::nullopt;
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace pelko::direct_exit::detail
