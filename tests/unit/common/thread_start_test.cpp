// Threads the program starts itself: named, a failing body ends only its
// own thread, a thread that cannot start is an error value.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread_start.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::kPatience;
using testing::LogCapture;

std::vector<std::string> own_thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name = testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

bool has_thread(const std::string& name) {
  const auto names = own_thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The name is set before the body runs, and a long one is cut to the
// kernel's 15 bytes.
TEST(StartNamedThread, TheThreadCarriesItsName) {
  for (const std::string name : {"short", "a-very-long-thread-name"}) {
    std::atomic<bool> release{false};
    std::string seen_inside;
    auto thread = start_named_thread(name, [&] {
      seen_inside = testing::read_file("/proc/thread-self/comm");
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(thread) << thread.error().text();
    const std::string expected = name.substr(0, 15);
    EXPECT_TRUE(eventually([&] { return has_thread(expected); }, kPatience)) << name;
    release.store(true);
    thread->join();
    EXPECT_EQ(seen_inside, expected + "\n");
  }
}

// A body that throws (a standard exception or anything else) is logged
// with the thread's name; the process and its other threads go on.
TEST(StartNamedThread, AFailingBodyEndsOnlyItsThread) {
  LogCapture log("pelko_proxy=error");
  auto a = start_named_thread("fails", [] { throw std::runtime_error("out of luck"); });
  auto b = start_named_thread("fails-oddly", [] { throw 42; });
  ASSERT_TRUE(a && b);
  a->join();
  b->join();
  EXPECT_TRUE(log.contains("Thread fails ended: out of luck")) << log.text();
  EXPECT_TRUE(log.contains("Thread fails-oddly ended: unknown failure")) << log.text();
  std::atomic<bool> ran{false};
  auto after = start_named_thread("after", [&] { ran.store(true); });
  ASSERT_TRUE(after);
  after->join();
  EXPECT_TRUE(ran.load());
}

TEST(StartNamedThread, AThreadThatCannotStartIsAnError) {
  bool ran = false;
  {
    testing::NoNewThreads no_threads;
    auto thread = start_named_thread("never", [&] { ran = true; });
    ASSERT_FALSE(thread);
    EXPECT_TRUE(thread.error().text().starts_with("cannot start the never thread: ")) << thread.error().text();
  }
  EXPECT_FALSE(ran);
  auto again = start_named_thread("later", [&] { ran = true; });
  ASSERT_TRUE(again);
  again->join();
  EXPECT_TRUE(ran);
}

// A loop whose round fails goes on with the next round.
TEST(RunRound, AFailedRoundIsLoggedAndTheLoopGoesOn) {
  LogCapture log("pelko_proxy=error");
  std::vector<bool> results;
  auto thread = start_named_thread("rounds", [&] {
    for (int i = 0; i < 3; ++i) {
      results.push_back(run_round([i] {
        if (i == 1) throw std::runtime_error("round trouble");
      }));
    }
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(log.count("round trouble"), 1u) << log.text();
  EXPECT_TRUE(log.contains("Thread rounds: one round failed")) << log.text();
  EXPECT_FALSE(log.contains("ended")) << log.text();
}

}  // namespace
}  // namespace pelko
