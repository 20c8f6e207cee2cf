#pragma once
// Blocking work run on another executor (a file thread, a pool) while the
// coroutine that asked for it waits without holding its event loop.

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelko {

namespace offload_detail {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F* work) {
  co_return (*work)();
}

}  // namespace offload_detail

// Runs `work()` on `executor` and resumes the caller on its own executor
// with the result (exceptions travel too). `work` stays in this frame, which
// waits for it; only a pointer crosses threads. The work cannot be
// cancelled: a caller that is cancelled meanwhile still waits for it and
// meets the cancellation at its next wait (handing the cancellation over
// could let the caller's frame go while the work still uses it).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::any_io_executor executor, F work) {
  co_return co_await boost::asio::co_spawn(
      executor, offload_detail::call(&work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace pelko
