#pragma once
// Deadlines for coroutine operations.
//
// Asio's `op || timer` waits for the first branch that *succeeds*, so an
// operation that fails fast would still wait out the timer. These helpers
// end the wait with whichever branch finishes first, and rethrow the
// operation's failure at once.

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace pelko {

// Runs `op` until it completes (true; its exception is rethrown) or the
// deadline passes first (false; the operation is then cancelled and awaited).
// When the caller itself is cancelled, the wait ends with operation_aborted
// (boost::system::system_error).
boost::asio::awaitable<bool> run_with_deadline(boost::asio::awaitable<void> op,
                                               std::chrono::steady_clock::duration deadline);

namespace deadline_detail {

// Stores the result of `op` where the caller's frame keeps it.
template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

}  // namespace deadline_detail

// The same for an operation with a result: the result, or nullopt when the
// deadline came first.
template <typename T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> run_with_deadline(boost::asio::awaitable<T> op,
                                                           std::chrono::steady_clock::duration deadline) {
  std::optional<T> result;
  auto stored = deadline_detail::store_result(std::move(op), &result);
  if (!co_await run_with_deadline(std::move(stored), deadline)) co_return std::nullopt;
  co_return result;
}

}  // namespace pelko
