#pragma once
// A pool for blocking work whose threads exist only while there is work:
// work handed to it starts a thread when none is free (up to `max_threads`),
// and a thread that has found no work for `idle_spell` ends. An idle process
// thus keeps none of these threads (nor their stacks and allocator arenas).
//
// Work must be self-contained: plain functions, or coroutines that do not
// wait on timers or sockets of this pool (a thread ends when no handed-over
// work is waiting, whatever the pool's own I/O objects still wait for).

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

#include "common/error.hpp"

namespace pelko {

class OnDemandPool {
 public:
  OnDemandPool(std::size_t max_threads, std::chrono::milliseconds idle_spell, std::string thread_name);
  OnDemandPool(const OnDemandPool&) = delete;
  OnDemandPool& operator=(const OnDemandPool&) = delete;
  // Not to be destroyed while work is under way; the process-wide pools are
  // never destroyed.
  ~OnDemandPool();

  class executor_type {
   public:
    explicit executor_type(OnDemandPool* pool) noexcept : pool_(pool) {}

    template <typename F>
    void execute(F&& f) const {
      pool_->handed_over();
      boost::asio::require(pool_->context_.get_executor(), boost::asio::execution::blocking.never)
          .execute([pool = pool_, f = std::forward<F>(f)]() mutable {
            Running running(pool);
            std::move(f)();
          });
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
      return pool_->context_;
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

   private:
    OnDemandPool* pool_;
  };

  executor_type get_executor() noexcept { return executor_type(this); }

  // Keeps one thread of the pool alive, starting it now when none is, until
  // the reservation ends; the thread then ends as usual, after an idle spell
  // without work. For a start that must know now that the work it hands over
  // will be taken: work handed over while no thread runs and none can be
  // started would wait for the next hand-over to start one.
  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(OnDemandPool* pool) noexcept : pool_(pool) {}
    Reservation(Reservation&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        end();
        pool_ = std::exchange(other.pool_, nullptr);
      }
      return *this;
    }
    ~Reservation() { end(); }
    // Ends the reservation now.
    void end() noexcept {
      if (pool_ != nullptr) std::exchange(pool_, nullptr)->unreserve();
    }

   private:
    OnDemandPool* pool_ = nullptr;
  };
  // The reservation, or why no thread could be started ("cannot start the
  // <name> thread: <reason>").
  Result<Reservation> reserve();

  // Threads alive right now (for tests and figures).
  std::size_t threads() const;

 private:
  // Counts a piece of work from its start to its end.
  class Running {
   public:
    explicit Running(OnDemandPool* pool) : pool_(pool) { pool_->started(); }
    ~Running() { pool_->finished(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    OnDemandPool* pool_;
  };

  void handed_over();
  void started();
  void finished();
  void thread_main();
  Result<void> spawn_thread();
  void unreserve() noexcept;

  boost::asio::io_context context_{1};
  // Keeps run_one_for() waiting while the queue is empty.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_spell_;
  const std::string thread_name_;
  mutable std::mutex mutex_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;  // handed over, not started yet
  std::size_t running_ = 0;  // started, not finished
  std::size_t reserved_ = 0;  // threads kept alive by reservations
};

}  // namespace pelko
