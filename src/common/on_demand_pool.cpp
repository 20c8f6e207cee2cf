#include "common/on_demand_pool.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/thread_start.hpp"

namespace pelko {

OnDemandPool::OnDemandPool(std::size_t max_threads, std::chrono::milliseconds idle_spell, std::string thread_name)
    : guard_(context_.get_executor()),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_spell_(idle_spell),
      thread_name_(std::move(thread_name)) {}

OnDemandPool::~OnDemandPool() {
  guard_.reset();
  context_.stop();
  // Threads notice the stop within their current wait; wait for them so that
  // none touches this object afterwards.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (threads_ == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::size_t OnDemandPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void OnDemandPool::handed_over() {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    ++waiting_;
    // Every thread that does not run a piece of work takes one waiting piece.
    if (threads_ - running_ < waiting_ && threads_ < max_threads_) {
      ++threads_;
      spawn = true;
    }
  }
  if (!spawn) return;
  if (auto started = spawn_thread(); !started) {
    LOG_ERROR(log::target::app, "No thread for blocking work ({}): {}", thread_name_, started.error().text());
    std::lock_guard lock(mutex_);
    --threads_;
    // The work waits for the next hand-over to start a thread; a running
    // thread, if any, takes it meanwhile.
  }
}

Result<OnDemandPool::Reservation> OnDemandPool::reserve() {
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    ++reserved_;
    if (threads_ < reserved_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) {
    if (auto started = spawn_thread(); !started) {
      std::lock_guard lock(mutex_);
      --threads_;
      --reserved_;
      return started.error();
    }
  }
  return Reservation(this);
}

void OnDemandPool::unreserve() noexcept {
  std::lock_guard lock(mutex_);
  --reserved_;
}

void OnDemandPool::started() {
  std::lock_guard lock(mutex_);
  --waiting_;
  ++running_;
}

void OnDemandPool::finished() {
  std::lock_guard lock(mutex_);
  --running_;
}

Result<void> OnDemandPool::spawn_thread() {
  auto thread = start_named_thread(thread_name_, [this] { thread_main(); });
  if (!thread) return thread.error();
  thread->detach();
  return {};
}

void OnDemandPool::thread_main() {
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = context_.run_one_for(idle_spell_);
    } catch (const std::exception& e) {
      LOG_ERROR(log::target::app, "Blocking work failed: {}", e.what());
      continue;
    }
    if (ran != 0) continue;
    std::lock_guard lock(mutex_);
    // Work handed over after the wait ended is taken by another turn; a
    // reserved thread stays.
    if ((waiting_ == 0 && threads_ > reserved_) || context_.stopped()) {
      --threads_;
      return;
    }
  }
}

}  // namespace pelko
