// When the heap trimmer gives memory back: checks of allocator figures over
// time, after bursts, during and after steady loads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory_trim.hpp"

namespace pelko::platform {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// One check: the figures it sees (MiB), whether it trims, and the resident
// size the trim leaves.
struct Check {
  std::size_t in_use, held_free, resident;
  bool trims;
  std::size_t resident_after = 0;
};

TEST(TrimPolicy, TrimsAfterPeaksAndLeavesSteadyLoadsAlone) {
  struct Case {
    const char* name;
    std::vector<Check> checks;
  };
  const Case cases[] = {
      {"a burst between two checks",
       {{2, 1, 12, false}, {2, 30, 45, true, 14}, {2, 30, 14, false}, {2, 30, 15, false}}},
      {"a steady load: once when it settles, again when it ends",
       {{2, 1, 12, false},
        {10, 1, 20, false},
        {30, 2, 44, false},
        {30, 5, 45, true, 44},
        {31, 5, 45, false},
        {30, 6, 47, false},
        {2, 33, 47, true, 14},
        {2, 33, 14, false}}},
      {"a load that ends in steps",
       {{2, 1, 12, false}, {40, 1, 50, false}, {30, 11, 50, true, 42}, {25, 16, 42, false}, {22, 19, 42, true, 38}}},
      {"little held free", {{2, 1, 12, false}, {2, 3, 40, false}, {2, 3, 40, false}}},
      {"never while the heap grows",
       {{16, 5, 12, false}, {18, 5, 40, false}, {18, 5, 40, true, 30}, {19, 5, 33, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrimPolicy policy;
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      const Check& k = c.checks[i];
      const HeapFigures now{k.in_use * MiB, k.held_free * MiB, k.resident * MiB};
      ASSERT_EQ(policy.should_trim(now), k.trims) << "check " << i;
      if (k.trims) policy.trimmed(HeapFigures{now.in_use, now.held_free, k.resident_after * MiB});
    }
  }
}

// The trimmer's thread asks the program to free its idle caches at every
// check, from its own thread, for as long as the process runs.
TEST(HeapTrimmer, ReleasesCachesAtEveryCheck) {
  constexpr std::size_t kCache = 32 * MiB;
  static std::atomic<char*> cache{nullptr};
  static std::atomic<int> checks{0};
  char* block = static_cast<char*>(std::malloc(kCache));
  ASSERT_NE(block, nullptr);
  cache.store(block);

  ASSERT_TRUE(start_heap_trimmer(
      [] {
        checks.fetch_add(1);
        char* held = cache.exchange(nullptr);
        std::free(held);
        return held != nullptr;
      },
      std::chrono::milliseconds(20)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (checks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(checks.load(), 3);
  EXPECT_EQ(cache.load(), nullptr);
  // A cache filled again goes at a later check.
  char* again = static_cast<char*>(std::malloc(kCache));
  ASSERT_NE(again, nullptr);
  cache.store(again);
  const int seen = checks.load();
  while ((cache.load() != nullptr || checks.load() < seen + 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(cache.load(), nullptr);
}

}  // namespace
}  // namespace pelko::platform
