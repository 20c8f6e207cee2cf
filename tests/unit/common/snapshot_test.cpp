// Settings snapshots read from many threads at once: the first value is
// built once, a replacement is seen whole, and readers keep what they took.

#include "common/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelko {
namespace {

struct Pair {
  int a = 0;
  int b = 0;
};

TEST(Snapshot, FirstValueIsBuiltOnceForRacingReaders) {
  std::atomic<int> built{0};
  Snapshot<Pair> snapshot([&] {
    built.fetch_add(1);
    return Pair{7, 7};
  });
  std::atomic<bool> go{false};
  std::vector<std::shared_ptr<const Pair>> seen(8);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = snapshot.get();
    });
  }
  go.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(built.load(), 1);
  for (const auto& value : seen) EXPECT_EQ(value, seen.front());
  EXPECT_EQ(seen.front()->a, 7);
}

TEST(Snapshot, ReplacementsAreSeenWholeAndHeldValuesStay) {
  Snapshot<Pair> snapshot;
  // A value installed before the first read wins over the built one.
  snapshot.set(Pair{1, 1});
  auto held = snapshot.get();
  EXPECT_EQ(held->a, 1);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto value = snapshot.get();
        if (value->a != value->b) torn.fetch_add(1);
      }
    });
  }
  for (int i = 2; i < 20000; ++i) snapshot.set(Pair{i, i});
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(snapshot.get()->a, 19999);
  EXPECT_EQ(held->a, 1) << "a reader's value changed under it";
}

}  // namespace
}  // namespace pelko
