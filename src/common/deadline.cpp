#include "common/deadline.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pelko {

namespace asio = boost::asio;

asio::awaitable<bool> run_with_deadline(asio::awaitable<void> op, std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, op_failure, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_failure) std::rethrow_exception(op_failure);
    co_return true;
  }
  // The timer ends first with an error only when the wait was cancelled.
  if (timer_ec) throw boost::system::system_error(timer_ec);
  co_return false;
}

}  // namespace pelko
