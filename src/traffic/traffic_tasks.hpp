#pragma once
// The two background tasks of a proxy worker: the session snapshot (every
// 2 s when the totals changed) and the traffic flush (every 5 s while busy or
// within 30 s of a flush that moved bytes, else every 30 s). Both loop until
// their executor stops; file work runs on the persistence executor.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/on_demand_pool.hpp"
#include "traffic/persist.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::traffic {

struct TrafficTaskOptions {
  std::chrono::steady_clock::duration snapshot_period = std::chrono::seconds(2);
  std::chrono::steady_clock::duration flush_short_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration flush_long_period = std::chrono::seconds(30);
  // A flush that moved bytes keeps the short period for this long.
  std::chrono::steady_clock::duration activity_window = std::chrono::seconds(30);
  // Where the files go and the wall clock; see PersistOptions.
  PersistOptions persist;
  // Where blocking file work runs; empty: persistence_executor().
  boost::asio::any_io_executor blocking;
  // Where the flush task finds the tracker each tick; empty: current_traffic_stats().
  std::function<std::shared_ptr<TrafficTracker>()> tracker_source;
};

// The statistics files' own thread, created on first use and shared by
// nothing else: name lookups abandoned on the runtime's blocking pool (a slow
// resolver can hold every thread of it) never delay a snapshot or a flush.
boost::asio::any_io_executor persistence_executor();
// Keeps that thread alive (started now) while the reservation lasts, or says
// why it cannot be started.
Result<OnDemandPool::Reservation> reserve_persistence_thread();

boost::asio::awaitable<void> session_snapshot_task(std::shared_ptr<TrafficTracker> tracker,
                                                   TrafficTaskOptions options = {});
boost::asio::awaitable<void> traffic_flush_task(TrafficTaskOptions options = {});

// Detached starts on `executor`.
void start_session_snapshot_task(const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<TrafficTracker> tracker, TrafficTaskOptions options = {});
void start_traffic_flush_task(const boost::asio::any_io_executor& executor, TrafficTaskOptions options = {});

// What a worker starts after binding: the snapshot task for the installed
// tracker (when there is one) and the flush task, on runtime worker contexts.
void start_traffic_tasks();

}  // namespace pelko::traffic
