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
  if (spawn && !spawn_thread()) {
    std::lock_guard lock(mutex_);
    --threads_;
    // The work waits for the next hand-over to start a thread; a running
    // thread, if any, takes it meanwhile.
  }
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

bool OnDemandPool::spawn_thread() {
  try {
    std::thread([this] { thread_main(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    LOG_ERROR(log::target::app, "No thread for blocking work ({}): {}", thread_name_, e.what());
    return false;
  }
}

void OnDemandPool::thread_main() {
  name_this_thread(thread_name_);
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
    // Work handed over after the wait ended is taken by another turn.
    if (waiting_ == 0 || context_.stopped()) {
      --threads_;
      return;
    }
  }
}

}  // namespace pelko
