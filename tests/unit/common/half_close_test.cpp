// The clock of a tunnel's end over the states of the client's connection
// (open, half-closed, closed both ways, failed) and the queues toward both
// sides: when a tunnel is cut, why, and when it counts among the tunnels
// whose client has ended with nothing moving toward it.

#include "common/half_close.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace pelko {
namespace {

using namespace std::chrono_literals;
using Clock = TunnelEndClock::Clock;

constexpr std::chrono::milliseconds kLimit = 1000ms;
// A look every quarter of the limit, for four limits.
constexpr std::chrono::milliseconds kPeriod = kLimit / 4;
constexpr int kLooks = 17;

struct Case {
  const char* id;
  TunnelLook seen;
  // Changes what the look at `i` sees (bytes moving, queues draining).
  std::function<void(TunnelLook&, int i)> step;
  // The look that cuts, and why; none when the tunnel is never cut.
  std::optional<int> cut_at;
  TunnelCut why;
  // Whether the tunnel counts among those whose client has ended with
  // nothing moving toward it, from the second look on.
  bool client_idle;
};

TunnelLook look(ClientEnd client, std::uint64_t toward_client, std::uint64_t toward_target, bool up_ended = false,
                bool down_passed = false) {
  TunnelLook seen;
  seen.client = client;
  seen.toward_client = toward_client;
  seen.toward_target = toward_target;
  seen.up_ended = up_ended;
  seen.down_passed = down_passed;
  seen.up = 100;
  seen.down = 100;
  return seen;
}

void nothing(TunnelLook&, int) {}
void download_moves(TunnelLook& seen, int i) { seen.down = 100 + static_cast<std::uint64_t>(i); }
void target_takes(TunnelLook& seen, int i) { seen.toward_target = 1'000'000 - 1000 * static_cast<std::uint64_t>(i); }

// Cut at the first look a limit after the first: the bound starts there.
constexpr int kAfterTheLimit = 4;

TEST(TunnelEndClock, BoundsTheEndWhereARemoteHoldsIt) {
  const std::uint64_t frozen = 2'803'712;  // what a reset connection's queue keeps showing
  const std::vector<Case> cases = {
      // Open: no bound, whatever waits.
      {"open, both directions open, silent", look(ClientEnd::Open, 0, 0), nothing, std::nullopt, TunnelCut::None,
       false},
      {"open, the target ended, a paused download waits toward the client", look(ClientEnd::Open, 500'000, 0, false, true),
       nothing, std::nullopt, TunnelCut::None, false},
      {"open, the target ended and everything was taken, the client silent", look(ClientEnd::Open, 0, 0, false, true),
       nothing, kAfterTheLimit, TunnelCut::HalfClosedIdle, false},
      {"open, the target ended, the client's upload still taken", look(ClientEnd::Open, 0, 5000, false, true),
       target_takes, std::nullopt, TunnelCut::None, false},
      // Half-closed: the client's end arrived, its connection stands.
      {"half-closed, the target silent", look(ClientEnd::Ended, 0, 0, true), nothing, kAfterTheLimit,
       TunnelCut::HalfClosedIdle, true},
      {"half-closed, a paused download waits toward the client", look(ClientEnd::Ended, 500'000, 0, true), nothing,
       std::nullopt, TunnelCut::None, false},
      {"half-closed, the download moves", look(ClientEnd::Ended, 0, 0, true), download_moves, std::nullopt,
       TunnelCut::None, false},
      {"half-closed behind bytes the target does not take", look(ClientEnd::Ended, 0, 70'000), nothing,
       kAfterTheLimit, TunnelCut::ClientGone, true},
      {"half-closed behind bytes the target takes slowly", look(ClientEnd::Ended, 0, 70'000), target_takes,
       std::nullopt, TunnelCut::None, true},
      // Closed both ways: nothing can wait toward it.
      {"closed, its upload still on its way to a slow target", look(ClientEnd::Closed, 0, 900'000, false, true),
       target_takes, std::nullopt, TunnelCut::None, true},
      {"closed, the target silent", look(ClientEnd::Closed, 0, 0, true, true), nothing, kAfterTheLimit,
       TunnelCut::HalfClosedIdle, true},
      // Failed (reset or timed out): the queue toward it is frozen.
      {"failed after its end, behind bytes the target sent", look(ClientEnd::Closed, 10, 0, true), nothing,
       kAfterTheLimit, TunnelCut::HalfClosedIdle, true},
      {"failed behind an unread download, its upload untaken",
       look(ClientEnd::Closed, frozen, 3'800'000), nothing, kAfterTheLimit, TunnelCut::ClientGone, true},
      {"failed, its upload still taken by the target", look(ClientEnd::Closed, frozen, 900'000), target_takes,
       std::nullopt, TunnelCut::None, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TunnelEndClock clock;
    const Clock::time_point start{};
    std::optional<int> cut_at;
    TunnelCut why = TunnelCut::None;
    for (int i = 0; i < kLooks && !cut_at; ++i) {
      TunnelLook seen = c.seen;
      c.step(seen, i);
      why = clock.look(start + i * kPeriod, seen, kLimit);
      if (why != TunnelCut::None) cut_at = i;
      if (i == 0) {
        EXPECT_FALSE(clock.client_idle()) << "a first look counted the tunnel";
      } else {
        EXPECT_EQ(clock.client_idle(), c.client_idle) << "look " << i;
      }
    }
    EXPECT_EQ(cut_at, c.cut_at);
    if (c.cut_at) {
      EXPECT_EQ(why, c.why);
    }
  }
}

// Traffic restarts the bound; the bound starts at the first look that finds
// it, not with the tunnel.
TEST(TunnelEndClock, TrafficRestartsTheBound) {
  TunnelEndClock clock;
  const Clock::time_point start{};
  TunnelLook seen = look(ClientEnd::Open, 0, 0);
  EXPECT_EQ(clock.look(start, seen, kLimit), TunnelCut::None);
  // Open for ten limits, then half-closed: a whole limit from there.
  seen = look(ClientEnd::Ended, 0, 0, true);
  EXPECT_EQ(clock.look(start + 10 * kLimit, seen, kLimit), TunnelCut::None);
  EXPECT_EQ(clock.look(start + 10 * kLimit + kLimit - 1ms, seen, kLimit), TunnelCut::None);
  // A byte moved toward the client just before the limit.
  seen.down += 1;
  EXPECT_EQ(clock.look(start + 11 * kLimit, seen, kLimit), TunnelCut::None);
  EXPECT_FALSE(clock.client_idle());
  EXPECT_EQ(clock.look(start + 11 * kLimit + kLimit / 2, seen, kLimit), TunnelCut::None);
  EXPECT_TRUE(clock.client_idle());
  EXPECT_EQ(clock.look(start + 12 * kLimit, seen, kLimit), TunnelCut::HalfClosedIdle);
}

TEST(TunnelEndClock, LooksComeAQuarterOfTheLimitApartWithinBounds) {
  EXPECT_EQ(look_period(60000ms), 1000ms);
  EXPECT_EQ(look_period(2000ms), 500ms);
  EXPECT_EQ(look_period(100ms), 25ms);
  EXPECT_EQ(look_period(4ms), 10ms);
  EXPECT_EQ(look_period(1ms), 10ms);
}

TEST(TunnelEndClock, CutReasonsNameTheSettingThatSetsTheLimit) {
  const text::MillisecondSetting by_default{60000ms};
  const text::MillisecondSetting taken{2000ms, false, true};
  EXPECT_EQ(tunnel_cut_reason(TunnelCut::HalfClosedIdle, by_default, 512),
            "one direction ended and the other moved no byte for 60000 ms (the default; "
            "PELKO_PROXY_HALF_CLOSED_IDLE_MS changes it)");
  EXPECT_EQ(tunnel_cut_reason(TunnelCut::ClientGone, taken, 512),
            "the client's connection ended or failed behind bytes that the target did not take for 2000 ms "
            "(PELKO_PROXY_HALF_CLOSED_IDLE_MS sets the limit)");
  EXPECT_EQ(tunnel_cut_reason(TunnelCut::EndedClients, taken, 512),
            "more than 256 tunnels whose client's connection has ended with nothing moving toward it (half of the "
            "512 connections served at once); this one came last");
}

}  // namespace
}  // namespace pelko
