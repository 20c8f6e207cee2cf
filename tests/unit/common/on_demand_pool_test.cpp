// The pool whose threads exist only while it has work.

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/offload.hpp"
#include "common/on_demand_pool.hpp"
#include "support/coro.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::eventually;
using pelko::testing::kPatience;

TEST(OnDemandPool, AThreadStartsWithWorkAndEndsAfterAnIdleSpell) {
  OnDemandPool pool(2, 50ms, "test-pool");
  EXPECT_EQ(pool.threads(), 0u);
  std::promise<std::thread::id> ran;
  asio::post(pool.get_executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto on = ran.get_future();
  ASSERT_EQ(on.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }, kPatience));
  // And again, once the thread is gone.
  std::promise<void> again;
  asio::post(pool.get_executor(), [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(OnDemandPool, RunsWorkSideBySideUpToItsLimit) {
  OnDemandPool pool(2, 1s, "test-pool");
  std::atomic<int> now{0}, most{0}, done{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  for (int i = 0; i < 5; ++i) {
    asio::post(pool.get_executor(), [&, go] {
      const int n = ++now;
      for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
      }
      go.wait();
      --now;
      ++done;
    });
  }
  // Two pieces run at once and wait; the other three wait for a thread.
  EXPECT_TRUE(eventually([&] { return now.load() == 2; }, kPatience));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.threads(), 2u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return done.load() == 5; }, kPatience));
  EXPECT_EQ(most.load(), 2);
}

// Work handed over just as the only thread gives up waiting is still run:
// the spell is short and the hand-overs fall around its end.
TEST(OnDemandPool, WorkHandedOverWhileTheThreadEndsIsNotLost) {
  OnDemandPool pool(1, 2ms, "test-pool");
  for (int i = 0; i < 300; ++i) {
    std::promise<void> ran;
    asio::post(pool.get_executor(), [&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready) << "hand-over " << i;
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i % 7) * 250));
  }
}

// A reservation starts a thread at once, or says why it cannot, and keeps it
// past its idle spells: work handed over while it lasts is taken even when
// no new thread could be started. Once it ends the thread ends as usual.
TEST(OnDemandPool, AReservationKeepsAThreadOrSaysWhyThereIsNone) {
  OnDemandPool pool(1, 20ms, "test-pool");
  {
    testing::NoNewThreads no_threads;
    auto refused = pool.reserve();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("cannot start the test-pool thread: ", 0), 0u) << refused.error().text();
  }
  EXPECT_EQ(pool.threads(), 0u);
  auto reserved = pool.reserve();
  ASSERT_TRUE(reserved) << reserved.error().text();
  EXPECT_EQ(pool.threads(), 1u);
  std::this_thread::sleep_for(200ms);  // ten idle spells
  EXPECT_EQ(pool.threads(), 1u);
  {
    testing::NoNewThreads no_threads;
    std::promise<void> ran;
    asio::post(pool.get_executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  }
  reserved.value().end();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }, kPatience));
}

// The way the program uses it: blocking work awaited from a coroutine on
// another executor, its result and its exceptions carried back.
asio::awaitable<std::thread::id> thread_of_work(asio::any_io_executor ex) {
  co_return co_await run_on(ex, [] { return std::this_thread::get_id(); });
}

asio::awaitable<int> failing_work(asio::any_io_executor ex) {
  co_return co_await run_on(ex, []() -> int { throw std::runtime_error("disk gone"); });
}

asio::awaitable<int> seven(asio::any_io_executor ex) {
  co_return co_await run_on(ex, [] { return 7; });
}

TEST(OnDemandPool, CarriesResultsAndFailuresBackToTheAwaitingCoroutine) {
  OnDemandPool pool(1, 50ms, "test-pool");
  const asio::any_io_executor ex = pool.get_executor();
  EXPECT_NE(testing::run_co(thread_of_work(ex)), std::this_thread::get_id());
  EXPECT_THROW(testing::run_co(failing_work(ex)), std::runtime_error);
  // A failure does not take the pool's thread with it.
  EXPECT_EQ(testing::run_co(seven(ex)), 7);
}

}  // namespace
}  // namespace pelko
