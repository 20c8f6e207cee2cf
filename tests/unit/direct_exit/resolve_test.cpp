// DIRECT name resolution and the DNS-over-HTTPS exchange against loopback
// fixtures (python UDP DNS and TLS DoH servers).

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "direct_exit/direct_exit.hpp"
#include "direct_exit/dns_message.hpp"
#include "direct_exit/doh.hpp"
#include "direct_fixtures.hpp"

namespace pelko::direct_exit {
namespace {

namespace asio = boost::asio;
using test::dns_fixture;
using test::loopback_server;

std::vector<std::string> resolve(const std::string& host, std::uint16_t port = 443) {
  std::vector<std::string> out;
  test::run([&]() -> asio::awaitable<void> {
    for (const auto& ep : co_await resolve_direct(host, port)) {
      out.push_back(ep.address().to_string() + ":" + std::to_string(ep.port()));
    }
  });
  return out;
}

std::string resolve_error(const std::string& host) {
  return test::error_of([&]() -> asio::awaitable<void> { co_await resolve_direct(host, 80); });
}

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_state(); }
  static void use(DirectExitSettings s) { test::reset_state(std::move(s)); }
};

TEST_F(Resolve, LiteralsNeverTouchTheNetwork) {
  auto dns = dns_fixture("answer", {"--default", "10.9.9.9"});
  auto s = test::loopback_settings();
  s.dns_servers = {loopback_server(dns.port())};
  s.system_resolver = true;
  use(s);

  EXPECT_EQ(resolve("198.20.0.1", 8443), std::vector<std::string>{"198.20.0.1:8443"});
  EXPECT_EQ(resolve("198.17.255.255"), std::vector<std::string>{"198.17.255.255:443"});
  EXPECT_EQ(resolve("fdfe:dcba:9877::1"), std::vector<std::string>{"fdfe:dcba:9877::1:443"});
  EXPECT_EQ(resolve("::1", 80), std::vector<std::string>{"::1:80"});
  EXPECT_EQ(resolve("::ffff:192.0.2.1", 80), std::vector<std::string>{"::ffff:192.0.2.1:80"});
  EXPECT_EQ(resolve_error("198.19.255.255"), "198.19.255.255 is a VPN fake-ip, not a real address");
  EXPECT_EQ(resolve_error("198.18.0.1"), "198.18.0.1 is a VPN fake-ip, not a real address");
  EXPECT_EQ(resolve_error("fdfe:dcba:9876:1::5"), "fdfe:dcba:9876:1::5 is a VPN fake-ip, not a real address");
  test::run([]() -> asio::awaitable<void> {
    for (const auto& ep : co_await resolve_direct("::1", 1)) {
      EXPECT_EQ(ep.address().to_v6().scope_id(), 0u);
    }
  });
  EXPECT_TRUE(dns.lines("QUERY").empty());
}

TEST_F(Resolve, UdpAnswersDropFakeAddressesAndAreCached) {
  test::LogCapture logs;
  auto fake_only = dns_fixture("answer", {"--default", "198.18.0.7"});
  auto mixed = dns_fixture("answer", {"--default", "198.18.0.7+0.0.0.9+203.0.113.9+203.0.113.9"});
  auto s = test::loopback_settings();
  s.dns_servers = {loopback_server(fake_only.port()), loopback_server(mixed.port())};
  use(s);

  EXPECT_EQ(resolve("Example.COM", 443), (std::vector<std::string>{"203.0.113.9:443", "203.0.113.9:443"}));
  EXPECT_EQ(fake_only.lines("QUERY").size(), 1u);
  EXPECT_EQ(mixed.lines("QUERY").size(), 1u);
  EXPECT_NE(mixed.lines("QUERY").front().find(" Example.COM"), std::string::npos);  // sent as received
  EXPECT_TRUE(logs.matching("DIRECT DNS").empty());  // an unusable answer is passed over silently

  // The cache answers with the new port, for any ASCII case of the name.
  EXPECT_EQ(resolve("example.com", 80), (std::vector<std::string>{"203.0.113.9:80", "203.0.113.9:80"}));
  EXPECT_EQ(mixed.lines("QUERY").size(), 1u);
  // Thirty seconds on the entry is too old: the resolvers are asked again.
  advance_clock_for_tests(std::chrono::seconds(30));
  resolve("example.com");
  EXPECT_EQ(mixed.lines("QUERY").size(), 2u);
}

// With no real address anywhere, the error says why: a fake-IP answer was
// refused, or nothing answered before the (turned off) system resolver.
TEST_F(Resolve, FailureNamesAFakeIpAnswer) {
  auto fake_only = dns_fixture("answer", {"--default", "198.18.0.7+198.19.1.1"});
  auto zero_only = dns_fixture("answer", {"--default", "0.0.0.9"});
  auto s = test::loopback_settings();
  s.dns_servers = {loopback_server(zero_only.port()), loopback_server(fake_only.port())};
  use(s);
  EXPECT_EQ(resolve_error("taken.test"),
            "no real addresses for taken.test: the DNS answer was a fake-IP address (198.18.0.0/15), refused");
  s.dns_servers = {loopback_server(zero_only.port())};
  use(s);
  EXPECT_NE(resolve_error("zero.test").find("the system resolver is turned off"), std::string::npos);
}

// Each bad answer is logged and the next resolver answers.
TEST_F(Resolve, BadUdpAnswersMoveOnToTheNextResolver) {
  auto good = dns_fixture("answer", {"--default", "192.0.2.44"});
  struct Case {
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"silent", "dns timeout"},
      {"wrong-id", "dns id mismatch"},
      {"garbage", "short dns"},
      {"oversized", "Message too long (os error 90)"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto bad = dns_fixture(c.mode);
    auto s = test::loopback_settings();
    s.dns_servers = {loopback_server(bad.port()), loopback_server(good.port())};
    use(s);
    EXPECT_EQ(resolve("bad-" + c.mode + ".test"), std::vector<std::string>{"192.0.2.44:443"}) << c.mode;
    EXPECT_EQ(bad.lines("QUERY").size(), 1u) << c.mode;
    auto lines = logs.matching("DIRECT DNS 127.0.0.1 failed for bad-" + c.mode + ".test: " + c.error);
    EXPECT_EQ(lines.size(), 1u) << c.mode << ": " << ::testing::PrintToString(logs.records());
  }

  // A resolver port where nothing listens.
  test::LogCapture logs;
  auto s = test::loopback_settings();
  s.dns_servers = {loopback_server(testing::free_udp_port()), loopback_server(good.port())};
  use(s);
  EXPECT_EQ(resolve("closed.test"), std::vector<std::string>{"192.0.2.44:443"});
  EXPECT_EQ(logs.matching("failed for closed.test: Connection refused (os error 111)").size(), 1u);
}

TEST_F(Resolve, CutAnswerKeepsTheRecordsBeforeTheCut) {
  auto cut = dns_fixture("truncated", {"--default", "192.0.2.1+192.0.2.2"});
  auto cname = dns_fixture("cname", {"--default", "192.0.2.5+192.0.2.6"});
  auto s = test::loopback_settings();
  s.dns_servers = {loopback_server(cut.port())};
  use(s);
  EXPECT_EQ(resolve("cut.test"), std::vector<std::string>{"192.0.2.1:443"});
  s.dns_servers = {loopback_server(cname.port())};
  use(s);
  EXPECT_EQ(resolve("cname.test"), (std::vector<std::string>{"192.0.2.5:443", "192.0.2.6:443"}));
}

TEST_F(Resolve, InvalidNamesNeverReachTheResolvers) {
  auto dns = dns_fixture("answer", {"--default", "192.0.2.1"});
  test::Certs certs("doh.test");
  auto doh = test::doh_fixture(certs, "answer", "192.0.2.2");
  auto s = test::loopback_settings();
  s.dns_servers = {loopback_server(dns.port())};
  s.doh_servers = {loopback_server(doh.port())};
  s.ca_file = certs.ca.string();
  use(s);
  const std::string l63(63, 'a');
  const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  for (const std::string& host : {name253 + "c", name253 + ".", std::string(64, 'x') + ".test", std::string("a..b"),
                                  std::string(".example.com"), std::string("")}) {
    EXPECT_NE(resolve_error(host).find("system resolver is turned off"), std::string::npos) << host;
  }
  EXPECT_TRUE(dns.lines("QUERY").empty());
  EXPECT_TRUE(doh.lines("REQUEST").empty());
  // A name with one trailing dot is fine, and asked for without it.
  EXPECT_EQ(resolve("example.com."), std::vector<std::string>{"192.0.2.1:443"});
  EXPECT_NE(dns.lines("QUERY").at(0).find(" example.com"), std::string::npos);
}

class Doh : public Resolve {
 protected:
  void SetUp() override {
    Resolve::SetUp();
    auto s = test::loopback_settings();
    s.ca_file = certs.ca.string();
    use(s);
  }
  // One exchange with a fixture; the query is for `host` with id 0x5151.
  static std::vector<std::string> exchange(const test::Fixture& doh, const std::string& host = "doh-q.test") {
    std::vector<std::string> out;
    std::string encoded = base64::encode(build_dns_query(0x5151, host), base64::Alphabet::UrlSafe, false);
    test::run([&]() -> asio::awaitable<void> {
      for (const auto& a : co_await query_doh_direct({127, 0, 0, 1}, 1, loopback_server(doh.port()), encoded, 0x5151)) {
        out.push_back(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                      std::to_string(a[3]));
      }
    });
    return out;
  }
  static std::string exchange_error(const test::Fixture& doh) {
    try {
      exchange(doh);
    } catch (const Error& e) {
      return e.text();
    }
    return "";
  }
  test::Certs certs{"doh.test"};
};

TEST_F(Doh, AnswerAndExactRequest) {
  auto doh = test::doh_fixture(certs, "answer", "192.0.2.10+192.0.2.11");
  EXPECT_EQ(exchange(doh, "Mixed.Case.test"), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  std::string encoded = base64::encode(build_dns_query(0x5151, "Mixed.Case.test"), base64::Alphabet::UrlSafe, false);
  EXPECT_EQ(doh.lines("REQUEST"), std::vector<std::string>{"REQUEST 127.0.0.1 GET /dns-query?dns=" + encoded + " HTTP/1.1"});
  EXPECT_EQ(doh.lines("HEADER"), (std::vector<std::string>{"HEADER Host: doh.test",
                                                           "HEADER Accept: application/dns-message",
                                                           "HEADER Connection: close"}));
  EXPECT_EQ(doh.lines("BODY"), std::vector<std::string>{"BODY 0"});
}

TEST_F(Doh, RefusedAnswers) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"status:204", "DNS HTTPS response failed"}, {"status:301", "DNS HTTPS response failed"},
      {"status:503", "DNS HTTPS response failed"}, {"size:65537", "length limit exceeded"},
      {"mismatch", "dns id mismatch"},
  };
  for (const auto& c : cases) {
    auto doh = test::doh_fixture(certs, c.mode, "192.0.2.10");
    EXPECT_EQ(exchange_error(doh), c.error) << c.mode;
  }
  auto exact = test::doh_fixture(certs, "size:65536", "192.0.2.10");
  EXPECT_EQ(exchange(exact), std::vector<std::string>{"192.0.2.10"});
}

TEST_F(Doh, CertificateMustMatchTheNameAndChainToATrustedRoot) {
  auto wrong_name = test::doh_fixture(certs, "answer", "192.0.2.10", /*wrong_name=*/true);
  EXPECT_NE(exchange_error(wrong_name), "");
  EXPECT_TRUE(wrong_name.lines("REQUEST").empty());

  auto right = test::doh_fixture(certs, "answer", "192.0.2.10");
  auto s = test::loopback_settings();  // no extra trust anchor: the test CA is unknown
  use(s);
  EXPECT_NE(exchange_error(right), "");
  EXPECT_TRUE(right.lines("REQUEST").empty());
}

// UDP resolvers that fail hand over to DoH; a DoH address that hangs (before
// or after TLS) is abandoned after its deadline and the next one answers.
TEST_F(Doh, ResolutionFallsBackFromUdpToDoh) {
  test::LogCapture logs;
  auto silent1 = dns_fixture("silent");
  auto silent2 = dns_fixture("silent");
  auto silent3 = dns_fixture("silent");
  auto hang_tls = test::doh_fixture(certs, "hang-tls");
  auto hang_http = test::doh_fixture(certs, "hang-http");
  auto good = test::doh_fixture(certs, "answer", "198.18.0.3+192.0.2.77");
  auto s = test::loopback_settings();
  s.ca_file = certs.ca.string();
  s.dns_servers = {loopback_server(silent1.port()), loopback_server(silent2.port()), loopback_server(silent3.port())};
  s.doh_servers = {loopback_server(hang_tls.port()), loopback_server(hang_http.port()), loopback_server(good.port())};
  s.timeouts.doh = std::chrono::milliseconds(1000);
  use(s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve("via-doh.test", 443), std::vector<std::string>{"192.0.2.77:443"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(3 * 300 + 2 * 1000));
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(logs.matching(": dns timeout").size(), 3u);
  EXPECT_EQ(hang_http.lines("REQUEST").size(), 1u);
  // Cached: the next lookup asks nobody.
  EXPECT_EQ(resolve("via-doh.test", 80), std::vector<std::string>{"192.0.2.77:80"});
  EXPECT_EQ(good.lines("REQUEST").size(), 1u);
  EXPECT_EQ(silent1.lines("QUERY").size(), 1u);
}

// A first DoH answer of fake addresses only goes straight to the system
// resolver: the second DoH address is not asked.
TEST_F(Doh, FakeOnlyDohAnswerGoesToTheSystemResolver) {
  auto fake = test::doh_fixture(certs, "answer", "198.18.0.5");
  auto second = test::doh_fixture(certs, "answer", "192.0.2.8");
  auto s = test::loopback_settings();
  s.ca_file = certs.ca.string();
  s.doh_servers = {loopback_server(fake.port()), loopback_server(second.port())};
  use(s);
  EXPECT_EQ(resolve_error("fake-doh.test"),
            "no real addresses for fake-doh.test: the DNS answer was a fake-IP address (198.18.0.0/15), refused");
  EXPECT_EQ(fake.lines("REQUEST").size(), 1u);
  EXPECT_TRUE(second.lines("REQUEST").empty());
}

}  // namespace
}  // namespace pelko::direct_exit
