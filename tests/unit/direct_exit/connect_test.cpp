// The DIRECT TCP connect: loopback shortcut, per-attempt and overall
// deadlines, and the dial back-off as callers see it.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "direct_exit/backoff.hpp"
#include "direct_exit/direct_exit.hpp"
#include "direct_fixtures.hpp"
#include "support/coro.hpp"
#include "support/sockets.hpp"

namespace pelko::direct_exit {
namespace {

namespace asio = boost::asio;
using test::dns_fixture;
using test::loopback_server;

using pelko::testing::BlackHole;
using pelko::testing::Fd;
using pelko::testing::listen_tcp;

class DirectConnect : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_state(); }
  static void use(DirectExitSettings s) { test::reset_state(std::move(s)); }
  // Loopback settings that resolve names through the DNS fixture.
  static DirectExitSettings resolving_through(const test::Fixture& dns) {
    auto s = test::loopback_settings();
    s.dns_servers = {loopback_server(dns.port())};
    return s;
  }

  // Connects and returns the peer address the socket reached, or the error text.
  static std::string dial(const std::string& host, std::uint16_t port) {
    std::string out;
    std::string err = test::error_of([&]() -> asio::awaitable<void> {
      auto socket = co_await connect_direct_tcp(host, port);
      tcp::no_delay nd;
      socket.get_option(nd);
      EXPECT_TRUE(nd.value());
      out = socket.remote_endpoint().address().to_string();
    });
    return err.empty() ? out : "error: " + err;
  }
};

TEST_F(DirectConnect, LoopbackTargetsAreDialledPlainly) {
  // No resolvers, no system resolver and no adapter: only the shortcut can succeed.
  std::uint16_t port = 0;
  Fd v4 = listen_tcp(port, "127.0.0.1");
  Fd v4b = listen_tcp(port, "127.0.0.2");

  EXPECT_EQ(dial("localhost", port), "127.0.0.1");
  EXPECT_EQ(dial("LOCALHOST", port), "127.0.0.1");
  EXPECT_EQ(dial("127.0.0.1", port), "127.0.0.1");
  EXPECT_EQ(dial("127.0.0.2", port), "127.0.0.2");

  std::uint16_t port6 = port;
  if (Fd v6 = pelko::testing::listen_loopback_v6(port6); v6.get() >= 0) {
    EXPECT_EQ(dial("::1", port), "::1");
  }
  v4.reset();
  v4b.reset();

  // A failure there is recorded under the host text as given.
  EXPECT_EQ(dial("127.0.0.2", port), "error: Connection refused (os error 111)");
  EXPECT_TRUE(direct_dial_backoff_remaining("127.0.0.2"));
  EXPECT_FALSE(direct_dial_backoff_remaining("127.0.0.1"));
}

TEST_F(DirectConnect, TargetsOffTheLoopbackNeedTheAdapter) {
  EXPECT_EQ(dial("192.0.2.1", 443), "error: No physical network adapter is available for DIRECT traffic");
  EXPECT_EQ(dial("198.18.0.1", 443), "error: 198.18.0.1 is a VPN fake-ip, not a real address");
  auto s = test::loopback_settings();
  s.adapter = "lo";
  use(s);
  EXPECT_EQ(dial("fd00::1", 443), "error: DIRECT IPv6 requires a physical IPv6 route");
  EXPECT_EQ(dial("unknown.test", 443).substr(0, 21), "error: no addresses f");
  // Every one of those failures is recorded.
  EXPECT_TRUE(direct_dial_backoff_remaining("fd00::1"));
  EXPECT_TRUE(direct_dial_backoff_remaining("unknown.test"));
}

// A name resolving to two addresses: the first drops SYNs, so its attempt
// ends at the per-attempt deadline and the second address is tried (in time
// only if the attempt's own deadline ended it, long before the overall one).
TEST_F(DirectConnect, AttemptDeadlineThenNextAddress) {
  std::uint16_t port = testing::free_tcp_port();
  BlackHole hole("127.0.0.2", port);
  Fd live = listen_tcp(port, "127.0.0.3");
  auto dns = dns_fixture("answer", {"--record", "two.test=127.0.0.2+127.0.0.3"});
  auto s = resolving_through(dns);
  s.timeouts.connect_attempt = std::chrono::milliseconds(400);
  s.timeouts.connect_total = std::chrono::seconds(20);
  use(s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dial("two.test", port), "127.0.0.3");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_FALSE(direct_dial_backoff_remaining("two.test"));
}

TEST_F(DirectConnect, OverallDeadlineAndBackoff) {
  std::uint16_t port = testing::free_tcp_port();
  BlackHole hole2("127.0.0.2", port);
  BlackHole hole3("127.0.0.3", port);
  auto dns = dns_fixture("answer", {"--record", "slow.test=127.0.0.2+127.0.0.3", "--record", "single.test=127.0.0.2"});
  auto s = resolving_through(dns);
  s.timeouts.connect_attempt = std::chrono::milliseconds(700);
  s.timeouts.connect_total = std::chrono::milliseconds(1000);
  use(s);

  // One address that never answers: the attempt's own deadline.
  EXPECT_EQ(dial("single.test", port), "error: DIRECT connect timed out");

  // Two: the second attempt runs into the overall deadline.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dial("slow.test", port), "error: direct connect to slow.test:" + std::to_string(port) + " timed out after 1s");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(8));

  // Right after, the host is refused at once, for any port, without a new failure.
  auto remaining = direct_dial_backoff_remaining("slow.test");
  ASSERT_TRUE(remaining);
  EXPECT_EQ(dial("slow.test", 80),
            "error: skipping direct dial to slow.test: backing off ~1s after repeated connect failures");
  EXPECT_LE(*direct_dial_backoff_remaining("slow.test"), *remaining);
  EXPECT_EQ(dns.lines("QUERY").size(), 2u);  // the refused dial resolved nothing

  // After the window the dial runs again; a third failure gives 8 s, shown as ~7s.
  advance_clock_for_tests(std::chrono::seconds(2));
  EXPECT_NE(dial("slow.test", port).find("timed out after 1s"), std::string::npos);
  advance_clock_for_tests(std::chrono::seconds(4));
  EXPECT_NE(dial("slow.test", port).find("timed out after 1s"), std::string::npos);
  advance_clock_for_tests(std::chrono::milliseconds(1));
  EXPECT_EQ(dial("slow.test", port),
            "error: skipping direct dial to slow.test: backing off ~7s after repeated connect failures");
}

TEST_F(DirectConnect, SlowResolutionCountsAgainstTheDeadline) {
  auto dns = dns_fixture("answer", {"--default", "127.0.0.1", "--delay-ms", "10000"});
  auto s = resolving_through(dns);
  s.timeouts.udp_dns = std::chrono::seconds(20);
  s.timeouts.connect_total = std::chrono::milliseconds(800);
  use(s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dial("late.test", 9), "error: direct connect to late.test:9 timed out after 0s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));  // the answer comes at 10 s
  EXPECT_TRUE(direct_dial_backoff_remaining("late.test"));
}

// A listener whose every connection is reset the moment it is accepted.
class ResetOnAccept {
 public:
  ResetOnAccept() : listener_(listen_tcp(port_)), thread_([this] { run(); }) {}
  ~ResetOnAccept() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the accept
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int resets() const { return resets_.load(); }

 private:
  void run() {
    for (;;) {
      Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      pelko::testing::reset_connection(c);
      ++resets_;
    }
  }
  std::uint16_t port_ = 0;
  Fd listener_;
  std::atomic<int> resets_{0};
  std::thread thread_;
};

// A target that accepts and resets at once was reached: the connect
// succeeds and the connection then ends, nothing goes into the back-off,
// and a healthy port of the same host is dialled at once. The reset races
// the reading of the connect's outcome, so the case runs many times, by
// name (the resolved road) and by loopback literal.
TEST_F(DirectConnect, ResetRightAfterAcceptIsAMadeConnection) {
  ResetOnAccept target;
  std::uint16_t healthy_port = 0;
  Fd healthy = listen_tcp(healthy_port);
  auto dns = dns_fixture("answer", {"--record", "reset.test=127.0.0.1"});
  use(resolving_through(dns));
  int runs = 0;
  for (const std::string host : {"reset.test", "127.0.0.1"}) {
    for (int i = 0; i < 60; ++i, ++runs) {
      std::string err = test::error_of([&]() -> asio::awaitable<void> {
        auto socket = co_await connect_direct_tcp(host, target.port());
        std::array<char, 16> buf;
        boost::system::error_code ec;
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_TRUE(ec);  // the end of the stream or the reset, never data
      });
      ASSERT_EQ(err, "") << host << ", run " << i;
      ASSERT_FALSE(direct_dial_backoff_remaining(host)) << host << ", run " << i;
    }
    EXPECT_EQ(dial(host, healthy_port), "127.0.0.1") << host;
  }
  EXPECT_TRUE(pelko::testing::eventually([&] { return target.resets() == runs; }, pelko::testing::kPatience));
}

// The text of a dial run on `loop`: the peer address reached, or the error.
asio::awaitable<std::string> dial_text(std::string host, std::uint16_t port) {
  try {
    auto socket = co_await connect_direct_tcp(host, port);
    co_return socket.remote_endpoint().address().to_string();
  } catch (const Error& e) {
    co_return "error: " + e.text();
  }
}

std::string dial_on(pelko::testing::Loop& loop, const std::string& host, std::uint16_t port) {
  return asio::co_spawn(loop.ctx(), dial_text(host, port), asio::use_future).get();
}

// A dial that fails for want of this process's own descriptors fails that
// dial only: no host goes into the back-off, whether its socket could not be
// made (a loopback literal or name, a name in the answer cache) or the
// resolver's could not (a name to ask), and each is dialled as soon as
// descriptors are free again.
TEST_F(DirectConnect, ADialOutOfDescriptorsPutsNoHostIntoTheBackoff) {
  std::uint16_t port = 0;
  Fd listener = listen_tcp(port);
  auto dns = dns_fixture("answer", {"--record", "asked.test=127.0.0.1", "--record", "cached.test=127.0.0.1"});
  use(resolving_through(dns));
  // The loop's own descriptors (its poller) exist before they run out, as a
  // worker's do; the first dial also puts cached.test in the answer cache.
  pelko::testing::Loop loop;
  ASSERT_EQ(dial_on(loop, "cached.test", port), "127.0.0.1");
  const std::vector<std::string> hosts = {"127.0.0.1", "localhost", "cached.test", "asked.test"};
  {
    pelko::testing::NoFreeDescriptors none;
    for (const auto& host : hosts) {
      EXPECT_EQ(dial_on(loop, host, port), "error: Too many open files (os error 24)") << host;
      EXPECT_FALSE(direct_dial_backoff_remaining(host)) << host;
    }
  }
  for (const auto& host : hosts) EXPECT_EQ(dial_on(loop, host, port), "127.0.0.1") << host;
}

TEST_F(DirectConnect, SuccessClearsTheBackoff) {
  std::uint16_t port = 0;
  Fd listener = listen_tcp(port);
  record_direct_dial_failure("localhost");
  record_direct_dial_failure("localhost");
  advance_clock_for_tests(std::chrono::seconds(4));
  EXPECT_EQ(dial("localhost", port), "127.0.0.1");
  EXPECT_FALSE(direct_dial_backoff_remaining("localhost"));
  record_direct_dial_failure("localhost");
  auto r = direct_dial_backoff_remaining("localhost");
  ASSERT_TRUE(r);
  EXPECT_LE(*r, std::chrono::seconds(2));  // counting starts again at one
}

}  // namespace
}  // namespace pelko::direct_exit
