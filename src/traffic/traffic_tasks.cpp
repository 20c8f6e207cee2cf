#include "traffic/traffic_tasks.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/offload.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "traffic/flush_schedule.hpp"

namespace pelko::traffic {
namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

asio::any_io_executor blocking_executor(const TrafficTaskOptions& options) {
  if (options.blocking) return options.blocking;
  return persistence_executor();
}

// The next tick after `tick` for a timer that skips missed ticks: the first
// multiple of `period` after now.
Steady::time_point next_tick_skipping(Steady::time_point tick, Steady::duration period) {
  Steady::time_point next = tick + period;
  Steady::time_point now = Steady::now();
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

struct SnapshotResult {
  bool written = false;
  std::optional<std::string> error;
};

}  // namespace

namespace {

OnDemandPool& persistence_pool() {
  // Deliberately leaked like the runtime: the process ends with _exit while
  // a write may be under way, and the files are replaced atomically.
  // Its one thread runs only while there is something to write: an idle
  // worker's statistics do not change, so it has none.
  static OnDemandPool* pool = new OnDemandPool(1, std::chrono::seconds(2), "statistics");
  return *pool;
}

}  // namespace

asio::any_io_executor persistence_executor() { return persistence_pool().get_executor(); }

Result<OnDemandPool::Reservation> reserve_persistence_thread() { return persistence_pool().reserve(); }

asio::awaitable<void> session_snapshot_task(std::shared_ptr<TrafficTracker> tracker, TrafficTaskOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto blocking = blocking_executor(options);
  asio::steady_timer timer(executor);
  Steady::time_point next = Steady::now();
  std::optional<TrafficTotals> last_written;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next = next_tick_skipping(next, options.snapshot_period);

    TrafficTotals totals = tracker->totals();
    if (last_written && *last_written == totals) continue;
    auto write = [&]() -> SnapshotResult {
      auto r = write_session_snapshot(*tracker, totals, options.persist.dir, options.persist.clock);
      if (!r) return SnapshotResult{false, r.error().text()};
      // Only a snapshot that reached the file counts as written; a busy
      // lock or a second already taken is tried again at the next tick.
      return SnapshotResult{r.value() == SnapshotOutcome::Written, std::nullopt};
    };
    SnapshotResult result;
    try {
      result = co_await run_on(blocking, write);
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    if (result.error) {
      LOG_DEBUG(log::target::proxy_server, "Failed to write session snapshot: {}", *result.error);
    } else if (result.written) {
      last_written = totals;
    }
  }
}

asio::awaitable<void> traffic_flush_task(TrafficTaskOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto blocking = blocking_executor(options);
  asio::steady_timer timer(executor);
  FlushSchedule schedule(Steady::now(), options.flush_short_period, options.flush_long_period,
                         options.activity_window);
  for (;;) {
    timer.expires_at(schedule.next());
    co_await timer.async_wait(asio::use_awaitable);
    Steady::time_point tick = schedule.begin_tick(Steady::now());

    try {
      std::shared_ptr<TrafficTracker> tracker =
          options.tracker_source ? options.tracker_source() : current_traffic_stats();
      if (!tracker) continue;
      TrafficTotals totals = tracker->totals();
      bool pending = totals.bytes_sent != 0 || totals.bytes_received != 0 || totals.requests != 0;
      if (!schedule.should_persist(tick, pending, Steady::now())) continue;

      auto persist = [&] { return persist_traffic_stats(*tracker, options.persist); };
      PersistOutcome outcome = co_await run_on(blocking, persist);
      if (outcome.failed()) {
        LOG_ERROR(log::target::proxy_server, "Failed to flush traffic stats: {}", outcome.error.text());
      }
      schedule.finish(tick, !outcome.failed(), outcome.bytes_sent != 0 || outcome.bytes_received != 0);
    } catch (const Panic&) {
      // Already reported where it was raised.
      LOG_ERROR(log::target::proxy_server, "Panic caught in proxy traffic flush task; continuing: Any {{ .. }}");
    } catch (const std::exception& e) {
      LOG_ERROR(log::target::app, "PANIC in proxy worker: {}", e.what());
      LOG_ERROR(log::target::proxy_server, "Panic caught in proxy traffic flush task; continuing: Any {{ .. }}");
    }
  }
}

void start_session_snapshot_task(const asio::any_io_executor& executor, std::shared_ptr<TrafficTracker> tracker,
                                 TrafficTaskOptions options) {
  asio::co_spawn(executor, session_snapshot_task(std::move(tracker), std::move(options)), asio::detached);
}

void start_traffic_flush_task(const asio::any_io_executor& executor, TrafficTaskOptions options) {
  asio::co_spawn(executor, traffic_flush_task(std::move(options)), asio::detached);
}

void start_traffic_tasks() {
  Runtime& rt = runtime();
  if (auto tracker = current_traffic_stats()) {
    start_session_snapshot_task(rt.next_context().get_executor(), std::move(tracker));
  }
  start_traffic_flush_task(rt.next_context().get_executor());
}

}  // namespace pelko::traffic
