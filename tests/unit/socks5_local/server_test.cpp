// The greeting, the request and CONNECT, byte for byte on a real loopback
// server, with DIRECT legs to loopback targets.

#include <algorithm>
#include <random>
#include <unordered_set>

#include "direct_exit/backoff.hpp"
#include "direct_exit/settings.hpp"
#include "relay/log_gate.hpp"
#include "socks5_test_util.hpp"
#include "support/servers.hpp"
#include "traffic/traffic_tracker.hpp"
#include "upstream/bypass_rules.hpp"

namespace pelko::socks5_local::testing {
namespace {

const Bytes kGreeting = bytes({5, 1, 0});
const Bytes kFailure = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
const Bytes kSuccess = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// Nothing leaves loopback: no resolvers, no adapter.
void use_loopback_only_exit() {
  direct_exit::DirectExitSettings s;
  s.system_resolver = false;
  s.adapter = "pelko-none0";
  direct_exit::set_settings_for_tests(s);
  direct_exit::clear_direct_dial_backoff();
  direct_exit::advance_clock_for_tests(std::chrono::seconds(6));
}

relay::DnsBlocklist blocklist_of(std::initializer_list<std::string> names, bool allowlist = false) {
  relay::DnsBlocklist b;
  b.domains = std::make_shared<const std::unordered_set<std::string>>(names);
  b.allowlist = allowlist;
  return b;
}

relay::ConnectionSetup setup_with(std::optional<std::string> upstream = std::nullopt,
                                         relay::DnsBlocklist blocklist = relay::empty_dns_blocklist()) {
  relay::ConnectionSetup s;
  s.upstream = std::move(upstream);
  s.bypass_rules = upstream::compile_bypass_rules({});
  s.blocklist = std::move(blocklist);
  return s;
}

// A TCP echo on 127.0.0.1 that also records the first bytes it received.
class TcpEcho {
 public:
  std::uint16_t port() const { return server_.port(); }
  int accepted() { return server_.accepted(); }
  Bytes first_bytes() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  void serve(int c) {
    Bytes buf(65536);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        if (first_.size() < 64) first_.insert(first_.end(), buf.begin(), buf.begin() + std::min<ssize_t>(n, 64));
      }
      if (!pelko::testing::send_all(c, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(c, SHUT_WR);
  }

  std::mutex mutex_;
  Bytes first_;
  pelko::testing::ScriptedServer server_{[this](int c) { serve(c); }};
};

class Socks5Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    use_loopback_only_exit();
    traffic::init_traffic_stats("proxy_1700000000_1", std::nullopt);
  }
  void TearDown() override { traffic::reset_traffic_stats_for_tests(); }

  // Sends `request` after the greeting and returns what the server wrote
  // until it closed the connection.
  Bytes exchange(Socks5Server& server, const Bytes& greeting, const std::optional<Bytes>& request) {
    Fd c = tcp_connect(server.port());
    send_all(c.get(), greeting);
    Bytes got = recv_n(c.get(), 2);
    if (request) {
      send_all(c.get(), *request);
      Bytes rest = recv_n(c.get(), 100);
      got.insert(got.end(), rest.begin(), rest.end());
    } else {
      ::shutdown(c.get(), SHUT_WR);
      Bytes rest = recv_n(c.get(), 100);
      got.insert(got.end(), rest.begin(), rest.end());
    }
    return got;
  }

  bool eventually_contains(const std::string& text) { return logs_.eventually_contains(text); }

  LogCapture logs_;
};

TEST_F(Socks5Handshake, Greetings) {
  Socks5Server server(setup_with());
  struct Case {
    Bytes greeting;
    Bytes answer;
    std::string log;
  };
  const Case cases[] = {
      {bytes({5, 2, 2, 0}), bytes({5, 0}), ""},
      {bytes({5, 1, 2}), bytes({5, 0xFF}), "SOCKS5 method negotiation failed: no no-auth method offered"},
      {bytes({5, 0}), bytes({5, 0xFF}), "SOCKS5 method negotiation failed: no no-auth method offered"},
      {bytes({4, 1, 0}), bytes({}), "SOCKS5 method negotiation failed: not a SOCKS5 greeting"},
      {bytes({5, 3, 0}), bytes({}), "SOCKS5 method negotiation failed: early eof"},  // two methods missing
  };
  for (const auto& c : cases) {
    Fd fd = tcp_connect(server.port());
    send_all(fd.get(), c.greeting);
    if (c.answer == bytes({5, 0})) {
      EXPECT_EQ(recv_n(fd.get(), 2), c.answer);
      continue;
    }
    if (c.answer.empty()) ::shutdown(fd.get(), SHUT_WR);
    // The answer (if any), then the connection closes.
    EXPECT_EQ(recv_n(fd.get(), 10), c.answer);
    ASSERT_TRUE(eventually_contains(c.log)) << c.log;
  }
}

TEST_F(Socks5Handshake, UnreadableAndRefusedRequests) {
  Socks5Server server(setup_with());
  struct Case {
    std::optional<Bytes> request;  // nullopt: the client ends after the greeting
    Bytes reply;
    std::string log;
  };
  const Bytes rep7 = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
  const Case cases[] = {
      {std::nullopt, kFailure, "SOCKS5 request parse failed: early eof"},
      {bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), kFailure, "SOCKS5 request parse failed: bad SOCKS5 request version"},
      {bytes({5, 1, 0, 5}), kFailure,
       "SOCKS5 request parse failed: unsupported SOCKS5 address type 0x05"},
      {bytes({5, 1, 0, 0}), kFailure, "SOCKS5 request parse failed: unsupported SOCKS5 address type 0x00"},
      {bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), rep7, "SOCKS5 unsupported command 0x02"},
      {bytes({5, 2, 0, 5}), kFailure, "unsupported SOCKS5 address type 0x05"},  // parsed before the command
      {bytes({5, 0xFF, 7, 1, 127, 0, 0, 1, 0, 80}), rep7, "SOCKS5 unsupported command 0xff"},
  };
  for (const auto& c : cases) {
    Fd fd = tcp_connect(server.port());
    send_all(fd.get(), kGreeting);
    ASSERT_EQ(recv_n(fd.get(), 2), bytes({5, 0}));
    if (c.request) {
      send_all(fd.get(), *c.request);
    } else {
      ::shutdown(fd.get(), SHUT_WR);
    }
    EXPECT_EQ(recv_n(fd.get(), 10), c.reply) << c.log;
    EXPECT_TRUE(closed_without_data(fd.get())) << c.log;
    EXPECT_TRUE(eventually_contains(c.log)) << c.log;
  }
  // A truncated request is answered only once it is complete or the client ends.
  Fd fd = tcp_connect(server.port());
  send_all(fd.get(), kGreeting + bytes({5, 1, 0, 3, 10, 'a', 'b'}));
  ASSERT_EQ(recv_n(fd.get(), 2), bytes({5, 0}));
  pollfd p{fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(recv_n(fd.get(), 10), kFailure);
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
}

TEST_F(Socks5Handshake, ConnectTunnelsBytesExactly) {
  TcpEcho echo;
  Socks5Server server(setup_with());
  // A non-zero RSV byte is accepted, and bytes sent right behind the
  // request (here the start of a TLS hello) reach the target unchanged.
  const Bytes hello = bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01});
  Fd fd = tcp_connect(server.port());
  send_all(fd.get(), kGreeting + bytes({5, 1, 0x7E, 1, 127, 0, 0, 1}) + port_bytes(echo.port()) + hello);
  ASSERT_EQ(recv_n(fd.get(), 2 + 10), bytes({5, 0}) + kSuccess);
  EXPECT_EQ(recv_n(fd.get(), hello.size()), hello);

  // 1 MiB both ways, written while reading.
  Bytes payload(1 << 20);
  std::mt19937 rng(5);
  for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
  std::thread writer([&] { send_all(fd.get(), payload); ::shutdown(fd.get(), SHUT_WR); });
  Bytes back = recv_n(fd.get(), payload.size() + 1);
  writer.join();
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
  const Bytes first = echo.first_bytes();
  ASSERT_GE(first.size(), hello.size());
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 6), hello);

  // One request for the target, the tunnel's bytes once it has ended.
  auto tracker = traffic::current_traffic_stats();
  ASSERT_TRUE(eventually([&] {
    auto d = tracker->domain("127.0.0.1");
    return d && d->bytes_sent == payload.size() + hello.size();
  }));
  auto d = tracker->domain("127.0.0.1");
  EXPECT_EQ(d->request_count, 1u);
  EXPECT_EQ(d->bytes_received, payload.size() + hello.size());
  EXPECT_TRUE(logs_.contains("SOCKS5 CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " (upstream=DIRECT)"));

  // A name (the loopback name is dialled plainly) and an IPv6 literal.
  for (const Bytes& target : {bytes({3, 9}) + text_bytes("localhost"), bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}) {
    Fd c = tcp_connect(server.port());
    send_all(c.get(), kGreeting + bytes({5, 1, 0}) + target + port_bytes(echo.port()));
    ASSERT_EQ(recv_n(c.get(), 12), bytes({5, 0}) + (target[0] == 3 ? kSuccess : kFailure));
    if (target[0] == 3) {
      send_all(c.get(), text_bytes("ping"));
      EXPECT_EQ(recv_n(c.get(), 4), text_bytes("ping"));
    }
  }
  EXPECT_TRUE(eventually([&] { return tracker->domain("localhost").has_value(); }));
}

TEST_F(Socks5Handshake, BlockedTargetsAreRefusedAndNotCounted) {
  TcpEcho echo;
  {
    Socks5Server server(setup_with(std::nullopt, blocklist_of({"blocked.test"})));
    for (const char* name : {"blocked.test", "www.Blocked.test"}) {
      std::string n = name;
      Bytes got = exchange(server, kGreeting, bytes({5, 1, 0, 3, static_cast<int>(n.size())}) + text_bytes(n) + port_bytes(443));
      EXPECT_EQ(got, bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0})) << name;
      EXPECT_TRUE(eventually_contains("[blocklist] Blocked SOCKS5 CONNECT to " + n));
    }
  }
  {
    // Allowlist mode: everything not listed is refused.
    Socks5Server server(setup_with(std::nullopt, blocklist_of({"allowed.test"}, true)));
    Bytes got = exchange(server, kGreeting, bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()));
    EXPECT_EQ(got, bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
  EXPECT_EQ(traffic::current_traffic_stats()->requests(), 0u);
  EXPECT_FALSE(logs_.contains("(upstream=DIRECT)"));
}

TEST_F(Socks5Handshake, FailedConnectsAreAnsweredAndLogsThrottled) {
  Socks5Server server(setup_with());
  const std::uint16_t closed = free_port();
  const Bytes request = bytes({5, 1, 0, 1, 127, 0, 0, 3}) + port_bytes(closed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(server, kGreeting, request), bytes({5, 0}) + kFailure);
  const std::string line = "SOCKS5 CONNECT to 127.0.0.3:" + std::to_string(closed) + " failed: ";
  ASSERT_TRUE(eventually_contains(line));
  EXPECT_EQ(logs_.count(line), 1u);
  // The failed attempt still counted its request.
  EXPECT_EQ(traffic::current_traffic_stats()->domain("127.0.0.3")->request_count, 3u);

  // The first line after the quiet period names the failures held back.
  const std::string key = "socks5-connect:127.0.0.4:" + std::to_string(closed);
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay::should_log_throttled_at(key, now - 40s).first);
  ASSERT_FALSE(relay::should_log_throttled_at(key, now - 35s).first);
  ASSERT_FALSE(relay::should_log_throttled_at(key, now - 34s).first);
  EXPECT_EQ(exchange(server, kGreeting, bytes({5, 1, 0, 1, 127, 0, 0, 4}) + port_bytes(closed)),
            bytes({5, 0}) + kFailure);
  EXPECT_TRUE(eventually_contains("SOCKS5 CONNECT to 127.0.0.4:" + std::to_string(closed) + " failed: "));
  EXPECT_TRUE(eventually_contains("(2 more suppressed in last 30s)"));

  // IPv6 targets reach the connector without brackets; the failure names
  // the address that was dialled as every endpoint is written, in brackets,
  // also when the client sent it as a name in another spelling. A name that
  // reads as no host (an invalid one shown with U+FFFD, an empty one, one
  // holding a NUL) is refused before anything is dialled.
  Bytes v6 = bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(closed);
  EXPECT_EQ(exchange(server, kGreeting, v6), bytes({5, 0}) + kFailure);
  EXPECT_TRUE(eventually_contains("SOCKS5 CONNECT to [2001:db8::1]:" + std::to_string(closed) + " failed: "));
  const std::string v6_name = "FD00:0066::0030";
  EXPECT_EQ(exchange(server, kGreeting,
                     bytes({5, 1, 0, 3, static_cast<int>(v6_name.size())}) + text_bytes(v6_name) + port_bytes(closed)),
            bytes({5, 0}) + kFailure);
  EXPECT_TRUE(eventually_contains("SOCKS5 CONNECT to [fd00:66::30]:" + std::to_string(closed) + " failed: "));
  Bytes odd = bytes({5, 1, 0, 3, 4, 'a', 0xFF, 'b', 'c'}) + port_bytes(80);
  EXPECT_EQ(exchange(server, kGreeting, odd), bytes({5, 0}) + kFailure);
  EXPECT_TRUE(eventually_contains("SOCKS5 CONNECT to a\xEF\xBF\xBD" "bc:80 failed: invalid target host"));
  EXPECT_EQ(exchange(server, kGreeting, bytes({5, 1, 0, 3, 0, 0, 80})), bytes({5, 0}) + kFailure);
  EXPECT_TRUE(eventually_contains("SOCKS5 CONNECT to :80 failed: invalid target host"));

  // A name holding a NUL and the unspecified address, which connect() reads
  // as this machine, are refused as invalid target hosts although the port
  // they name is open on loopback: nothing is dialled.
  TcpEcho open;
  const std::string port_text = std::to_string(open.port());
  struct Case {
    Bytes request;
    std::string shown;  // the host in the log line
  } cases[] = {
      {bytes({5, 1, 0, 3, 6, '1', '2', '7', '.', '1', 0}) + port_bytes(open.port()), "127.1\\x00"},
      {bytes({5, 1, 0, 1, 0, 0, 0, 0}) + port_bytes(open.port()), "0.0.0.0"},
      {bytes({5, 1, 0, 3, 1, '0'}) + port_bytes(open.port()), "0"},
      {bytes({5, 1, 0, 3, 3, '0', 'x', '0'}) + port_bytes(open.port()), "0x0"},
      {bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + port_bytes(open.port()), "[::]"},
      {bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}) + port_bytes(open.port()),
       "[::ffff:0.0.0.0]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(server, kGreeting, c.request), bytes({5, 0}) + kFailure) << c.shown;
    EXPECT_TRUE(eventually_contains("SOCKS5 CONNECT to " + c.shown + ":" + port_text + " failed: invalid target host"))
        << c.shown;
  }
  EXPECT_EQ(open.accepted(), 0);
  EXPECT_FALSE(logs_.contains("SOCKS5 CONNECT 127.1"));
}

TEST_F(Socks5Handshake, UpstreamIsLoggedWithoutCredentials) {
  const std::uint16_t closed = free_port();
  Socks5Server server(setup_with("socks5://agent:hunter2@127.0.0.1:" + std::to_string(closed)));
  EXPECT_EQ(exchange(server, kGreeting, bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(closed)),
            bytes({5, 0}) + kFailure);
  ASSERT_TRUE(eventually_contains("SOCKS5 CONNECT to 127.0.0.1:" + std::to_string(closed) + " failed: "));
  EXPECT_TRUE(logs_.contains("(upstream=socks5://127.0.0.1:" + std::to_string(closed) + ")"));
  EXPECT_FALSE(logs_.contains("hunter2"));
  EXPECT_FALSE(logs_.contains("agent"));
}

}  // namespace
}  // namespace pelko::socks5_local::testing
