// The session snapshot and the flush task: file contents, cadence on a
// simulated clock, and the real tasks on scaled periods.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/file_lock.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "traffic/flush_schedule.hpp"
#include "traffic/traffic_tasks.hpp"

namespace pelko::traffic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelko::testing::Child;
using pelko::testing::eventually;
using pelko::testing::kPatience;
using pelko::testing::read_file;
using pelko::testing::TempDir;
using Steady = std::chrono::steady_clock;

// --- session snapshot ------------------------------------------------------

TEST(TrafficSnapshot, WritesOncePerSecondUnderTheKeysLock) {
  TempDir tmp;
  fs::path dir = tmp.path() / "traffic_stats";
  TrafficTracker t("proxy_1_2", std::nullopt);
  std::uint64_t now = 1700000000;
  UnixClock clock = [&] { return now; };

  auto r = write_session_snapshot(t, dir, clock);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, SnapshotOutcome::Written);
  EXPECT_EQ(read_file(dir / "proxy_1_2.session.json"),
            R"({"proxy_id":"proxy_1_2","profile_id":null,"timestamp":1700000000,"bytes_sent":0,"bytes_received":0,"requests":0})");
  EXPECT_EQ(fs::status(dir / "proxy_1_2.session.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same second again: nothing written.
  t.record_domain_request("a.com", 5, 6);
  EXPECT_EQ(write_session_snapshot(t, dir, clock).value(), SnapshotOutcome::SameSecond);
  EXPECT_NE(read_file(dir / "proxy_1_2.session.json").find("\"requests\":0"), std::string::npos);

  // The key's lock is held (a persist elsewhere): skipped, tried later.
  now += 1;
  {
    auto held = platform::FileLock::try_acquire(dir / "proxy_1_2.lock");
    ASSERT_TRUE(held && held->has_value());
    EXPECT_EQ(write_session_snapshot(t, dir, clock).value(), SnapshotOutcome::Busy);
  }
  EXPECT_EQ(write_session_snapshot(t, dir, clock).value(), SnapshotOutcome::Written);
  EXPECT_EQ(read_file(dir / "proxy_1_2.session.json"),
            R"({"proxy_id":"proxy_1_2","profile_id":null,"timestamp":1700000001,"bytes_sent":5,"bytes_received":6,"requests":1})");
}

TEST(TrafficSnapshot, ProfileKeysIncludingEmptyAndUnusable) {
  TempDir tmp;
  UnixClock clock = [] { return std::uint64_t{42}; };
  TrafficTracker empty("proxy_1_2", "");
  ASSERT_TRUE(write_session_snapshot(empty, tmp.path(), clock));
  EXPECT_EQ(read_file(tmp.path() / ".session.json"),
            R"({"proxy_id":"proxy_1_2","profile_id":"","timestamp":42,"bytes_sent":0,"bytes_received":0,"requests":0})");

  TrafficTracker quoted("proxy_1_2", "a\"b");
  ASSERT_TRUE(write_session_snapshot(quoted, tmp.path(), clock));
  EXPECT_EQ(read_file(tmp.path() / "a\"b.session.json"),
            R"({"proxy_id":"proxy_1_2","profile_id":"a\"b","timestamp":42,"bytes_sent":0,"bytes_received":0,"requests":0})");

  TrafficTracker bad("proxy_1_2", "a/b");
  EXPECT_FALSE(write_session_snapshot(bad, tmp.path() / "sub", clock));
  EXPECT_FALSE(fs::exists(tmp.path() / "sub"));
  EXPECT_EQ(bad.last_snapshot_sec.load(), 0u);
}

// --- flush cadence on a simulated clock --------------------------------------

struct Simulation {
  Steady::time_point t0{std::chrono::hours(1)};
  FlushSchedule schedule{t0, 5s, 30s, 30s};
  Steady::time_point clock = t0;
  std::vector<int> persisted;  // seconds since start of each persist

  // Runs ticks up to `end`; `pending` says whether traffic waits, `moves`
  // whether a persist would move bytes, `takes` how long a persist lasts.
  void run_until(int end, bool pending, bool moves, Steady::duration takes = 0s) {
    while (schedule.next() <= t0 + std::chrono::seconds(end)) {
      Steady::time_point fired = std::max(schedule.next(), clock);
      clock = fired;
      Steady::time_point tick = schedule.begin_tick(fired);
      if (!schedule.should_persist(tick, pending, clock)) continue;
      persisted.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(tick - t0).count()));
      clock += takes;
      schedule.finish(tick, true, moves);
    }
  }
};

TEST(TrafficFlushSchedule, BusyEveryShortPeriodThenIdleEveryLongPeriod) {
  Simulation sim;
  sim.run_until(60, true, true);
  EXPECT_EQ(sim.persisted, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
  sim.persisted.clear();
  // Idle: short period until 30 s after the last persist that moved bytes.
  sim.run_until(200, false, false);
  EXPECT_EQ(sim.persisted, (std::vector<int>{65, 70, 75, 80, 85, 120, 150, 180}));
  EXPECT_EQ(sim.schedule.period(), 30s);
}

TEST(TrafficFlushSchedule, RequestsWithoutBytesKeepShortPeriodButNoActivity) {
  Simulation sim;
  sim.run_until(10, true, true);  // last activity at 10
  sim.persisted.clear();
  sim.run_until(60, true, false);  // pending, but nothing moved
  EXPECT_EQ(sim.persisted, (std::vector<int>{15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
  sim.persisted.clear();
  // Pending ends: 55 s since the last activity, so the long period at once,
  // on a timer restarted at that tick (65).
  sim.run_until(130, false, false);
  EXPECT_EQ(sim.persisted, (std::vector<int>{95, 125}));
}

TEST(TrafficFlushSchedule, SlowPersistDoesNotStretchThePeriod) {
  Simulation sim;
  // Each persist takes 2 s: still one every 5 s, measured from the ticks.
  sim.run_until(30, true, true, 2s);
  EXPECT_EQ(sim.persisted, (std::vector<int>{5, 10, 15, 20, 25, 30}));
  sim.persisted.clear();
  // One that takes 12 s: the late tick (40) runs at once, the one missed
  // entirely (45) is skipped, not repeated.
  sim.run_until(35, true, true, 12s);
  sim.run_until(60, true, true);
  EXPECT_EQ(sim.persisted, (std::vector<int>{35, 40, 50, 55, 60}));
}

TEST(TrafficFlushSchedule, FailedPersistIsRetriedAtTheNextTick) {
  FlushSchedule s(Steady::time_point{}, 5s, 30s, 30s);
  Steady::time_point tick = s.begin_tick(s.next());
  EXPECT_FALSE(s.should_persist(tick, true, tick));
  tick = s.begin_tick(s.next());
  ASSERT_TRUE(s.should_persist(tick, true, tick));
  s.finish(tick, false, false);
  tick = s.begin_tick(s.next());
  EXPECT_TRUE(s.should_persist(tick, true, tick));
}

// --- the real tasks, scaled ----------------------------------------------------

// The proxy server's records at debug level.
struct LogCapture : pelko::testing::LogCapture {
  LogCapture() : pelko::testing::LogCapture("vivivarirera_rav::proxy_server=debug") {}
};

// An io_context on its own thread and a one-thread blocking pool.
struct TaskRunner {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  std::thread thread;

  TrafficTaskOptions options(const fs::path& dir) {
    TrafficTaskOptions o;
    o.snapshot_period = 50ms;
    o.flush_short_period = 50ms;
    o.flush_long_period = 400ms;
    o.activity_window = 400ms;
    o.persist.dir = dir;
    o.persist.lock_wait = 0ms;
    // Every reading is a new second, so nothing waits for the wall clock.
    o.persist.clock = [counter = std::make_shared<std::atomic<std::uint64_t>>(1700000000)] {
      return counter->fetch_add(1);
    };
    o.blocking = pool.get_executor();
    return o;
  }
  void run() {
    thread = std::thread([this] { io.run(); });
  }
  ~TaskRunner() {
    io.stop();
    if (thread.joinable()) thread.join();
    pool.stop();
    pool.join();
  }
};

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TrafficTasks, SnapshotTaskWritesAtOnceAndOnlyOnChange) {
  TempDir tmp;
  LogCapture logs;
  auto tracker = std::make_shared<TrafficTracker>("proxy_1_2", "P");
  auto bad = std::make_shared<TrafficTracker>("proxy_1_2", "a/b");
  TaskRunner runner;
  start_session_snapshot_task(runner.io.get_executor(), tracker, runner.options(tmp.path()));
  start_session_snapshot_task(runner.io.get_executor(), bad, runner.options(tmp.path()));
  runner.run();

  fs::path file = tmp.path() / "P.session.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }, kPatience));
  EXPECT_NE(read_file(file).find(R"("profile_id":"P")"), std::string::npos);
  EXPECT_NE(read_file(file).find(R"("bytes_sent":0,"bytes_received":0,"requests":0})"), std::string::npos);

  // Unchanged counters: the file is not replaced.
  ino_t first = inode_of(file);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inode_of(file), first);

  tracker->record_domain_request("a.com", 11, 22);
  EXPECT_TRUE(eventually(
      [&] { return read_file(file).find(R"("bytes_sent":11,"bytes_received":22,"requests":1})") != std::string::npos; },
      kPatience));
  // A persist takes the counters: a snapshot with zeros follows.
  tracker->take_totals();
  EXPECT_TRUE(eventually(
      [&] { return read_file(file).find(R"("bytes_sent":0,"bytes_received":0,"requests":0})") != std::string::npos; },
      kPatience));

  // The unusable key writes nothing and is retried (logged at debug) every tick.
  EXPECT_TRUE(eventually([&] { return logs.count("Failed to write session snapshot: ") >= 3; }, kPatience));
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));
}

TEST(TrafficTasks, FlushTaskPersistsTrafficAndSurvivesFailures) {
  TempDir tmp;
  LogCapture logs;
  auto tracker = std::make_shared<TrafficTracker>("proxy_1_2", "K");
  std::atomic<int> source_calls{0};
  TaskRunner runner;
  TrafficTaskOptions options = runner.options(tmp.path());
  // The first two ticks fail outright; the task must go on.
  options.tracker_source = [&]() -> std::shared_ptr<TrafficTracker> {
    if (source_calls.fetch_add(1) < 2) throw std::runtime_error("tick failed");
    return tracker;
  };
  tracker->record_domain_request("a.com", 100, 0);
  {
    // The key's lock is held elsewhere: persists fail, are logged and retried.
    Child holder({"python3", "-c",
                  "import fcntl, sys, time\n"
                  "f = open(sys.argv[1], 'a')\n"
                  "fcntl.flock(f, fcntl.LOCK_EX)\n"
                  "time.sleep(60)\n",
                  (tmp.path() / "K.lock").string()});
    ASSERT_TRUE(eventually(
        [&] {
          auto lock = platform::FileLock::try_acquire(tmp.path() / "K.lock");
          return lock && !lock->has_value();
        },
        kPatience));
    start_traffic_flush_task(runner.io.get_executor(), options);
    runner.run();
    EXPECT_TRUE(eventually([&] { return logs.count("Failed to flush traffic stats: Failed to acquire file lock") >= 2; },
                           kPatience));
    EXPECT_EQ(logs.count("Panic caught in proxy traffic flush task; continuing: Any { .. }"), 2u);
    EXPECT_EQ(tracker->totals().bytes_sent, 100u);
  }
  // Traffic keeps coming while the task persists again and again.
  std::uint64_t more = 0;
  EXPECT_TRUE(eventually(
      [&] {
        tracker->record_domain_request("a.com", 1, 2);
        ++more;
        auto doc = load_traffic_stats(tmp.path(), "K");
        return doc && doc->bandwidth_history.size() >= 3;
      },
      kPatience))
      << "persisted repeatedly while busy";
  EXPECT_TRUE(eventually(
      [&] {
        auto doc = load_traffic_stats(tmp.path(), "K");
        return doc && doc->total_bytes_sent == 100 + more && doc->total_bytes_received == 2 * more &&
               doc->total_requests == 1 + more;
      },
      kPatience));
  auto doc = load_traffic_stats(tmp.path(), "K");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->domains.at("a.com").request_count, 1 + more);
}

// Name lookups abandoned by their callers can hold every thread of the
// runtime's blocking pool for as long as the resolver takes. The statistics
// files have a thread of their own, so persisting goes on meanwhile.
TEST(TrafficTasks, PersistsWhileTheBlockingPoolIsHeld) {
  TempDir tmp;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  // More tasks than the pool has threads: every thread waits, the rest queue.
  for (int i = 0; i < 16; ++i) {
    boost::asio::post(runtime().blocking_executor(), [released, &held] {
      held.fetch_add(1);
      released.wait();
    });
  }
  struct Release {
    std::promise<void>& p;
    std::atomic<int>& held;
    ~Release() {
      p.set_value();
      // The queued tasks read `held`; wait until all have run.
      eventually([&] { return held.load() == 16; }, kPatience);
    }
  } guard{release, held};
  ASSERT_TRUE(eventually([&] { return held.load() >= 1; }, kPatience));

  auto tracker = std::make_shared<TrafficTracker>("proxy_1_2", "Q");
  tracker->record_domain_request("a.com", 7, 8);
  TaskRunner runner;
  TrafficTaskOptions options = runner.options(tmp.path());
  options.blocking = {};  // the default place for file work
  options.tracker_source = [&] { return tracker; };
  start_session_snapshot_task(runner.io.get_executor(), tracker, options);
  start_traffic_flush_task(runner.io.get_executor(), options);
  runner.run();
  EXPECT_TRUE(eventually([&] { return fs::exists(tmp.path() / "Q.session.json"); }, kPatience));
  EXPECT_TRUE(eventually(
      [&] {
        auto doc = load_traffic_stats(tmp.path(), "Q");
        return doc && doc->total_bytes_sent == 7 && doc->total_bytes_received == 8;
      },
      kPatience));
  EXPECT_LT(held.load(), 16) << "the blocking pool was not held during the test";

  // The persistence thread outlives the test's context: stop the context,
  // then let a write under way finish before the context goes.
  runner.io.stop();
  runner.thread.join();
  std::promise<void> drained;
  boost::asio::post(persistence_executor(), [&] { drained.set_value(); });
  drained.get_future().wait();
}

}  // namespace
}  // namespace pelko::traffic
