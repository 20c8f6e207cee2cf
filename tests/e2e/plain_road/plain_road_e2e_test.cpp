// Plain HTTP requests through the built worker (`proxy start`), sent by curl
// and wrk to a Python origin on loopback, DIRECT and through real upstreams
// (ss-server, the SOCKS4a fixture, microsocks, danted, tinyproxy). After each
// run the worker is stopped by deleting its record, and the statistics file
// must count exactly the requests that were answered.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/peers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"
#include "traffic/traffic_stats.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

const std::string kUser = "alice";
const std::string kSecret = "Pw-7f3k9Qz";

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string error;  // curl's complaint when it failed

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
};

// Splits `curl -i` output: the last head (interim answers skipped) and the body.
Answer parse_curl(const std::string& out) {
  Answer a;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) return a;
    std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    std::size_t sp = head.find(' ');
    a.status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (a.status >= 100 && a.status < 200) continue;
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      std::size_t next = head.find("\r\n", line + 2);
      std::string field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      auto colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t v = colon + 1;
        while (v < field.size() && field[v] == ' ') ++v;
        a.fields.emplace_back(name, field.substr(v));
      }
      line = next;
    }
    a.body = out.substr(pos);
    return a;
  }
}

class PlainRoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = tmp_.path() / "cache";
    const auto port = free_tcp_port();
    origin_.emplace(std::vector<std::string>{python(), fixture_script("plain_road", "origin.py").string(),
                                             std::to_string(port)},
                    port, tmp_.path() / "origin.log");
  }
  void TearDown() override {
    if (process_alive(worker_.pid)) ::kill(static_cast<pid_t>(worker_.pid), SIGKILL);
  }

  RunOptions env(const EnvMap& more = {}) {
    EnvMap env{{"PELKO_PROXY_WATCHDOG_INTERVAL_MS", "200"}};
    for (const auto& [k, v] : more) env[k] = v;
    RunOptions o = worker_options(cache_, tmp_.path(), env);
    o.timeout = 60s;
    return o;
  }

  // `proxy start` with the given arguments; remembers the worker.
  void start_worker(const std::vector<std::string>& args, const EnvMap& more = {}) {
    worker_ = testing::start_worker(args, env(more), cache_, tmp_.path());
    proxy_port_ = worker_.port;
  }

  std::string origin(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(origin_->port()) + path;
  }

  // One request through the worker with curl (redirects never followed).
  Answer curl(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-S", "-i", "--max-time", "70", "-x",
                                  "http://127.0.0.1:" + std::to_string(proxy_port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = run_process(argv, env());
    Answer a = parse_curl(r.out);
    if (r.exit_code != 0) a.error = r.err;
    return a;
  }

  // wrk with absolute-form targets; returns the number of answered requests
  // (0 on any error, which fails the test).
  std::uint64_t wrk(const std::string& url, const std::string& duration) {
    fs::path script = tmp_.path() / "abs.lua";
    write_file(script, "wrk.path = \"" + url + "\"\n");
    auto r = run_process({"wrk", "-t2", "-c8", "-d" + duration, "-s", script.string(),
                          "http://127.0.0.1:" + std::to_string(proxy_port_) + "/"},
                         env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("Socket errors"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Non-2xx"), std::string::npos) << r.out;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"((\d+) requests in)"))) {
      ADD_FAILURE() << r.out;
      return 0;
    }
    return std::stoull(m[1]);
  }

  // Deletes the record; the worker flushes its counters and ends. Returns
  // the statistics it left behind.
  traffic::TrafficStats stop_and_read_stats() {
    EXPECT_TRUE(end_worker_by_record(worker_, cache_));
    // The worker ended cleanly: no sanitizer report, no panic in its log.
    EXPECT_TRUE(fs::exists(worker_.log));
    std::string log = read_file(worker_.log);
    for (const char* bad : {"AddressSanitizer", "runtime error:", "PANIC"}) {
      EXPECT_EQ(log.find(bad), std::string::npos) << log;
    }
    fs::path file = cache_ / "traffic_stats" / (worker_.id + ".json");
    EXPECT_TRUE(fs::exists(file));
    auto stats = traffic::parse_traffic_stats(read_file(file));
    EXPECT_TRUE(stats.has_value());
    return stats.value_or(traffic::TrafficStats{});
  }

  // Three seconds of wrk on the name localhost, then the worker's end: its
  // statistics count `answered` requests for 127.0.0.1 and what wrk saw
  // answered for localhost. wrk stops with requests in flight: those the
  // worker answered count too.
  void load_then_check_stats(std::uint64_t answered) {
    std::uint64_t loaded = wrk(origin("/length?n=2000", "localhost"), "3s");
    EXPECT_GT(loaded, 100u);
    auto stats = stop_and_read_stats();
    EXPECT_EQ(requests_for(stats, "127.0.0.1"), answered);
    EXPECT_GE(requests_for(stats, "localhost"), loaded);
    EXPECT_LE(requests_for(stats, "localhost"), loaded + 8);
  }

  static std::uint64_t requests_for(const traffic::TrafficStats& stats, const std::string& domain) {
    auto it = stats.domains.find(domain);
    return it == stats.domains.end() ? 0 : it->second.request_count;
  }

  // The checks every road must pass: a POST body, the answer's fields, a
  // chunked body, a redirect passed on. Returns the number of answered requests.
  std::uint64_t common_requests(bool all_cookies = true) {
    auto posted = curl(origin("/echo"), {"--data-binary", "name=blue&n=1", "-H", "Content-Type: text/plain"});
    EXPECT_EQ(posted.status, 200) << posted.error;
    EXPECT_EQ(posted.body, "POST /echo name=blue&n=1");
    EXPECT_EQ(posted.values("content-type"), std::vector<std::string>{"application/x-echo"});
    if (all_cookies) {
      EXPECT_EQ(posted.values("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
    } else {
      EXPECT_FALSE(posted.values("set-cookie").empty());
    }
    EXPECT_EQ(posted.values("location"), std::vector<std::string>{"/somewhere"});

    auto chunked = curl(origin("/chunked?n=300000"));
    EXPECT_EQ(chunked.status, 200) << chunked.error;
    EXPECT_EQ(chunked.body.size(), 300000u);
    EXPECT_TRUE(chunked.values("transfer-encoding").empty());

    auto redirect = curl(origin("/redirect"));
    EXPECT_EQ(redirect.status, 302) << redirect.error;
    EXPECT_EQ(redirect.values("location"), std::vector<std::string>{"/echo"});
    EXPECT_FALSE(redirect.values("set-cookie").empty());
    return 3;
  }

  TempDir tmp_;
  fs::path cache_;
  std::optional<PeerProcess> origin_;
  StartedWorker worker_;
  std::uint16_t proxy_port_ = 0;
};

TEST_F(PlainRoadE2E, Direct) {
  start_worker({});
  std::uint64_t answered = common_requests();

  const std::string too_large = "Direct answer larger than 10485760 bytes";
  struct Case {
    std::string path;
    int status;
    std::size_t body;
  };
  for (const auto& c : std::vector<Case>{{"/length?n=10485760", 200, 10485760},
                                         {"/close?n=250000", 200, 250000},
                                         {"/length?n=10485761", 502, too_large.size()},
                                         {"/close?n=10485761", 502, too_large.size()}}) {
    auto a = curl(origin(c.path));
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.error;
    EXPECT_EQ(a.body.size(), c.body) << c.path;
    if (c.status == 200) ++answered;
    else EXPECT_EQ(a.body, too_large) << c.path;
  }
  auto head = curl(origin("/echo"), {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.values("content-length"), std::vector<std::string>{"11"});  // "HEAD /echo "
  ++answered;
  // Two requests on one connection.
  auto twice = run_process({"curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ", "-x",
                            "http://127.0.0.1:" + std::to_string(proxy_port_), origin("/echo"), origin("/echo")},
                           env());
  EXPECT_EQ(twice.out, "1 0 ") << twice.err;
  answered += 2;

  load_then_check_stats(answered);
}

TEST_F(PlainRoadE2E, Shadowsocks) {
  if (!have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  auto peer = start_ss_server(tmp_.path(), kSecret, "aes-256-gcm");
  start_worker({"--host", "127.0.0.1", "--proxy-port", std::to_string(peer.port()), "--type", "ss"},
               {{"PELKO_PROXY_USERNAME", "aes-256-gcm"}, {"PELKO_PROXY_PASSWORD", kSecret}});
  std::uint64_t answered = common_requests();
  auto stats = stop_and_read_stats();
  EXPECT_EQ(requests_for(stats, "127.0.0.1"), answered);
}

TEST_F(PlainRoadE2E, Socks4aFixture) {
  auto peer = start_socks4a_fixture(tmp_.path());
  start_worker({"--upstream", "socks4://127.0.0.1:" + std::to_string(peer.port())});
  std::uint64_t answered = common_requests();
  auto stats = stop_and_read_stats();
  EXPECT_EQ(requests_for(stats, "127.0.0.1"), answered);
}

TEST_F(PlainRoadE2E, MicrosocksWithPassword) {
  if (!have_program("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  auto peer = start_microsocks(tmp_.path(), kUser, kSecret);
  start_worker({"--host", "127.0.0.1", "--proxy-port", std::to_string(peer.port()), "--type", "socks5"},
               {{"PELKO_PROXY_USERNAME", kUser}, {"PELKO_PROXY_PASSWORD", kSecret}});
  std::uint64_t answered = common_requests();
  // The name is resolved by the proxy.
  auto named = curl(origin("/echo", "localhost"));
  EXPECT_EQ(named.status, 200) << named.error;
  auto stats = stop_and_read_stats();
  EXPECT_EQ(requests_for(stats, "127.0.0.1"), answered);
  EXPECT_EQ(requests_for(stats, "localhost"), 1u);
}

// Through an http upstream the worker keeps its connection to the upstream
// from one request to the next. When a connection kept so ends without a
// byte of answer after a request went out on it, the upstream may have read
// the request and acted on it: a POST or PATCH (a form sent, a purchase) gets
// 502 and is not sent again, while an idempotent request goes out once more
// on a new connection and is answered, as a browser would do itself. The
// next request is served either way. Six refusals on one client: libcurl
// gives up on its own after five attempts of one handle, and each refusal
// must still say why.
TEST_F(PlainRoadE2E, AnUnansweredRequestIsSentAgainOnlyWhenIdempotent) {
  ReadyProcess upstream({python(), fixture_script("plain_road", "hangup_proxy.py").string()}, {},
                        tmp_.path() / "hangup_proxy.log");
  start_worker({"--upstream", "http://127.0.0.1:" + std::to_string(upstream.port())});
  const std::string body = "item=7&qty=1";
  const std::string not_again = "; the request was not sent again, as the upstream may have read it";
  struct Case {
    std::string method;
    std::string how;     // how the upstream ends the connection instead of answering (hangup_proxy.py)
    std::string reason;  // what ended it, as the 502 says; empty when the request is sent again
  };
  const std::vector<Case> cases = {
      // The body left unread makes the upstream's close a reset.
      {"POST", "head", "Recv failure: Connection reset by peer"},
      {"POST", "body", "Empty reply from server"},
      {"POST", "reset", "Recv failure: Connection reset by peer"},
      {"PATCH", "body", "Empty reply from server"},
      {"PATCH", "reset", "Recv failure: Connection reset by peer"},
      {"POST", "body", "Empty reply from server"},
      {"GET", "body", ""},
      {"PUT", "reset", ""},
  };
  // Where the upstream saw each request for `target`: "<connection> <place>".
  const auto seen = [&upstream](const std::string& method, const std::string& target) {
    std::vector<std::string> out;
    const std::string tail = " " + method + " " + target;
    for (const auto& line : upstream.lines("REQUEST ")) {
      if (line.ends_with(tail)) out.push_back(line.substr(8, line.size() - 8 - tail.size()));
    }
    return out;
  };
  std::uint64_t answered = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string row = c.method + " " + c.how;
    // Answered first, so that the connection the request goes on is a kept one.
    auto first = curl("http://shop.test/ok/" + std::to_string(i));
    ASSERT_EQ(first.status, 200) << row << ": " << first.error;

    const std::string target = "http://shop.test/hangup/" + c.how + "/" + std::to_string(i);
    std::vector<std::string> args;
    if (c.method != "GET") args = {"-X", c.method, "--data-binary", body};
    auto a = curl(target, args);
    const auto sightings = seen(c.method, target);
    ASSERT_FALSE(sightings.empty()) << row;
    EXPECT_FALSE(sightings[0].ends_with(" 0")) << row << ": not on a kept connection: " << sightings[0];
    if (c.reason.empty()) {
      EXPECT_EQ(a.status, 200) << row << ": " << a.error;
      EXPECT_EQ(a.body, c.method + " " + target + " " + (c.method == "GET" ? "" : body)) << row;
      EXPECT_EQ(sightings.size(), 2u) << row;
      EXPECT_TRUE(sightings.size() < 2 || sightings[1].ends_with(" 0")) << row << ": " << sightings[1];
      ++answered;
    } else {
      EXPECT_EQ(a.status, 502) << row << ": " << a.error;
      EXPECT_EQ(a.body, "Request failed: " + c.reason + not_again) << row;
      EXPECT_EQ(sightings.size(), 1u) << row;
    }

    auto next = curl("http://shop.test/ok/next-" + std::to_string(i));
    EXPECT_EQ(next.status, 200) << row << ": " << next.error;
    EXPECT_EQ(next.body, "GET http://shop.test/ok/next-" + std::to_string(i) + " ") << row;
    answered += 2;
  }
  // A request that got no answer is not counted.
  EXPECT_EQ(requests_for(stop_and_read_stats(), "shop.test"), answered);
}

// One reading of a plain request's target on every road: the host and port
// that the lists judged, then the path and query as the browser wrote them,
// dot segments, escapes, an empty query and raw bytes kept. A backslash ends
// an http URL's authority and reads as a slash in its path, as the URL parser
// reads it. User information in the URL goes to no target (a browser never
// sends its credentials that way), and port 0 or one above 65535 is no
// destination. The requests are written raw: curl would rewrite these targets.
TEST_F(PlainRoadE2E, EveryRoadSendsTheTargetAsWritten) {
  struct Road {
    std::string name;
    std::vector<std::string> args;
    EnvMap env;
  };
  auto socks4 = start_socks4a_fixture(tmp_.path());
  std::vector<Road> roads = {{"DIRECT", {}, {}},
                             {"socks4", {"--upstream", "socks4://127.0.0.1:" + std::to_string(socks4.port())}, {}}};
  std::optional<PeerProcess> ss;
  if (have_program("ss-server")) {
    ss.emplace(start_ss_server(tmp_.path(), kSecret, "aes-256-gcm"));
    roads.push_back({"ss",
                     {"--host", "127.0.0.1", "--proxy-port", std::to_string(ss->port()), "--type", "ss"},
                     {{"PELKO_PROXY_USERNAME", "aes-256-gcm"}, {"PELKO_PROXY_PASSWORD", kSecret}}});
  }
  std::optional<PeerProcess> microsocks;
  if (have_program("microsocks")) {
    // The upstream HTTP client's road.
    microsocks.emplace(start_microsocks(tmp_.path()));
    roads.push_back({"socks5", {"--upstream", "socks5://127.0.0.1:" + std::to_string(microsocks->port())}, {}});
  }
  std::optional<PeerProcess> tinyproxy;
  if (have_program("tinyproxy")) {
    // The upstream HTTP client's road through an HTTP proxy, which is sent
    // the target in absolute form.
    tinyproxy.emplace(start_tinyproxy(tmp_.path(), kUser, kSecret));
    roads.push_back({"http",
                     {"--host", "127.0.0.1", "--proxy-port", std::to_string(tinyproxy->port()), "--type", "http"},
                     {{"PELKO_PROXY_USERNAME", kUser}, {"PELKO_PROXY_PASSWORD", kSecret}}});
  }

  const std::string at = "127.0.0.1:" + std::to_string(origin_->port());
  struct Case {
    std::string target;
    int status;
    std::string body;  // the origin's view of the request (origin.py), or the worker's refusal
  };
  const std::vector<Case> cases = {
      {"http://" + at + "\\a/b?q=1", 200, "/a/b?q=1 auth=-"},
      {"http://" + at + "/a/../b/%2e%2e/c?x=/../y", 200, "/a/../b/%2e%2e/c?x=/../y auth=-"},
      {"http://user:pw@" + at + "/p?q", 200, "/p?q auth=-"},
      {"http://" + at + "/a?", 200, "/a? auth=-"},
      {"http://" + at + "/\xc3\xbc/b?q=\xc3\xbc", 200, "/\xc3\xbc/b?q=\xc3\xbc auth=-"},
      {"http://127.0.0.1:0/p", 400, "Invalid target port"},
      {"http://127.0.0.1:65536/p", 400, "Invalid target port"},
  };
  for (const Road& road : roads) {
    start_worker(road.args, road.env);
    for (const Case& c : cases) {
      Fd browser = connect_loopback(proxy_port_, 70s);
      ASSERT_TRUE(send_all(browser.get(), "GET " + c.target + " HTTP/1.1\r\nHost: " + at +
                                              "\r\nX-Show: target\r\nConnection: close\r\n\r\n"));
      const Answer a = parse_curl(read_to_end(browser.get()));
      EXPECT_EQ(a.status, c.status) << road.name << " " << c.target;
      EXPECT_EQ(a.body, c.body) << road.name << " " << c.target;
    }
    EXPECT_TRUE(end_worker_by_record(worker_, cache_)) << road.name;
  }
}

// dante speaks SOCKS4 (IPv4 literals only, no 4a) and SOCKS5 on one port.
class PlainRoadDante : public PlainRoadE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(PlainRoadDante, ForwardsPlainRequests) {
  if (!have_program("danted") || ::geteuid() != 0) GTEST_SKIP() << "danted needs to be installed and run as root";
  auto peer = start_danted(tmp_.path());
  start_worker({"--upstream", std::string(GetParam()) + "://127.0.0.1:" + std::to_string(peer.port())});
  std::uint64_t answered = common_requests();
  auto stats = stop_and_read_stats();
  EXPECT_EQ(requests_for(stats, "127.0.0.1"), answered);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PlainRoadDante, ::testing::Values("socks4", "socks5"));

TEST_F(PlainRoadE2E, TinyproxyUnderLoad) {
  if (!have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto peer = start_tinyproxy(tmp_.path(), kUser, kSecret, 100);
  start_worker({"--host", "127.0.0.1", "--proxy-port", std::to_string(peer.port()), "--type", "http"},
               {{"PELKO_PROXY_USERNAME", kUser}, {"PELKO_PROXY_PASSWORD", kSecret}});
  // tinyproxy itself passes on one field per name.
  std::uint64_t answered = common_requests(false);
  auto options = curl(origin("/echo"), {"-X", "OPTIONS"});
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(options.body, "Unsupported method");
  load_then_check_stats(answered);
}

}  // namespace
}  // namespace pelko
