// handle_http_request and its roads, called directly: the choice of road,
// the DIRECT exchange, the Shadowsocks road against a plain-cipher origin,
// and the answers every road builds itself.

#include <gtest/gtest.h>

#include "plain_test_util.hpp"
#include "support/log_capture.hpp"
#include "proxy_server/plain_request.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace {

using namespace testing;

class Roads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from fresh traffic stats, so checks that a domain count is zero see only
    // what that test recorded.
    traffic::init_traffic_stats("proxy_1_1", std::nullopt);
  }
  void TearDown() override {
    // Restores the default deadlines so a shortened one from use_limits cannot leak into the next
    // test; the stats are reset after it.
    set_plain_road_limits_for_tests(PlainRoadLimits{});
    traffic::reset_traffic_stats_for_tests();
  }
  // Installs deadlines changed by `change` from the defaults.
  static void use_limits(void (*change)(PlainRoadLimits&)) {
    // Starts from the default limits, lets the caller change only the deadline it needs, then
    // installs the result for the roads.
    PlainRoadLimits limits;
    change(limits);
    set_plain_road_limits_for_tests(limits);
  }
  static traffic::DomainCounters counted(const std::string& domain) {
    // A domain with nothing recorded reads as a default DomainCounters instead of an empty
    // optional, so tests can compare its fields directly.
    return traffic::current_traffic_stats()->domain(domain).value_or(traffic::DomainCounters{});
  }
  static FullResponse handle(PlainRequest request, std::optional<std::string> upstream,
                             std::vector<std::string> bypass = {}, std::vector<std::string> blocked = {}) {
    // Builds the upstream, blocklist and bypass rules from plain strings, then runs the handler
    // coroutine until it finishes and returns its answer.
    relay::ConnectionSetup s = setup_for(std::move(upstream), std::move(bypass), std::move(blocked));
    return run_co_to_end(handle_http_request(std::move(request), s.upstream, s.blocklist, s.bypass_rules));
  }
};

std::string at(std::uint16_t port, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A port where nothing listens any more.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  // listen_loopback fills in `port`; the tests then use it as a place where a connect attempt
  // fails.
  listen_loopback(port);
  return port;
}

// `host` is lower-cased with the port, userinfo and fragment dropped, while `written` keeps the
// spelling and case, as in "Example.COM" against "example.com".
TEST(RequestTarget, HostPathAndQuery) {
  // `written` is the host as the browser wrote it, which the bypass rules see.
  struct Case {
    std::string target, host, written, path;
  };
  for (const auto& c : std::vector<Case>{
           {"http://Example.COM:8080/a/../b?x=1#frag", "example.com", "Example.COM", "/a/../b?x=1"},
           {"http://example.com", "example.com", "example.com", "/"},
           {"http://example.com?q", "example.com", "example.com", "/?q"},
           {"http://user:pw@[::1]:81/p", "[::1]", "::1", "/p"},
           {"http://[0:0::1]/", "[::1]", "0:0::1", "/"},
           {"http://b\xc3\xbc\x63her.Test./", "xn--bcher-kva.test.", "b\xc3\xbc\x63her.Test.", "/"},
           {"http://%42ypass.test:80/", "bypass.test", "Bypass.test", "/"},
           {"http://0x7F.1/", "127.0.0.1", "0x7F.1", "/"},
           // The authority ends where the URL parser ends it; the path's
           // backslashes read as slashes, the query's stay.
           {"http://h.test:8000\\a/b?q=1", "h.test", "h.test", "/a/b?q=1"},
           {"http://h.test/a\\%2e%2e\\b?x\\y#f", "h.test", "h.test", "/a/%2e%2e/b?x\\y"},
           {"http:\\\\h.test?q", "h.test", "h.test", "/?q"},
           {"http:h.test/p", "h.test", "h.test", "/p"},
           {"/origin/form?x", "unknown", "unknown", "/origin/form?x"},
           {"*", "unknown", "unknown", "/"},
       }) {
    // Each expectation streams the target, so a failure names the row that broke.
    auto t = parse_request_target(c.target);
    EXPECT_EQ(t.host, c.host) << c.target;
    EXPECT_EQ(t.written_host, c.written) << c.target;
    EXPECT_EQ(t.path_and_query, c.path) << c.target;
  }
  // Userinfo is replaced by <redacted>, but an '@' inside the path is not userinfo and is left
  // alone.
  EXPECT_EQ(target_for_log("http://user:secret@h:1/p?x"), "http://<redacted>@h:1/p?x");
  EXPECT_EQ(target_for_log("http://h/p@x"), "http://h/p@x");
}

TEST_F(Roads, ChoiceOfRoadAndItsOwnAnswers) {
  // No origin listens here, so a road that really connects must fail, which keeps every row in the
  // 502 or 405 range.
  auto closed = closed_port();
  // An https target lets the DIRECT rows fail without any connection, because the DIRECT road
  // refuses https.
  const std::string https_target = "https://127.0.0.1:" + std::to_string(closed) + "/";
  struct Case {
    std::optional<std::string> upstream;
    std::vector<std::string> bypass;
    std::string method;
    unsigned status;
    // A trailing '*' marks a prefix match, which covers messages that end in a system error text.
    std::string body;  // exact, or a prefix when it ends with '*'
  };
  std::vector<Case> cases = {
      // DIRECT (absent, the marker, or a bypass match): https is refused there.
      {std::nullopt, {}, "GET", 502, "Direct connection failed"},
      {"DIRECT", {}, "GET", 502, "Direct connection failed"},
      {"ss://bogus:pw@127.0.0.1:1", {"127\\.0\\.0\\.1"}, "GET", 502, "Direct connection failed"},
      // Not the marker, not a URL.
      {"direct", {}, "GET", 502, "Proxy configuration error: *"},
      {"", {}, "GET", 502, "Proxy configuration error: *"},
      {"ftp://127.0.0.1:1", {}, "GET", 502, "Proxy configuration error: Unsupported proxy scheme: ftp"},
      {"socks4a://127.0.0.1:1", {}, "GET", 502, "Proxy configuration error: Unsupported proxy scheme: socks4a"},
      // A broken upstream answers 502 whatever the method; a usable one 405.
      {"ftp://127.0.0.1:1", {}, "OPTIONS", 502, "Proxy configuration error: *"},
      {"http://127.0.0.1:1", {}, "OPTIONS", 405, "Unsupported method"},
      {"socks5://127.0.0.1:1", {}, "TRACE", 405, "Unsupported method"},
      // Shadowsocks: the cipher text is never echoed.
      {"ss://Ym9ndXM6cHc@127.0.0.1:1", {}, "GET", 502, "Bad SS cipher"},
      {"shadowsocks://aes-256-gcm@127.0.0.1:1", {}, "GET", 502, "SS config error: password is empty"},
      {"ss://aes-256-gcm:pw@127.0.0.1:" + std::to_string(closed), {}, "GET", 502, "SS connect: *"},
      // SOCKS4, by its scheme in any letter case.
      {"SOCKS4://127.0.0.1:" + std::to_string(closed), {}, "GET", 502, "Failed to connect to SOCKS4 proxy: *"},
  };
  for (const auto& c : cases) {
    auto r = handle(request(c.method, https_target), c.upstream, c.bypass);
    std::string label = c.upstream.value_or("<none>") + " " + c.method;
    EXPECT_EQ(r.status, c.status) << label;
    // Strips the '*' and compares only the part before it.
    if (c.body.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 1))) << label << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << label;
    }
    // Answers the roads build themselves carry no header fields at all.
    EXPECT_TRUE(r.headers.empty()) << label;
  }
  // None of these failures records a domain.
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
}

TEST_F(Roads, BlockedAndUnsafeHostsGoNowhere) {
  auto blocked = handle(request("GET", "http://ads.example/x"), "ftp://unusable", {}, {"example"});
  EXPECT_EQ(blocked.status, 403u);
  EXPECT_EQ(blocked.body, "Blocked by DNS blocklist");
  // A percent-encoded line break in the host never reaches a request line.
  auto unsafe = handle(request("GET", "http://a%0d%0ab.example/"), std::nullopt);
  EXPECT_EQ(unsafe.status, 400u);
  EXPECT_EQ(unsafe.body, "Invalid target host");
  // A URL carries no zone id (the URL parser refuses one, as browsers' do),
  // and the unspecified address is no destination.
  for (const char* target : {"http://[::1%lo]/", "http://[::1%25lo]/", "http://0/", "http://[::ffff:0:0]/"}) {
    auto refused = handle(request("GET", target), std::nullopt);
    EXPECT_EQ(refused.status, 400u) << target;
    EXPECT_EQ(refused.body, "Invalid target host") << target;
  }
  // Refused hosts are never counted.
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
}

// --- DIRECT ----------------------------------------------------------------------

TEST_F(Roads, DirectRewritesTheRequestAndCleansTheAnswer) {
  // The origin answers a chunked redirect whose body is "move" plus " on", 7 bytes in all. It also
  // names X-Hop in Connection, making X-Hop hop-by-hop as well.
  Origin origin([](int fd, const OriginRequest&) {
    send_all(fd,
             "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Type: text/html\r\n"
             "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nSet-Cookie: c=3\r\nConnection: keep-alive, X-Hop\r\n"
             "X-Hop: gone\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4\r\nmove\r\n3\r\n on\r\n0\r\n\r\n");
  });
  // The body is 5 bytes, "hello", matching its content-length. The proxy-specific fields are there
  // to check that they are stripped.
  auto r = handle(request("POST", at(origin.port(), "/a?b=1"),
                          {{"host", "example.test:81"},
                           {"connection", "keep-alive"},
                           {"proxy-connection", "keep-alive"},
                           {"proxy-authorization", "Basic c2VjcmV0"},
                           {"content-type", "text/plain"},
                           {"content-length", "5"},
                           {"x-custom", "v"}},
                          "hello"),
                  std::nullopt);
  // Exactly one request must reach the origin; a second would mean the redirect was followed.
  ASSERT_EQ(origin.requests().size(), 1u);
  const auto sent = origin.requests()[0];
  // The start line carries only the path and query, never the absolute URL.
  EXPECT_EQ(sent.start_line, "POST /a?b=1 HTTP/1.1");
  EXPECT_EQ(sent.count("connection"), 1u);
  // The browser's keep-alive is replaced by a single "close".
  EXPECT_EQ(sent.field("connection"), "close");
  EXPECT_FALSE(sent.field("proxy-connection"));
  EXPECT_FALSE(sent.field("proxy-authorization"));
  // The browser's Host field is forwarded unchanged and is not rewritten from the target.
  EXPECT_EQ(sent.field("host"), "example.test:81");
  EXPECT_EQ(sent.field("x-custom"), "v");
  EXPECT_EQ(sent.field("content-length"), "5");
  EXPECT_EQ(sent.body, "hello");

  // The redirect is passed on, never followed; its fields arrive intact.
  EXPECT_EQ(r.status, 302u);
  // The chunks are joined into the body: 4 + 3 = 7 bytes.
  EXPECT_EQ(r.body, "move on");
  EXPECT_EQ(values(r, "location"), std::vector<std::string>{"/elsewhere"});
  EXPECT_EQ(values(r, "content-type"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(values(r, "set-cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  // Content-Length is among the removed fields because the answer is already unframed into `body`.
  for (const char* hop : {"transfer-encoding", "connection", "keep-alive", "x-hop", "content-length"}) {
    EXPECT_TRUE(values(r, hop).empty()) << hop;
  }
  // Traffic is counted under the target's host. Here only the 7 decoded answer bytes count as
  // received, and sent stays 0 although "hello" was forwarded.
  auto c = counted("127.0.0.1");
  EXPECT_EQ(c.request_count, 1u);
  EXPECT_EQ(c.bytes_sent, 0u);
  EXPECT_EQ(c.bytes_received, 7u);
}

TEST_F(Roads, DirectBodyCap) {
  LogCapture logs;
  // The refusal messages name 10485760 bytes for this cap. The rows probe both the exact cap and
  // one byte over it.
  const std::size_t cap = kMaxPlainBodyBytes;
  struct Case {
    std::string name;
    std::size_t size;
    std::string framing;
    bool ok;
  };
  // The three "one byte more" rows, one for each framing, are the only refusals.
  for (const auto& c : std::vector<Case>{{"length, exactly the cap", cap, "length", true},
                                         {"length, one byte more", cap + 1, "length", false},
                                         {"chunked, one byte more", cap + 1, "chunked", false},
                                         {"close, exactly the cap", cap, "close", true},
                                         {"close, one byte more", cap + 1, "close", false}}) {
    Origin origin([&c](int fd, const OriginRequest&) {
      std::string body(c.size, 'z');
      if (c.framing == "length") {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" + body);
      } else if (c.framing == "chunked") {
        char size[32];
        // The chunk size line is hexadecimal, as chunked framing requires.
        std::snprintf(size, sizeof size, "%zx\r\n", c.size);
        send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + body + "\r\n0\r\n\r\n");
      } else {
        send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
      }
    });
    auto r = handle(request("GET", at(origin.port(), "/big")), std::nullopt);
    if (c.ok) {
      EXPECT_EQ(r.status, 200u) << c.name;
      EXPECT_EQ(r.body.size(), c.size) << c.name;
    } else {
      // The browser and the log both learn that the answer was too large.
      EXPECT_EQ(r.status, 502u) << c.name;
      EXPECT_EQ(r.body, "Direct answer larger than 10485760 bytes") << c.name;
    }
  }
  // Each of the 3 refusals logs once.
  EXPECT_EQ(logs.count("Direct answer from 127.0.0.1 is larger than 10485760 bytes, refused"), 3u);
  // Only the 2 accepted answers count as requests; refused ones are not counted.
  EXPECT_EQ(counted("127.0.0.1").request_count, 2u);
}

TEST_F(Roads, DirectDeadlineAndRefusals) {
  // 400 ms lets the silent origin hit the whole-exchange deadline quickly.
  use_limits([](PlainRoadLimits& l) { l.direct_total = std::chrono::milliseconds(400); });
  // The origin reads until the proxy closes and never answers.
  Origin silent([](int fd, const OriginRequest&) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto begin = std::chrono::steady_clock::now();
  auto r = handle(request("GET", at(silent.port())), std::nullopt);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "Direct connection failed");
  // The 10 s bound is far above 400 ms but well below any default wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);

  // https and origin form fail before any connection is made.
  Origin origin(answer_with(ok_answer("x")));
  // The https target and the origin-form path both fail with 502 before connecting, which
  // accepted() == 0 confirms.
  EXPECT_EQ(handle(request("GET", "https://127.0.0.1:" + std::to_string(origin.port()) + "/"), std::nullopt).status,
            502u);
  EXPECT_EQ(handle(request("GET", "/just/a/path"), std::nullopt).status, 502u);
  EXPECT_EQ(origin.accepted(), 0u);
  // An answer that is not HTTP fails too.
  Origin garbage(answer_with("SSH-2.0-OpenSSH\r\n\r\n"));
  EXPECT_EQ(handle(request("GET", at(garbage.port())), std::nullopt).status, 502u);
  // None of these failures is counted.
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
}

TEST_F(Roads, DirectHeadAndInterimAnswers) {
  // HEAD gets a Content-Length with no body and a connection left open. Other methods get an
  // interim 100 followed by the real 201.
  Origin origin([](int fd, const OriginRequest& r) {
    if (r.start_line.starts_with("HEAD")) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      // The connection stays open: a HEAD answer must not wait for a body.
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    } else {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  // Waiting for a body would last until the deadline.
  use_limits([](PlainRoadLimits& l) { l.direct_total = std::chrono::seconds(40); });
  auto begin = std::chrono::steady_clock::now();
  auto head = handle(request("HEAD", at(origin.port())), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_EQ(head.status, 200u);
  // The announced length is kept even though the body is empty.
  EXPECT_EQ(values(head, "content-length"), std::vector<std::string>{"100"});
  EXPECT_TRUE(head.body.empty());
  auto created = handle(request("GET", at(origin.port())), std::nullopt);
  // The 100 Continue is passed over and the final 201 is returned.
  EXPECT_EQ(created.status, 201u);
  EXPECT_EQ(created.body, "ok");
}

// --- Shadowsocks (the "none" cipher, so a plain origin can play the server) ------

std::string ss_plain(const Origin& o) { return "ss://none:unused@127.0.0.1:" + std::to_string(o.port()); }

TEST_F(Roads, ShadowsocksWritesTheRequestAndItsBody) {
  Origin origin([](int fd, const OriginRequest&) { send_all(fd, ok_answer("done", "Set-Cookie: s=1\r\n")); }, true);
  // The target's port 8080 differs from the origin's port. The Shadowsocks address seen by the
  // origin shows that the target, not the upstream, is requested.
  auto r = handle(request("POST", "http://127.0.0.1:8080/p?q=1",
                          {{"host", "ignored.test"},
                           {"connection", "keep-alive"},
                           {"proxy-authorization", "Basic c2VjcmV0"},
                           {"proxy-connection", "keep-alive"},
                           {"x-odd", "caf\xc3\xa9"},
                           {"content-length", "4"}},
                          "data"),
                  ss_plain(origin));
  ASSERT_EQ(origin.requests().size(), 1u);
  const auto sent = origin.requests()[0];
  EXPECT_EQ(sent.ss_target, "127.0.0.1:8080");
  // The head is rebuilt with Host taken from the target instead of "ignored.test" and Connection
  // set to close. Proxy fields are dropped, the non-ASCII x-odd value is sent empty, and
  // content-length is kept.
  EXPECT_EQ(sent.head,
            "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\nx-odd: \r\n"
            "content-length: 4\r\n\r\n");
  EXPECT_EQ(sent.body, "data");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(values(r, "set-cookie"), std::vector<std::string>{"s=1"});
  auto c = counted("127.0.0.1");
  EXPECT_EQ(c.request_count, 1u);
  // On this road the sent count is the whole head plus the 4-byte body. The received count is the
  // raw answer, head included.
  EXPECT_EQ(c.bytes_sent, sent.head.size() + 4);
  EXPECT_EQ(c.bytes_received, ok_answer("done", "Set-Cookie: s=1\r\n").size());
}

// An answer whose status cannot be used becomes a 502 that still carries the body and is still
// counted. A body whose framing fails gives "Invalid upstream response" and no count.
TEST_F(Roads, ShadowsocksAnswers) {
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string body;
    bool counted;
  };
  std::vector<Case> cases = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope", true},
      {"letters for a status", "HTTP/1.1 abc\r\n\r\nbody", 502, "body", true},
      {"one word", "GARBAGE\r\n\r\nxyz", 502, "xyz", true},
      {"status 1000", "HTTP/1.1 1000 X\r\n\r\nb", 502, "b", true},
      {"status 99", "HTTP/1.1 99 X\r\n\r\nb", 502, "b", true},
      {"no blank line", "HTTP/1.1 204 No Content\r\n", 204, "", true},
      {"empty", "", 502, "", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde",
       true},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 502, "Invalid upstream response", false},
      {"bad chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 502, "Invalid upstream response",
       false},
      {"length beyond any number", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", 502,
       "Invalid upstream response", false},
  };
  for (const auto& c : cases) {
    // Stats are reset for each case so each row's counters stand alone.
    traffic::init_traffic_stats("proxy_1_1", std::nullopt);
    Origin origin(answer_with(c.raw), true);
    auto r = handle(request("GET", "http://127.0.0.1/"), ss_plain(origin));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    auto n = counted("127.0.0.1");
    EXPECT_EQ(n.request_count, c.counted ? 1u : 0u) << c.name;
    if (c.counted) {
      // Received bytes are the whole raw answer, whatever status the proxy reported.
      EXPECT_EQ(n.bytes_received, c.raw.size()) << c.name;
    }
  }
}

// A HEAD answer and a 304 keep the length they announce.
TEST_F(Roads, ShadowsocksHeadAnd304KeepTheirLength) {
  // A HEAD answer announcing 1234 bytes sends none; the proxy must not wait for them or drop the
  // length.
  Origin head_origin(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"), true);
  auto head = handle(request("HEAD", "http://127.0.0.1/"), ss_plain(head_origin));
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(values(head, "content-length"), std::vector<std::string>{"1234"});
  EXPECT_EQ(head.body, "");
  // A 304 likewise keeps its Content-Length of 56 without a body.
  Origin not_modified(answer_with("HTTP/1.1 304 Not Modified\r\nContent-Length: 56\r\n\r\n"), true);
  auto cached = handle(request("GET", "http://127.0.0.1/"), ss_plain(not_modified));
  EXPECT_EQ(cached.status, 304u);
  EXPECT_EQ(values(cached, "content-length"), std::vector<std::string>{"56"});
}

TEST_F(Roads, ShadowsocksDeadline) {
  // The short exchange deadline lets the silent origin time out in about 400 ms.
  use_limits([](PlainRoadLimits& l) { l.shadowsocks_exchange = std::chrono::milliseconds(400); });
  Origin silent(
      [](int fd, const OriginRequest&) {
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
      },
      true);
  auto begin = std::chrono::steady_clock::now();
  auto r = handle(request("GET", "http://127.0.0.1/"), ss_plain(silent));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // On this road the timeout is a 504 rather than the DIRECT road's 502.
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, "Upstream response timed out");
  // A timed-out exchange records no domain.
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
}

}  // namespace
}  // namespace pelko::proxy_server
