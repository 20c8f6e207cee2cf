#pragma once
// Running the program's coroutines from a test: to completion on the test
// thread, or on an io_context with a thread of its own.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace pelko::testing {

// The test thread's io_context, kept for the whole process: sockets and
// streams made by one run_co call stay usable in the next.
inline boost::asio::io_context& test_context() {
  static boost::asio::io_context ctx(1);
  return ctx;
}

// Runs a coroutine on test_context() until it completes and returns its
// result; its exception is rethrown. Work it started and left behind waits
// for the next call. Throws after `limit`.
template <typename T>
T run_co(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  using namespace std::chrono_literals;
  boost::asio::io_context& ctx = test_context();
  ctx.restart();
  auto fut = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    ctx.restart();
    ctx.run_one_for(100ms);
  }
  if (fut.wait_for(0s) != std::future_status::ready) {
    ctx.stop();
    throw std::runtime_error("coroutine did not finish in time");
  }
  return fut.get();
}

// Runs a coroutine on an io_context of its own until the coroutine and all
// it started have ended (or `limit` has passed), and returns its result; its
// exception is rethrown. Throws when it did not finish in time.
template <typename T>
T run_co_to_end(boost::asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.run_for(limit);
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return fut.get();
}

// An io_context run by one thread for the life of the object.
class Loop {
 public:
  Loop() : guard_(boost::asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  boost::asio::io_context& ctx() { return ctx_; }
  // Ends the thread; what is still pending is never run. Owners stop the
  // loop before they destroy the objects its handlers use.
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace pelko::testing
