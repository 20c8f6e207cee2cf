// The HTTP/1 service on a browser connection: keep-alive, pipelining, the
// 501 for CONNECT, refusals that never desynchronise the connection, request
// bodies, and a browser that leaves while its answer is being prepared.

#include <gtest/gtest.h>

#include <atomic>

#include "plain_test_util.hpp"
#include "support/log_capture.hpp"
#include "proxy_server/plain_request.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace {

using namespace testing;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { traffic::init_traffic_stats("proxy_1_1", std::nullopt); }
  void TearDown() override { traffic::reset_traffic_stats_for_tests(); }
  static std::uint64_t requests_for(const std::string& domain) {
    auto d = traffic::current_traffic_stats()->domain(domain);
    return d ? d->request_count : 0;
  }
};

std::string url(const Origin& o, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(o.port()) + path;
}

TEST_F(ServiceTest, KeepAliveRequestsThenConnectGets501AndClose) {
  Origin origin([](int fd, const OriginRequest& r) { send_all(fd, ok_answer("seen " + r.start_line)); });
  Service service(setup_for(std::nullopt));
  Client c(service.port());
  for (const char* path : {"/one", "/two"}) {
    ASSERT_TRUE(c.send(get_request(url(origin, path))));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(m->body, std::string("seen GET ") + path + " HTTP/1.1");
    // Lower-case names, a date, our own framing.
    EXPECT_TRUE(m->field("date"));
    EXPECT_EQ(m->field("content-length"), std::to_string(m->body.size()));
    EXPECT_EQ(m->head.find("Content-Length"), std::string::npos) << m->head;
    EXPECT_FALSE(m->field("connection"));
  }
  ASSERT_TRUE(c.send("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"));
  auto refused = c.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 501);
  EXPECT_EQ(refused->body, "CONNECT is not supported on a reused connection");
  EXPECT_EQ(refused->body.size(), 47u);
  EXPECT_EQ(refused->field("connection"), "close");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(requests_for("127.0.0.1"), 2u);
  EXPECT_EQ(requests_for("example.test"), 0u);
}

TEST_F(ServiceTest, PipelinedRequestsAreAnsweredInOrder) {
  Origin origin([](int fd, const OriginRequest& r) { send_all(fd, ok_answer(r.start_line)); });
  Service service(setup_for(std::nullopt));
  Client c(service.port());
  std::string batch;
  for (int i = 0; i < 5; ++i) batch += get_request(url(origin, "/p" + std::to_string(i)));
  ASSERT_TRUE(c.send(batch));
  for (int i = 0; i < 5; ++i) {
    auto m = c.read();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->body, "GET /p" + std::to_string(i) + " HTTP/1.1");
  }
}

TEST_F(ServiceTest, EmptyLinesBeforeARequestAreSkipped) {
  Origin origin(answer_with(ok_answer("x")));
  Service service(setup_for(std::nullopt));
  {
    // A CONNECT hidden from the sniff by empty lines still gets the 501.
    Client c(service.port());
    ASSERT_TRUE(c.send("\r\n\r\nCONNECT example.test:443 HTTP/1.1\r\n\r\n"));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status(), 501);
  }
  // A stray line end after a request (old clients add one behind a body).
  Client c(service.port());
  ASSERT_TRUE(c.send("POST " + url(origin) + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\n" + get_request(url(origin))));
  EXPECT_EQ(c.read()->status(), 200);
  EXPECT_EQ(c.read()->status(), 200);
}

TEST_F(ServiceTest, LowerCaseConnectIsAPlainMethod) {
  Origin origin([](int fd, const OriginRequest& r) { send_all(fd, ok_answer(r.start_line)); });
  Service service(setup_for(std::nullopt));
  Client c(service.port());
  ASSERT_TRUE(c.send(get_request(url(origin)) + "connect " + url(origin, "/x") + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read()->status(), 200);
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "connect /x HTTP/1.1");
}

TEST_F(ServiceTest, BlockedRequestsNeverDesynchroniseTheConnection) {
  Origin origin(answer_with(ok_answer("fine")));
  Service service(setup_for(std::nullopt, {}, {"blocked.test"}));
  {
    // Without a body the connection carries on.
    Client c(service.port());
    ASSERT_TRUE(c.send(get_request("http://www.blocked.test/") + get_request(url(origin))));
    auto blocked = c.read();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status(), 403);
    EXPECT_EQ(blocked->body, "Blocked by DNS blocklist");
    EXPECT_FALSE(blocked->field("connection"));
    EXPECT_EQ(c.read()->body, "fine");
  }
  {
    // A body that was never read: the answer closes the connection, so the
    // body cannot be taken for the next request.
    Client c(service.port());
    std::string smuggled = get_request(url(origin, "/smuggled"));
    ASSERT_TRUE(c.send("POST http://blocked.test/ HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
                       "\r\n\r\n" + smuggled));
    auto blocked = c.read();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status(), 403);
    EXPECT_EQ(blocked->field("connection"), "close");
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(requests_for("blocked.test"), 0u);
  EXPECT_EQ(requests_for("www.blocked.test"), 0u);
}

TEST_F(ServiceTest, MalformedRequestsAreAnsweredAndClosed) {
  Service service(setup_for(std::nullopt));
  struct Case {
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"BLAH\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET http://h/ HTTP/1.1\r\nX-Big: " + std::string(kMaxHttpHeadBytes, 'a') + "\r\n\r\n", 431},
      {"POST http://127.0.0.1:9/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& cs : cases) {
    Client c(service.port());
    ASSERT_TRUE(c.send(cs.request));
    auto m = c.read();
    ASSERT_TRUE(m) << cs.request.substr(0, 40);
    EXPECT_EQ(m->status(), cs.status) << cs.request.substr(0, 40);
    EXPECT_EQ(m->field("connection"), "close");
    EXPECT_TRUE(c.closed());
  }
  // Origin form reaches the handler and fails on the DIRECT road.
  auto m = exchange(service.port(), "GET /path HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status(), 502);
  EXPECT_EQ(m->body, "Direct connection failed");
  EXPECT_EQ(requests_for("unknown"), 0u);
}

// A request whose Transfer-Encoding the proxy cannot pass on is answered
// before any road starts, and its connection ends: what follows the head is
// never read as a request of its own. Whatever the road, nothing reaches
// the origin (which would also accept a SOCKS4 or Shadowsocks lead).
TEST_F(ServiceTest, TransferCodingsThatCannotBePassedOnAreRefusedOnEveryRoad) {
  Origin origin(answer_with(ok_answer("reached")));
  Origin socks4_origin(answer_with(ok_answer("reached")), Origin::Lead::Socks4);
  Origin ss_origin(answer_with(ok_answer("reached")), Origin::Lead::ShadowsocksPlain);
  const std::string at = std::to_string(origin.port());
  const std::vector<std::optional<std::string>> roads = {
      std::nullopt,
      "http://127.0.0.1:" + at,
      "socks5://127.0.0.1:" + at,
      "socks4://127.0.0.1:" + std::to_string(socks4_origin.port()),
      "ss://none:unused@127.0.0.1:" + std::to_string(ss_origin.port()),
  };
  const std::string smuggled = get_request(url(origin, "/smuggled"));
  struct Case {
    std::string fields;
    std::string body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      // Both framings, in either order, with a coding known or not.
      {"Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "hello", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: xchunked\r\n", "hello", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n", 400},
      // No final chunked: the body's end cannot be known.
      {"Transfer-Encoding: xchunked\r\n", smuggled, 400},
      {"Transfer-Encoding: gzip\r\n", smuggled, 400},
      {"Transfer-Encoding: chunked, gzip\r\n", smuggled, 400},
      {"Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"Transfer-Encoding: chunked;x=1\r\n", "0\r\n\r\n" + smuggled, 400},
      // Chunked last, after a coding this proxy does not remove.
      {"Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n" + smuggled, 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 501},
  };
  for (const auto& road : roads) {
    Service service(setup_for(road));
    for (const auto& cs : cases) {
      const std::string label = road.value_or("DIRECT") + " / " + cs.fields;
      Client c(service.port());
      ASSERT_TRUE(c.send("POST " + url(origin) + " HTTP/1.1\r\nHost: x\r\n" + cs.fields + "\r\n" + cs.body));
      auto m = c.read();
      ASSERT_TRUE(m) << label;
      EXPECT_EQ(m->status(), cs.status) << label;
      EXPECT_EQ(m->field("connection"), "close") << label;
      EXPECT_TRUE(c.closed()) << label;
    }
    // Transfer codings are HTTP/1.1's: an HTTP/1.0 head with one is broken.
    auto old = exchange(service.port(), "POST " + url(origin) +
                                            " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status(), 400) << road.value_or("DIRECT");
  }
  EXPECT_EQ(origin.accepted(), 0u);
  EXPECT_EQ(socks4_origin.accepted(), 0u);
  EXPECT_EQ(ss_origin.accepted(), 0u);
  EXPECT_EQ(requests_for("127.0.0.1"), 0u);
}

TEST_F(ServiceTest, RequestBodies) {
  Origin origin([](int fd, const OriginRequest& r) {
    send_all(fd, ok_answer(r.body, "X-Len: " + r.field("content-length").value_or("none") + "\r\n"));
  });
  Service service(setup_for(std::nullopt));
  {
    // A chunked upload is forwarded whole, framed by its length.
    auto m = exchange(service.port(), "POST " + url(origin) +
                                          " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "hello world");
    EXPECT_EQ(m->field("x-len"), "11");
  }
  {
    // Expect: 100-continue is answered here, and the body then follows.
    Client c(service.port());
    ASSERT_TRUE(c.send("PUT " + url(origin) + " HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = c.read(true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->start_line, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.send("abc"));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, "abc");
    EXPECT_FALSE(origin.requests().back().field("expect"));
  }
  {
    // Over the cap: refused before anything is sent.
    Client c(service.port());
    ASSERT_TRUE(c.send("POST " + url(origin) + " HTTP/1.1\r\nContent-Length: " +
                       std::to_string(kMaxPlainBodyBytes + 1) + "\r\n\r\nabc"));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status(), 502);
    EXPECT_EQ(m->body, "Request body too large");
    EXPECT_TRUE(c.closed());
  }
  {
    // A body cut short by the browser is never forwarded.
    Client c(service.port());
    ASSERT_TRUE(c.send("POST " + url(origin) + " HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly a part"));
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_FALSE(c.read());
  }
  EXPECT_EQ(origin.requests().size(), 2u);
}

TEST_F(ServiceTest, HeadAnswerKeepsItsLengthAndTheConnection) {
  Origin origin([](int fd, const OriginRequest& r) {
    if (r.start_line.starts_with("HEAD")) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\n");
    } else {
      send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    }
  });
  Service service(setup_for(std::nullopt));
  Client c(service.port());
  ASSERT_TRUE(c.send("HEAD " + url(origin) + " HTTP/1.1\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status(), 200);
  EXPECT_EQ(head->field("content-length"), "100");
  EXPECT_EQ(head->field("content-type"), "text/plain");
  ASSERT_TRUE(c.send(get_request(url(origin))));
  auto empty = c.read(true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status(), 204);
  EXPECT_FALSE(empty->field("content-length"));
  EXPECT_TRUE(c.reader().pending().empty());
}

TEST_F(ServiceTest, BrowserLeavingEndsTheWaitForTheAnswer) {
  std::promise<std::chrono::steady_clock::time_point> origin_saw_close;
  auto closed_at = origin_saw_close.get_future();
  Origin origin([&origin_saw_close](int fd, const OriginRequest&) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    origin_saw_close.set_value(std::chrono::steady_clock::now());
  });
  Service service(setup_for(std::nullopt));
  auto sent_at = std::chrono::steady_clock::now();
  {
    Client c(service.port());
    ASSERT_TRUE(c.send(get_request(url(origin))));
    ASSERT_TRUE(pelko::testing::eventually([&] { return origin.requests().size() == 1; }, pelko::testing::kPatience));
    sent_at = std::chrono::steady_clock::now();
  }
  // Not held until the road's own deadline (60 s).
  ASSERT_EQ(closed_at.wait_for(30s), std::future_status::ready);
  EXPECT_LT(closed_at.get() - sent_at, 30s);
  EXPECT_EQ(requests_for("127.0.0.1"), 0u);
}

// A browser that leaves while a SOCKS4 or Shadowsocks upstream keeps it
// waiting abandons the call: its cancelled reads log nothing at ERROR.
TEST_F(ServiceTest, BrowserLeavingAnUpstreamRoadLogsNoError) {
  std::atomic<int> peer_done{0};
  std::atomic<int> peer_waiting{0};
  auto hold = [&](int fd) {
    ++peer_waiting;
    wait_closed(fd);
    ++peer_done;
  };
  // Silent after the SOCKS4 request; silent after the HTTP request.
  ScriptedServer socks4_silent([&](int fd) {
    read_exact(fd, 8);
    read_until(fd, std::string_view("\0", 1));
    read_until(fd, std::string_view("\0", 1));
    hold(fd);
  });
  ScriptedServer socks4_no_answer([&](int fd) {
    read_exact(fd, 8);
    read_until(fd, std::string_view("\0", 1));
    read_until(fd, std::string_view("\0", 1));
    send_all(fd, std::string("\x00\x5a\0\0\0\0\0\0", 8));
    read_until(fd, "\r\n\r\n");
    hold(fd);
  });
  Origin ss_no_answer([&](int fd, const OriginRequest&) { hold(fd); }, true);
  const std::vector<std::string> upstreams = {
      "socks4://127.0.0.1:" + std::to_string(socks4_silent.port()),
      "socks4://127.0.0.1:" + std::to_string(socks4_no_answer.port()),
      "ss://none:unused@127.0.0.1:" + std::to_string(ss_no_answer.port()),
  };
  LogCapture logs;
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    Service service(setup_for(upstreams[i]));
    {
      Client c(service.port());
      ASSERT_TRUE(c.send(get_request("http://example.test/")));
      ASSERT_TRUE(pelko::testing::eventually([&] { return peer_waiting == static_cast<int>(i + 1); },
                                             pelko::testing::kPatience))
          << upstreams[i];
    }
    // The upstream leg is closed once the road has given up.
    ASSERT_TRUE(pelko::testing::eventually([&] { return peer_done == static_cast<int>(i + 1); },
                                           pelko::testing::kPatience))
        << upstreams[i];
  }
  EXPECT_TRUE(logs.matching("ERROR").empty()) << logs.text();
  EXPECT_FALSE(logs.contains("Operation canceled")) << logs.text();
}

}  // namespace
}  // namespace pelko::proxy_server
