// Record updates awaited from an event loop run on the records thread: while
// another process holds the records lock, the loop goes on with its other work.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/file_lock.hpp"
#include "proxy_storage/proxy_config.hpp"
#include "proxy_storage/records.hpp"
#include "storage_fixture.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace proxy_storage;
using testing::CacheFixture;
using testing::eventually;
using testing::kPatience;

TEST(RecordsThread, UpdateWaitingForTheLockLeavesTheLoopFree) {
  CacheFixture fx;
  ProxyConfig config;
  config.id = "proxy_1_2";
  ASSERT_TRUE(save_proxy_config(config).ok());

  // The child takes an exclusive flock on the records lock and keeps it for 60 seconds unless it
  // is killed first.
  testing::Child holder({"python3", "-c",
                         "import fcntl, sys, time\n"
                         "f = open(sys.argv[1], 'a')\n"
                         "fcntl.flock(f, fcntl.LOCK_EX)\n"
                         "time.sleep(60)\n",
                         (fx.workers / ".records.lock").string()});
  // try_acquire returns success with no lock while another process holds it; this waits until the
  // child surely holds the lock.
  ASSERT_TRUE(eventually(
      [&] {
        auto lock = platform::FileLock::try_acquire(fx.workers / ".records.lock");
        return lock && !lock->has_value();
      },
      kPatience));

  asio::io_context io;
  std::atomic<int> ticks{0};
  std::atomic<bool> stop_ticking{false};
  std::atomic<int> patched{-1};  // -1: not finished
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The patch blocks on the records thread for the lock, while this coroutine's suspension
        // leaves the io_context free.
        bool ok = co_await on_records_thread(
            [] { return patch_proxy_config("proxy_1_2", [](ProxyConfig& c) { c.local_port = 4321; }).ok(); });
        patched = ok ? 1 : 0;
        stop_ticking = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Ticks every 5 ms until the patch finishes, which is what lets io.run() return.
        while (!stop_ticking) {
          t.expires_after(5ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });

  // The loop keeps running its timer while the update waits for the lock.
  EXPECT_TRUE(eventually([&] { return ticks.load() >= 20; }, kPatience));
  // Twenty ticks went by while the patch had still not finished, so the wait for the lock did not
  // stall the loop.
  EXPECT_EQ(patched.load(), -1);
  // The kernel releases the flock when the holder dies, so the waiting patch can go ahead.
  holder.signal(SIGKILL);
  holder.wait(kPatience);
  EXPECT_TRUE(eventually([&] { return patched.load() != -1; }, kPatience));
  runner.join();
  EXPECT_EQ(patched.load(), 1);
  auto stored = load_proxy_config("proxy_1_2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->local_port, std::optional<std::uint16_t>(4321));
}

// A caller cancelled while its work runs on the records thread waits for the
// work and then sees the cancellation; the cancellation never reaches into
// the records thread, where the work may have ended already.
TEST(RecordsThread, CancelledCallersWaitForTheirWork) {
  constexpr int kRounds = 2000;
  asio::io_context io;
  std::atomic<int> finished{0};
  int aborted = 0;
  int completed = 0;
  for (int i = 0; i < kRounds; ++i) {
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        [&finished, i]() -> asio::awaitable<void> {
          auto work = [&finished, i] {
            // A varying delay of 0 to 39 microseconds shifts when the work ends relative to the
            // cancellation.
            std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
            return ++finished;
          };
          co_await on_records_thread(std::move(work));
          asio::steady_timer after(co_await asio::this_coro::executor, 0ms);
          co_await after.async_wait(asio::use_awaitable);
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ++(e ? aborted : completed); }));
    // Posted after the spawn, so the terminal cancellation arrives while the work is, or may be,
    // on the records thread.
    asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    // run() stops once the loop runs out of work, so the context must be restarted before the next
    // round.
    io.restart();
  }
  // Every work item ran, even for callers that were cancelled, and some cancellations did reach
  // their callers.
  EXPECT_EQ(finished.load(), kRounds);
  EXPECT_EQ(aborted + completed, kRounds);
  EXPECT_GT(aborted, 0);
}

TEST(RecordsThread, ExceptionsReachTheCaller) {
  asio::io_context io;
  std::optional<std::string> caught;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          // The exception thrown on the records thread is raised again at the co_await in the
          // caller's coroutine.
          co_await on_records_thread([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, std::optional<std::string>("boom"));
}

}  // namespace
}  // namespace pelko
