// Every plain-request road against real peers on loopback, each started by
// the test and stopped by pid: ss-server, tinyproxy (http and https schemes,
// Basic credentials), microsocks (SOCKS5 with a password), danted (SOCKS5)
// and the own SOCKS4a fixture. A POST body and the answer's fields
// (content-type, set-cookie, location) must arrive intact on every road.

#include <signal.h>

#include <gtest/gtest.h>

#include "plain_test_util.hpp"
#include "common/log.hpp"
#include "proxy_server/plain_request.hpp"
#include "support/test_support.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace {

using namespace testing;
using pelko::testing::Child;
using pelko::testing::free_tcp_port;
using pelko::testing::have_program;
using pelko::testing::TempDir;
using pelko::testing::wait_for_port;
using pelko::testing::write_file;

const std::string kUser = "alice";
const std::string kSecret = "Pw-7f3k9Qz";

// A peer program, ended with SIGTERM (then SIGKILL) by pid.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, std::uint16_t port, const std::filesystem::path& log)
      : child_(argv, {}, log), port_(port), log_(log) {}
  ~Peer() {
    if (child_.pid() > 0 && child_.running()) {
      child_.signal(SIGTERM);
      child_.wait(3s);
    }
  }
  bool ready() { return wait_for_port(port_, 10s); }
  std::string log() { return pelko::testing::read_file(log_); }

 private:
  Child child_;
  std::uint16_t port_;
  std::filesystem::path log_;
};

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

  std::unique_ptr<Peer> start(const std::vector<std::string>& argv, std::uint16_t port) {
    auto p = std::make_unique<Peer>(argv, port, dir_.path() / ("peer-" + std::to_string(port) + ".log"));
    if (!p->ready()) ADD_FAILURE() << argv[0] << " did not start:\n" << p->log();
    return p;
  }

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
    ConnectionSetup s = setup_for(upstream);
    auto a = run_co(handle_http_request(std::move(r), s.upstream, s.blocklist, s.bypass_rules));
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
    auto port = free_tcp_port();
    auto peer = start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kSecret, "-m", cipher}, port);
    post_through(std::string("ss://") + cipher + ":" + kSecret + "@127.0.0.1:" + std::to_string(port));
    // A wrong key: the server never answers; the road ends at its deadline.
    auto saved = plain_road_limits();
    plain_road_limits().shadowsocks_exchange = 1500ms;
    PlainRequest r;
    r.method = "GET";
    r.target = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
    auto a = run_co(handle_http_request(std::move(r),
                                        std::string("ss://") + cipher + ":wrong@127.0.0.1:" + std::to_string(port),
                                        empty_dns_blocklist(), nullptr));
    plain_road_limits() = saved;
    EXPECT_NE(a.status, 200u);
  }
}

TEST_F(PlainPeers, TinyproxyHttpAndHttps) {
  if (!have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto port = free_tcp_port();
  write_file(dir_.path() / "tinyproxy.conf",
             "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nBasicAuth " + kUser +
                 " " + kSecret + "\nMaxClients 50\nLogLevel Info\n");
  auto peer = start({"tinyproxy", "-d", "-c", (dir_.path() / "tinyproxy.conf").string()}, port);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  // tinyproxy itself passes on only one field per name.
  post_through("http://" + kUser + ":" + kSecret + "@" + at, "127.0.0.1", false);
  post_through("https://" + kUser + ":" + kSecret + "@" + at, "127.0.0.1", false);
  // Wrong credentials: the proxy's own refusal comes back as its answer.
  PlainRequest r;
  r.method = "GET";
  r.target = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
  auto refused = run_co(handle_http_request(std::move(r), "http://" + kUser + ":nope@" + at, empty_dns_blocklist(), nullptr));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(origin_->requests().size(), 2u);
}

TEST_F(PlainPeers, MicrosocksWithPassword) {
  if (!have_program("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  auto port = free_tcp_port();
  auto peer = start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", kUser, "-P", kSecret}, port);
  post_through("socks5://" + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(port));
  // The name goes to the proxy, which resolves it.
  post_through("socks5://" + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(port), "localhost");

  // A refused password shows in no answer and no log line.
  std::string logs;
  std::mutex logs_mutex;
  log::init("vivivarirera_rav=trace", log::Style::Never);
  log::set_sink_for_tests([&](std::string_view line) {
    std::lock_guard lock(logs_mutex);
    logs += line;
  });
  PlainRequest r;
  r.method = "GET";
  r.target = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
  auto refused = run_co(handle_http_request(
      std::move(r), "socks5://" + kUser + ":wrong-" + kSecret + "@127.0.0.1:" + std::to_string(port),
      empty_dns_blocklist(), nullptr));
  log::set_sink_for_tests(nullptr);
  EXPECT_EQ(refused.status, 502u);
  EXPECT_TRUE(refused.body.starts_with("Request failed: ")) << refused.body;
  EXPECT_EQ(refused.body.find(kSecret), std::string::npos) << refused.body;
  std::lock_guard lock(logs_mutex);
  EXPECT_NE(logs.find("Request failed"), std::string::npos);
  EXPECT_EQ(logs.find(kSecret), std::string::npos) << logs;
}

// dante speaks no SOCKS4a; the SOCKS4 road is covered by the fixture below.
TEST_F(PlainPeers, DanteSocks5) {
  if (!have_program("danted") || ::geteuid() != 0) GTEST_SKIP() << "danted needs to be installed and run as root";
  auto port = free_tcp_port();
  write_file(dir_.path() / "danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                              "\nexternal: lo\nsocksmethod: none\nclientmethod: none\n"
                                              "user.privileged: root\nuser.unprivileged: nobody\n"
                                              "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                              "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n");
  auto peer = start({"danted", "-f", (dir_.path() / "danted.conf").string(), "-N", "1"}, port);
  post_through("socks5://127.0.0.1:" + std::to_string(port));
  post_through("socks5://127.0.0.1:" + std::to_string(port), "localhost");
}

TEST_F(PlainPeers, Socks4aFixture) {
  auto port = free_tcp_port();
  auto peer = start({"python3", (pelko::testing::source_dir() / "tests/fixtures/upstream/socks4a_server.py").string(),
                     std::to_string(port)},
                    port);
  post_through("socks4://127.0.0.1:" + std::to_string(port), "localhost");
}

}  // namespace
}  // namespace pelko::proxy_server
