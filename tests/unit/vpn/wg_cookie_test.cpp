// Limits on handshake work: cookie replies under load, and the token bucket
// per sender address that holds even senders with a valid cookie back.

#include <gtest/gtest.h>

#include "unit/vpn/wg_test_util.hpp"
#include "vpn/wg_cookie.hpp"

namespace pelko::vpn {
namespace {

using namespace std::chrono_literals;
using testing::EnginePair;
using testing::bytes_of;

constexpr wg::Nanos ms(std::int64_t n) { return n * 1'000'000; }

TEST(WgRateLimiter, TokenBucketPerAddress) {
  wg::RateLimiter limiter;
  const wg::Nanos t = ms(1'000'000);
  const WgSource v4{{192, 0, 2, 1}, 4, 1000};
  const WgSource v4_other_port{{192, 0, 2, 1}, 4, 2000};
  // A burst of five, then one every 50 ms.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(v4, t)) << i;
  EXPECT_FALSE(limiter.allow(v4, t));
  EXPECT_FALSE(limiter.allow(v4_other_port, t + ms(49)));
  EXPECT_TRUE(limiter.allow(v4_other_port, t + ms(50)));
  EXPECT_FALSE(limiter.allow(v4, t + ms(60)));

  // IPv6 senders share a bucket per /64; IPv4 and IPv6 never share one.
  const WgSource a{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 16, 1};
  const WgSource same_64{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0xff, 0, 0, 0, 0, 0, 0, 2}, 16, 1};
  const WgSource next_64{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1}, 16, 1};
  const WgSource mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9}, 16, 1};
  const WgSource v4_9{{192, 0, 2, 9}, 4, 1};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(a, t)) << i;
  EXPECT_FALSE(limiter.allow(same_64, t));
  EXPECT_TRUE(limiter.allow(next_64, t));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(mapped, t)) << i;
  EXPECT_TRUE(limiter.allow(v4_9, t));
}

TEST(WgRateLimiter, TableIsBoundedAndSweptWhenIdle) {
  wg::RateLimiter limiter;
  const wg::Nanos t = ms(1'000'000);
  auto source = [](std::uint32_t i) {
    return WgSource{{10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                    4, 1};
  };
  for (std::uint32_t i = 0; i < wg::RateLimiter::kMaxEntries; ++i) ASSERT_TRUE(limiter.allow(source(i), t));
  // Full: a new address is refused, a known one still has its tokens.
  EXPECT_FALSE(limiter.allow(source(999999), t + ms(10)));
  EXPECT_TRUE(limiter.allow(source(7), t + ms(10)));
  // A second later the idle addresses are forgotten and new ones come in.
  EXPECT_TRUE(limiter.allow(source(999999), t + ms(1010)));
  EXPECT_LE(limiter.entries(), 2u);
}

// The responder is always under load: every sender must prove its address
// with a cookie, and then gets five handshakes at once and twenty a second,
// refused before any key work (RateLimited, not HandshakeFlood).
TEST(WgEngine, HandshakesPerSenderAreLimitedUnderLoad) {
  EnginePair p(std::nullopt, /*b_load=*/0);
  const WgSource here{{10, 0, 0, 2}, 4, 8080};
  const WgSource same_host{{10, 0, 0, 2}, 4, 9090};
  const WgSource elsewhere{{10, 0, 0, 3}, 4, 8080};
  auto initiation = [&] {
    p.clock.advance(1ms);
    return bytes_of(p.a->format_handshake_initiation(p.out, true));
  };
  auto take_cookie = [&](const WgSource& from) {
    WgResult reply = p.deliver(*p.b, initiation(), from);
    ASSERT_EQ(reply.data.size(), WgEngine::kCookieReplySize);
    ASSERT_EQ(p.deliver(*p.a, bytes_of(reply)).outcome, WgOutcome::Done);
  };

  take_cookie(here);
  std::vector<std::string> results;
  for (int i = 0; i < 8; ++i) {
    WgResult r = p.deliver(*p.b, initiation(), here);
    results.push_back(r.outcome == WgOutcome::Error ? std::string(wg_error_name(r.error)) : std::to_string(r.data.size()));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"92", "HandshakeFlood", "HandshakeFlood", "HandshakeFlood",
                                               "HandshakeFlood", "RateLimited", "RateLimited", "RateLimited"}));
  // Another port of the same host shares its bucket; another host has its own.
  take_cookie(same_host);
  WgResult r = p.deliver(*p.b, initiation(), same_host);
  EXPECT_EQ(r.error, WgError::RateLimited);
  take_cookie(elsewhere);
  p.clock.advance(25ms);
  EXPECT_EQ(p.deliver(*p.b, initiation(), elsewhere).data.size(), WgEngine::kResponseSize);
  // A second later the first host is served again.
  p.clock.advance(1s);
  take_cookie(here);
  WgResult response = p.deliver(*p.b, initiation(), here);
  ASSERT_EQ(response.data.size(), WgEngine::kResponseSize);
  EXPECT_EQ(p.deliver(*p.a, bytes_of(response)).data.size(), WgEngine::kKeepaliveSize);
  EXPECT_TRUE(p.a->has_session());
}

}  // namespace
}  // namespace pelko::vpn
