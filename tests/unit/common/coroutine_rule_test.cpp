// Why coroutines here take only named values and std::move(...) as
// arguments (CONTRIBUTING.md, "Coroutines"): GCC 12 destroys some
// temporaries of a coroutine call's argument list twice. The counts below
// show it on an object that only counts; with a std::string or a socket in
// its place the second destruction frees memory twice.

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/coro.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;

struct Counts {
  int made = 0;
  int gone = 0;
};
Counts g_counts;

struct Tracked {
  Tracked() { ++g_counts.made; }
  explicit Tracked(int) { ++g_counts.made; }
  Tracked(const Tracked&) { ++g_counts.made; }
  Tracked(Tracked&&) noexcept { ++g_counts.made; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { ++g_counts.gone; }
};

struct Pair {
  Tracked tracked;
  int n = 0;
};

asio::awaitable<void> step() { co_return; }
asio::awaitable<int> take(Tracked t) {
  co_await step();
  (void)t;
  co_return 1;
}
asio::awaitable<int> take_pair(Pair p) {
  co_await step();
  co_return p.n;
}
asio::awaitable<void> hold(Tracked t) {
  co_await step();
  (void)t;
}
asio::awaitable<int> run(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return 1;
}

// Each form of argument, in a coroutine of its own.
asio::awaitable<void> named_value() {
  Tracked t;
  co_await take(t);
}
asio::awaitable<void> moved_value() {
  Tracked t;
  co_await take(std::move(t));
}
asio::awaitable<void> constructed_prvalue() { co_await take(Tracked(1)); }
asio::awaitable<void> coroutine_result() {
  Tracked t;
  co_await run(hold(t));
}
asio::awaitable<void> aggregate_initialiser() { co_await take_pair(Pair{Tracked(1), 2}); }
asio::awaitable<void> conditional_prvalue() {
  const bool first = g_counts.made >= 0;
  co_await take(first ? Tracked(1) : Tracked(2));
}
asio::awaitable<void> capturing_lambda_coroutine() {
  Tracked t;
  co_await run([t]() -> asio::awaitable<void> {
    co_await step();
    (void)t;
  }());
}

// Destructions minus constructions for one form.
int extra_destructions(asio::awaitable<void> (*form)()) {
  g_counts = {};
  pelko::testing::run_co_to_end(form());
  return g_counts.gone - g_counts.made;
}

TEST(CoroutineArguments, NamedValuesAndCoroutineResultsAreSafe) {
  EXPECT_EQ(extra_destructions(&named_value), 0);
  EXPECT_EQ(extra_destructions(&moved_value), 0);
  EXPECT_EQ(extra_destructions(&constructed_prvalue), 0);
  EXPECT_EQ(extra_destructions(&coroutine_result), 0);
}

TEST(CoroutineArguments, TemporariesThisCompilerDestroysTwice) {
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  // When these become 0 the compiler is fixed and the rule can go.
  constexpr int kExtra = 1;
#else
  constexpr int kExtra = 0;
#endif
  EXPECT_EQ(extra_destructions(&aggregate_initialiser), kExtra);
  EXPECT_EQ(extra_destructions(&conditional_prvalue), kExtra);
  EXPECT_EQ(extra_destructions(&capturing_lambda_coroutine), kExtra);
}

}  // namespace
}  // namespace pelko
