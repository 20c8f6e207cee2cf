#include "common/runtime.hpp"

#include <atomic>
#include <exception>

#include "common/log.hpp"

namespace pelko {

Runtime::Runtime(std::size_t workers) : blocking_(4) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        contexts_.back()->get_executor()));
  }
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([ctx = contexts_[i].get()] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A failure that escapes a task ends that task only.
          LOG_ERROR(log::target::app, "Task failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::next_context() noexcept {
  static std::atomic<std::size_t> counter{0};
  return *contexts_[counter.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& g : guards_) g->reset();
  for (auto& c : contexts_) c->stop();
  main_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& runtime() {
  // Deliberately leaked: the process ends with _exit while threads may run.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace pelko
