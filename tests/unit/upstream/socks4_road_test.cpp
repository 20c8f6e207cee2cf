// Plain HTTP through a SOCKS4 upstream against a scripted SOCKS4a proxy that
// also plays the origin: request bytes, answers, caps, deadlines, counting.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "traffic/traffic_tracker.hpp"
#include "upstream/upstream.hpp"
#include "upstream_test_util.hpp"

namespace pelko::upstream {
namespace {

using namespace testing;

constexpr std::string_view kNul("\0", 1);

struct RoadScript {
  std::string socks_reply = std::string("\x00\x5a\0\0\0\0\0\0", 8);
  std::string response;          // sent after the request arrived
  bool hold_open = false;        // keep the connection open after the response
  std::size_t filler_bytes = 0;  // extra body bytes streamed after `response`
};

struct Seen {
  std::mutex mutex;
  std::string socks;  // the SOCKS request
  std::string http;   // head and body
};

std::unique_ptr<ScriptedServer> road_server(RoadScript script, Seen* seen) {
  return std::make_unique<ScriptedServer>([script, seen](int fd) {
    char head8[8];
    if (::recv(fd, head8, 8, MSG_WAITALL) != 8) return;
    std::string socks(head8, 8);
    socks += read_until(fd, kNul);
    // 0.0.0.x (x != 0) announces a name after the user id (the 4a form).
    if (head8[4] == 0 && head8[5] == 0 && head8[6] == 0 && head8[7] != 0) socks += read_until(fd, kNul);
    {
      std::lock_guard lock(seen->mutex);
      seen->socks = socks;
    }
    send_all(fd, script.socks_reply.data(), script.socks_reply.size());
    if (script.socks_reply.size() < 8 || script.socks_reply[1] != 0x5a) return;
    std::string http = read_until(fd, "\r\n\r\n");
    if (!http.ends_with("\r\n\r\n")) return;
    auto cl = http.find("Content-Length: ");
    if (cl != std::string::npos) {
      std::size_t n = std::stoul(http.substr(cl + 16));
      std::string body(n, '\0');
      ::recv(fd, body.data(), n, MSG_WAITALL);
      http += body;
    }
    {
      std::lock_guard lock(seen->mutex);
      seen->http = http;
    }
    send_all(fd, script.response.data(), script.response.size());
    if (script.filler_bytes) {
      std::string chunk(64 * 1024, 'f');
      for (std::size_t sent = 0; sent < script.filler_bytes; sent += chunk.size()) {
        if (!send_all(fd, chunk.data(), chunk.size())) return;
      }
    }
    if (script.hold_open) wait_closed(fd);
  });
}

PlainRequest get(std::string target) {
  PlainRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = {{"host", "example.test"}, {"proxy-authorization", "Basic c2VjcmV0"}, {"connection", "keep-alive"}};
  return r;
}

class Socks4Road : public ShortUpstreamTimeouts {
 protected:
  void SetUp() override {
    ShortUpstreamTimeouts::SetUp();
    traffic::init_traffic_stats("proxy_1_road", std::nullopt);
  }
  void TearDown() override {
    ShortUpstreamTimeouts::TearDown();
    traffic::reset_traffic_stats_for_tests();
  }
  LogCapture logs_;
};

TEST_F(Socks4Road, ForwardsTheRequestAndKeepsTheAnswer) {
  Seen seen;
  RoadScript script;
  script.response =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
      "Content-Length: 3\r\n\r\nabcEXTRA";
  auto proxy = road_server(script, &seen);
  std::string up = "socks4://user:pw@127.0.0.1:" + std::to_string(proxy->port());

  auto answer = run_co(forward_via_socks4(get("http://example.test/a?b=1"), up));
  EXPECT_EQ(answer.status, 404u);
  EXPECT_EQ(answer.body, "abc");
  EXPECT_EQ(answer.headers, (std::vector<HeaderField>{{"content-type", "text/plain"}}));
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.socks, std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00" "example.test\x00", 22));
    EXPECT_EQ(seen.http, "GET /a?b=1 HTTP/1.1\r\nhost: example.test\r\nconnection: keep-alive\r\n\r\n");
  }
  auto tracker = traffic::current_traffic_stats();
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->domain("example.test"), (traffic::DomainCounters{1, 0, 3}));

  // A POST body goes with its length; HTTP/1.0 and an IP literal target.
  PlainRequest post = get("http://10.1.2.3:8080");
  post.method = "POST";
  post.version = 10;
  post.headers = {{"Content-Length", "5"}, {"transfer-encoding", "chunked"}};
  post.body = "hello";
  script.response = "HTTP/1.0 201 Created\r\n\r\nclose-framed body";
  auto proxy2 = road_server(script, &seen);
  answer = run_co(forward_via_socks4(post, "socks4://127.0.0.1:" + std::to_string(proxy2->port())));
  EXPECT_EQ(answer.status, 201u);
  EXPECT_EQ(answer.body, "close-framed body");
  {
    std::lock_guard lock(seen.mutex);
    // An IPv4 literal goes in the plain form.
    EXPECT_EQ(seen.socks, std::string("\x04\x01\x1f\x90\x0a\x01\x02\x03\x00", 9));
    EXPECT_EQ(seen.http, "POST / HTTP/1.0\r\nHost: 10.1.2.3:8080\r\nContent-Length: 5\r\n\r\nhello");
  }
  EXPECT_EQ(tracker->domain("10.1.2.3"), (traffic::DomainCounters{1, 5, 17}));
}

TEST_F(Socks4Road, AnswerForms) {
  struct Case {
    std::string response;
    bool hold_open;
    unsigned status;
    std::string body;
  } cases[] = {
      // Chunked answers arrive decoded.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, 200,
       "hello world"},
      // Any other final coding leaves the end of the stream as the end, and
      // overrides a length.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
       200, "5\r\nhello\r\n0\r\n\r\n"},
      // Interim answers are skipped.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok"},
      // No readable status: 500, the bytes after the head still form the body.
      {"HTTP/1.1 abc\r\n\r\nbody", false, 500, "body"},
      {"HTTP/1.1 1000 Big\r\n\r\nx", false, 500, "x"},
      {"NOSPACE\r\n\r\ny", false, 500, "y"},
      // Nothing at all.
      {"", false, 500, ""},
  };
  for (const auto& c : cases) {
    Seen seen;
    RoadScript script;
    script.response = c.response;
    script.hold_open = c.hold_open;
    auto proxy = road_server(script, &seen);
    auto answer = run_co(forward_via_socks4(get("http://example.test/"), "socks4://127.0.0.1:" +
                                                                                    std::to_string(proxy->port())));
    EXPECT_EQ(answer.status, c.status) << c.response;
    EXPECT_EQ(answer.body, c.body) << c.response;
  }
  auto tracker = traffic::current_traffic_stats();
  EXPECT_EQ(tracker->domain("example.test")->request_count, std::size(cases));
}

TEST_F(Socks4Road, FailureAnswers) {
  std::uint16_t closed = pelko::testing::free_tcp_port();
  struct Case {
    RoadScript script;
    std::string upstream;  // empty: the scripted server
    unsigned status;
    std::string body;
    std::string log;
  } cases[] = {
      {{}, "http://[bad", 502, "Invalid proxy URL", "Failed to parse SOCKS4 proxy URL: "},
      {{}, "socks4://127.0.0.1:" + std::to_string(closed), 502,
       "Failed to connect to SOCKS4 proxy: Connection refused (os error 111)",
       "Failed to connect to SOCKS4 proxy 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {{std::string("\x00\x5b\0\0\0\0\0\0", 8)}, "", 502, "SOCKS4 connection failed",
       "SOCKS4 connection failed, response code: 91"},
      {{std::string("\x00\x5a\x00", 3)}, "", 502, "Failed to read SOCKS4 response: early eof",
       "Failed to read SOCKS4 response: early eof"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8), std::string(70000, 'h'), true}, "", 502,
       "Upstream response too large to buffer",
       "HTTP response headers exceeded 65536 bytes without terminating; aborting read"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8), "HTTP/1.1 200 OK\r\n\r\n", false, 10485760 + 65536}, "", 502,
       "Upstream response too large to buffer",
       "HTTP response exceeded 10485760 bytes; refusing to forward a truncated response"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8), "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n", true}, "",
       502, "Upstream response too large to buffer", "exceeded the buffer cap"},
      // Cut or unframed answers are never handed out as whole ones.
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8),
        "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: 100\r\n\r\nonly nine"},
       "", 502, "Invalid upstream response", "ended before its framing said"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\ncut mid-chunk"},
       "", 502, "Invalid upstream response", "ended before its framing said"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Le"}, "",
       502, "Invalid upstream response", "ended before its framing said"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8),
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nwhat arrived"},
       "", 502, "Invalid upstream response", "has malformed framing"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8),
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 12\r\n\r\nwhat arrived"},
       "", 502, "Invalid upstream response", "has malformed framing"},
      {{std::string("\x00\x5a\0\0\0\0\0\0", 8), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}, "", 504,
       "Upstream response timed out", "HTTP response via SOCKS4 timed out"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    // Only the row that expects the timeout keeps the short answer limit:
    // the others move up to 10 MiB, which a sanitizer build on a loaded
    // machine may not finish within it.
    UpstreamTimeouts timeouts = *upstream_timeouts();
    timeouts.response = c.status == 504 ? std::chrono::milliseconds(1500) : std::chrono::seconds(60);
    set_upstream_timeouts_for_tests(timeouts);
    Seen seen;
    auto proxy = road_server(c.script, &seen);
    std::string up = c.upstream.empty() ? "socks4://127.0.0.1:" + std::to_string(proxy->port()) : c.upstream;
    auto answer = run_co(forward_via_socks4(get("http://example.test/"), up));
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_TRUE(answer.headers.empty());
    EXPECT_NE(logs_.text().find(c.log), std::string::npos) << logs_.text();
  }
  // Error answers count nothing.
  EXPECT_FALSE(traffic::current_traffic_stats()->domain("example.test").has_value());
}

// A HEAD answer and a 304 keep the length they announce (and no body).
TEST_F(Socks4Road, HeadAnd304KeepTheirLength) {
  struct Case {
    std::string method;
    std::string response;
    unsigned status;
    std::vector<HeaderField> headers;
  } cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1234\r\n\r\n", 200,
       {{"content-type", "text/html"}, {"content-length", "1234"}}},
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 77\r\n\r\n", 304,
       {{"etag", "\"v1\""}, {"content-length", "77"}}},
      // A length that is no number is not passed on.
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", 200, {}},
  };
  for (const auto& c : cases) {
    Seen seen;
    RoadScript script;
    script.response = c.response;
    script.hold_open = true;
    auto proxy = road_server(script, &seen);
    PlainRequest req = get("http://example.test/");
    req.method = c.method;
    auto answer = run_co(forward_via_socks4(req, "socks4://127.0.0.1:" + std::to_string(proxy->port())));
    EXPECT_EQ(answer.status, c.status) << c.response;
    EXPECT_EQ(answer.headers, c.headers) << c.response;
    EXPECT_EQ(answer.body, "") << c.response;
  }
}

TEST_F(Socks4Road, SilentProxyAndRefusedInput) {
  auto silent = std::make_unique<ScriptedServer>([](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto answer = run_co(forward_via_socks4(get("http://example.test/"),
                                               "socks4://127.0.0.1:" + std::to_string(silent->port())));
  EXPECT_EQ(answer.status, 504u);
  EXPECT_EQ(answer.body, "SOCKS4 handshake response timed out");

}

// A target that lets the proxy in and then takes none of a large body holds
// the request no longer than one that never answers: the answer's limit
// covers the sending too.
TEST_F(Socks4Road, ATargetThatStopsReadingIsBoundedByTheAnswerLimit) {
  std::atomic<bool> done{false};
  auto stalled = std::make_unique<ScriptedServer>([&done](int fd) {
    char head8[8];
    if (::recv(fd, head8, 8, MSG_WAITALL) != 8) return;
    read_until(fd, kNul);
    read_until(fd, kNul);
    send_all(fd, "\x00\x5a\0\0\0\0\0\0", 8);
    // Reads nothing more until the road has given up.
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  PlainRequest post = get("http://example.test/upload");
  post.method = "POST";
  // More than the kernel's queues on both sides hold.
  post.body.assign(64 << 20, 'b');
  post.headers.emplace_back("content-length", std::to_string(post.body.size()));
  auto answer = run_co(forward_via_socks4(post, "socks4://127.0.0.1:" + std::to_string(stalled->port())));
  done = true;
  EXPECT_EQ(answer.status, 504u);
  EXPECT_EQ(answer.body, "Upstream response timed out");
  EXPECT_NE(logs_.text().find("HTTP response via SOCKS4 timed out"), std::string::npos) << logs_.text();
  EXPECT_FALSE(traffic::current_traffic_stats()->domain("example.test").has_value());
}

// The proxy is asked for the host's one reading, never the URL's text; the
// target's Host field and the statistics keep the URL's host.
TEST_F(Socks4Road, TheProxyIsAskedForTheReading) {
  struct Case {
    std::string target;
    PlainTarget where;
    std::string socks;  // the SOCKS4 request
    std::string host;   // the Host field of our own
  } cases[] = {
      {"http://[::ffff:10.66.0.30]:8000/x", {"http", "10.66.0.30", 8000, "[::ffff:a42:1e]", "/x"},
       std::string("\x04\x01\x1f\x40\x0a\x42\x00\x1e\x00", 9), "Host: [::ffff:a42:1e]:8000"},
      {"http://Example.TEST./", {"http", "example.test", 80, "example.test.", "/"},
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00" "example.test\x00", 22), "Host: example.test.:80"},
      {"http://[fd00::1]:81/", {"http", "fd00::1", 81, "[fd00::1]", "/"},
       std::string("\x04\x01\x00\x51\x00\x00\x00\x01\x00" "fd00::1\x00", 17), "Host: [fd00::1]:81"},
  };
  for (const auto& c : cases) {
    Seen seen;
    RoadScript script;
    script.response = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz";
    auto proxy = road_server(script, &seen);
    PlainRequest req;
    req.method = "GET";
    req.target = c.target;
    auto answer =
        run_co(forward_http_via_socks4(req, "socks4://127.0.0.1:" + std::to_string(proxy->port()), c.where));
    EXPECT_EQ(answer.status, 200u) << c.target;
    {
      std::lock_guard lock(seen.mutex);
      EXPECT_EQ(seen.socks, c.socks) << c.target;
      EXPECT_NE(seen.http.find(c.host + "\r\n"), std::string::npos) << seen.http;
    }
    EXPECT_EQ(traffic::current_traffic_stats()->domain(c.where.url_host), (traffic::DomainCounters{1, 0, 1}))
        << c.target;
  }
}

}  // namespace
}  // namespace pelko::upstream
