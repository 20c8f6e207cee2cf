#pragma once
// Internal helpers of the upstream connectors: error conversion and deadlines.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"

namespace pelko::upstream::detail {

namespace asio = boost::asio;


// An Asio error as the project's error: OS errors as "<strerror> (os error N)".
Error from_error_code(const boost::system::error_code& ec);
[[noreturn]] void throw_error_code(const boost::system::error_code& ec);

// The I/O error of a read that ended before the expected bytes arrived.
Error early_eof();

// Runs `op` with a deadline. Returns true when it completed, false when the
// deadline came first (the op is then cancelled and awaited). An exception of
// the op is rethrown.
inline asio::awaitable<bool> run_with_deadline(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return true;
  }
  co_return false;
}

// "[aa, bb, ...]" with two lower-case hex digits per byte.
std::string hex_list(const unsigned char* data, std::size_t size);

// A host text safe to write into an upstream request: no CR, LF, NUL, space
// or '/', not empty.
bool is_safe_target_host(std::string_view host) noexcept;

}  // namespace pelko::upstream::detail
