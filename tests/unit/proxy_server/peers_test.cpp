// Every plain-request road against real peers on loopback, each started by
// the test and stopped by pid: ss-server, tinyproxy (http and https schemes,
// Basic credentials), microsocks (SOCKS5 with a password), danted (SOCKS5)
// and the own SOCKS4a fixture. A POST body and the answer's fields
// (content-type, set-cookie, location) must arrive intact on every road.

#include <gtest/gtest.h>

#include "plain_test_util.hpp"
#include "proxy_server/plain_request.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace {

using namespace testing;

const std::string kUser = "alice";
const std::string kSecret = "Pw-7f3k9Qz";

// The origin: echoes the method and body, and answers with the fields a
// browser must see unchanged, chunked.
std::string echo_answer(const OriginRequest& r) {
  std::string body = "echo " + r.start_line.substr(0, r.start_line.find(' ')) + ": " + r.body;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return "HTTP/1.1 201 Created\r\nContent-Type: application/x-echo\r\nSet-Cookie: a=1; Path=/\r\n"
         "Set-Cookie: b=2\r\nLocation: /created/1\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + body + "\r\n0\r\n\r\n";
}

class PlainPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    traffic::init_traffic_stats("proxy_1_1", std::nullopt);
    origin_ = std::make_unique<Origin>([](int fd, const OriginRequest& r) { send_all(fd, echo_answer(r)); });
  }
  void TearDown() override { traffic::reset_traffic_stats_for_tests(); }

  // A POST through the upstream; checks the answer and what the origin got.
  // `all_cookies`: false for a proxy known to keep only one field of a name.
  void post_through(const std::string& upstream, const std::string& host = "127.0.0.1", bool all_cookies = true) {
    SCOPED_TRACE(upstream);
    const std::string body = "field=value&n=" + std::to_string(++posts_);
    PlainRequest r;
    r.method = "POST";
    r.target = "http://" + host + ":" + std::to_string(origin_->port()) + "/submit?x=1";
    r.headers = {{"host", host + ":" + std::to_string(origin_->port())},
                 {"content-type", "application/x-www-form-urlencoded"},
                 {"content-length", std::to_string(body.size())},
                 {"proxy-authorization", "Basic YnJvd3Nlcjpub3Q="}};
    r.body = body;
    relay::ConnectionSetup s = setup_for(upstream);
    auto a = run_co_to_end(handle_http_request(std::move(r), s.upstream, s.blocklist, s.bypass_rules));
    EXPECT_EQ(a.status, 201u) << a.body;
    EXPECT_EQ(a.body, "echo POST: " + body);
    auto field = [&a](std::string_view n) {
      std::vector<std::string> v;
      for (const auto& [k, x] : a.headers) {
        if (k == n) v.push_back(x);
      }
      return v;
    };
    EXPECT_EQ(field("content-type"), std::vector<std::string>{"application/x-echo"});
    if (all_cookies) {
      EXPECT_EQ(field("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
    } else {
      EXPECT_FALSE(field("set-cookie").empty());
    }
    EXPECT_EQ(field("location"), std::vector<std::string>{"/created/1"});
    EXPECT_TRUE(field("transfer-encoding").empty());
    auto got = origin_->requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().body, body);
    EXPECT_EQ(got.back().field("content-type"), "application/x-www-form-urlencoded");
    EXPECT_NE(got.back().field("proxy-authorization"), "Basic YnJvd3Nlcjpub3Q=");
    auto counted = traffic::current_traffic_stats()->domain(host);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->request_count, static_cast<std::uint64_t>(posts_for_[host] += 1));
  }

  TempDir dir_;
  std::unique_ptr<Origin> origin_;
  int posts_ = 0;
  std::map<std::string, int> posts_for_;
};

TEST_F(PlainPeers, Direct) { post_through("DIRECT"); }

TEST_F(PlainPeers, ShadowsocksServer) {
  if (!have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  for (const char* cipher : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto peer = start_ss_server(dir_.path(), kSecret, cipher);
    const auto port = peer.port();
    post_through(std::string("ss://") + cipher + ":" + kSecret + "@127.0.0.1:" + std::to_string(port));
    // A wrong key: the server never answers; the road ends at its deadline.
    PlainRoadLimits limits;
    limits.shadowsocks_exchange = 1500ms;
    set_plain_road_limits_for_tests(limits);
    PlainRequest r;
    r.method = "GET";
    r.target = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
    auto a = run_co_to_end(handle_http_request(std::move(r),
                                        std::string("ss://") + cipher + ":wrong@127.0.0.1:" + std::to_string(port),
                                        relay::empty_dns_blocklist(), nullptr));
    set_plain_road_limits_for_tests(PlainRoadLimits{});
    EXPECT_NE(a.status, 200u);
  }
}

TEST_F(PlainPeers, TinyproxyHttpAndHttps) {
  if (!have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto peer = start_tinyproxy(dir_.path(), kUser, kSecret, 50, "Info");
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  // tinyproxy itself passes on only one field per name.
  post_through("http://" + kUser + ":" + kSecret + "@" + at, "127.0.0.1", false);
  post_through("https://" + kUser + ":" + kSecret + "@" + at, "127.0.0.1", false);
  // Wrong credentials: the proxy's own refusal comes back as its answer.
  PlainRequest r;
  r.method = "GET";
  r.target = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
  auto refused = run_co_to_end(handle_http_request(std::move(r), "http://" + kUser + ":nope@" + at, relay::empty_dns_blocklist(), nullptr));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(origin_->requests().size(), 2u);
}

TEST_F(PlainPeers, MicrosocksWithPassword) {
  if (!have_program("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  auto peer = start_microsocks(dir_.path(), kUser, kSecret);
  const auto port = peer.port();
  post_through("socks5://" + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(port));
  // The name goes to the proxy, which resolves it.
  post_through("socks5://" + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(port), "localhost");

  // A refused password shows in no answer and no log line.
  std::optional<LogCapture> logs(std::in_place);
  PlainRequest r;
  r.method = "GET";
  r.target = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
  auto refused = run_co_to_end(handle_http_request(
      std::move(r), "socks5://" + kUser + ":wrong-" + kSecret + "@127.0.0.1:" + std::to_string(port),
      relay::empty_dns_blocklist(), nullptr));
  const std::string logged = logs->text();
  logs.reset();
  EXPECT_EQ(refused.status, 502u);
  EXPECT_TRUE(refused.body.starts_with("Request failed: ")) << refused.body;
  EXPECT_EQ(refused.body.find(kSecret), std::string::npos) << refused.body;
  EXPECT_NE(logged.find("Request failed"), std::string::npos);
  EXPECT_EQ(logged.find(kSecret), std::string::npos) << logged;
}

// dante speaks no SOCKS4a; the SOCKS4 road is covered by the fixture below.
TEST_F(PlainPeers, DanteSocks5) {
  if (!have_program("danted") || ::geteuid() != 0) GTEST_SKIP() << "danted needs to be installed and run as root";
  auto peer = start_danted(dir_.path());
  post_through("socks5://127.0.0.1:" + std::to_string(peer.port()));
  post_through("socks5://127.0.0.1:" + std::to_string(peer.port()), "localhost");
}

TEST_F(PlainPeers, Socks4aFixture) {
  auto peer = start_socks4a_fixture(dir_.path());
  post_through("socks4://127.0.0.1:" + std::to_string(peer.port()), "localhost");
}

}  // namespace
}  // namespace pelko::proxy_server
