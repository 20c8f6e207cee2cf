#pragma once
// The process's asynchronous runtime: one io_context per logical processor,
// each run by its own thread, plus a pool for blocking work. The main thread
// runs its own context (the asynchronous main and the bodies it awaits).
// A connection and all its sockets live on one context.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace pelko {

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 0);  // 0: one per logical processor
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context of the thread that runs the asynchronous main.
  boost::asio::io_context& main_context() noexcept { return main_; }
  // Worker contexts, handed out round-robin.
  boost::asio::io_context& next_context() noexcept;
  std::size_t worker_count() const noexcept { return contexts_.size(); }
  boost::asio::io_context& worker(std::size_t i) noexcept { return *contexts_[i]; }
  // Pool for blocking work (system name lookups, slow file access).
  boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }

  // Stops every context and joins the threads; pending tasks are dropped.
  void shutdown();

 private:
  boost::asio::io_context main_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> guards_;
  boost::asio::thread_pool blocking_;
  bool stopped_ = false;
};

// The process-wide runtime, created on first use.
Runtime& runtime();

}  // namespace pelko
