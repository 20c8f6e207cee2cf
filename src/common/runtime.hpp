#pragma once
// The process's asynchronous runtime: one io_context per logical processor,
// each run by its own thread, plus a pool for blocking work whose threads
// exist only while it has work. The main thread
// runs its own context (the asynchronous main and the bodies it awaits).
// A connection and all its sockets live on one context.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.hpp"
#include "common/on_demand_pool.hpp"

namespace pelko {

// How long a worker thread polls for new work before it sleeps. Waking a
// sleeping thread costs tens of microseconds (more on virtual machines), and
// a proxy's set-up is a chain of short round trips (handshake, reply, first
// bytes), each of which would otherwise wake the thread again. The policy
// keeps the cost bounded where polling does not pay:
//   - after work, the thread polls for up to `spin()`;
//   - work found while polling, or a sleep that ended sooner than the longest
//     poll, sets the poll back to the longest;
//   - a poll that found nothing and was followed by a long sleep halves it,
//     so sparse traffic soon polls not at all.
class SpinPolicy {
 public:
  explicit SpinPolicy(std::chrono::microseconds longest) : longest_(longest), current_(longest) {}
  std::chrono::microseconds spin() const noexcept { return current_; }
  void found_work() noexcept { current_ = longest_; }
  void slept(std::chrono::steady_clock::duration how_long) noexcept {
    if (how_long < longest_) {
      current_ = longest_;
    } else {
      current_ /= 2;
    }
  }

 private:
  std::chrono::microseconds longest_;
  std::chrono::microseconds current_;
};

// The longest poll from the setting PELKO_PROXY_SPIN_US (microseconds, 0
// turns polling off; absent or unreadable: 200, at most 10000).
std::chrono::microseconds spin_setting();
std::chrono::microseconds parse_spin_setting(const char* value);

// Whether the machine has processor time to spare, so that polling takes it
// from no one: tasks waited for a processor in less than a tenth of the time
// since the previous check (the kernel's stall total in /proc/pressure/cpu)
// or, where the kernel keeps no pressure figures, the last minute's load
// average is below half the processors. Checked at most once a second per
// process, so polling stops within about a second of a load coming and
// resumes within about a second of it going.
bool cpu_has_slack();

// The "some" line of a /proc/pressure/cpu text: the share (percent) of the
// last ten seconds in which a task waited, and the total waiting time (µs)
// since boot.
struct CpuPressure {
  double avg10 = 0;
  std::uint64_t total_us = 0;
};
std::optional<CpuPressure> parse_cpu_pressure(std::string_view text);

// The slack decision over successive readings: over the time between two
// readings when that is long enough to mean something, otherwise (the first
// reading) from the ten-second average.
class PressureGate {
 public:
  static constexpr double kMaxStallPercent = 10.0;
  bool update(const CpuPressure& now, std::chrono::steady_clock::time_point at) noexcept;

 private:
  std::optional<CpuPressure> last_;
  std::chrono::steady_clock::time_point last_at_{};
};

// Runs `ctx` until it is stopped, polling (while the machine has slack) for
// up to the policy's time after each piece of work before it sleeps (plain
// run() when `longest` is 0).
void run_polling(boost::asio::io_context& ctx, std::chrono::microseconds longest);

// The event loops a runtime runs by default: one per logical processor.
std::size_t default_event_loops() noexcept;

class Runtime {
 public:
  // 0 workers: one per logical processor. Throws Error when not even the
  // first event-loop thread can be started ("cannot start the loop-0
  // thread: <reason>", a task limit reached, say).
  explicit Runtime(std::size_t workers = 0);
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
  OnDemandPool::executor_type blocking_executor() noexcept { return blocking_.get_executor(); }
  OnDemandPool& blocking_pool() noexcept { return blocking_; }

  // Why fewer event loops run than were asked for (the first loop thread
  // that could not be started), or nullopt. With none at all the runtime is
  // not built (the constructor throws).
  const std::optional<Error>& loop_failure() const noexcept { return loop_failure_; }

  // Stops every context and joins the threads; pending tasks are dropped.
  void shutdown();

 private:
  boost::asio::io_context main_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> guards_;
  OnDemandPool blocking_;
  std::optional<Error> loop_failure_;
  bool stopped_ = false;
};

// The process-wide runtime, created on first use: only the commands that
// serve build it (their threads are wasted on a short command). A failed
// build throws the constructor's Error; a later call tries again.
Runtime& runtime();

}  // namespace pelko
