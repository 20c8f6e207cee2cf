// The upstream HTTP client cache and the road through it, against a
// scripted HTTP proxy on loopback that records what it was sent.

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "plain_test_util.hpp"
#include "proxy_server/plain_request.hpp"
#include "proxy_server/upstream_client.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace {

using namespace testing;

TEST(UpstreamClientCache, ProxyUrlsAndErrors) {
  struct Case {
    std::string upstream;
    std::string proxy_url;  // or the error text
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"socks5://u:p@127.0.0.1:1081", "socks5h://127.0.0.1:1081", true},
           {"SOCKS5://127.0.0.1:1082", "socks5h://127.0.0.1:1082", true},
           {"socks5://127.0.0.1", "socks5h://127.0.0.1:1080", true},
           {"http://127.0.0.1:3128", "http://127.0.0.1:3128", true},
           {"http://127.0.0.1:80", "http://127.0.0.1:80", true},
           {"http://127.0.0.1", "http://127.0.0.1:8080", true},
           {"https://u:p@[::1]:3129", "http://[::1]:3129", true},
           {"socks4://127.0.0.1:1080", "SOCKS4 should be handled manually", false},
           {"ftp://127.0.0.1", "Unsupported proxy scheme: ftp", false},
           {"socks4a://127.0.0.1:1", "Unsupported proxy scheme: socks4a", false},
       }) {
    auto client = upstream_http_client(c.upstream);
    ASSERT_EQ(client.ok(), c.ok) << c.upstream;
    if (c.ok) {
      EXPECT_EQ(client.value()->proxy_url(), c.proxy_url) << c.upstream;
    } else {
      EXPECT_EQ(client.error().text(), c.proxy_url) << c.upstream;
    }
  }
  auto with_creds = upstream_http_client("socks5://u%20ser:p%40ss@127.0.0.1:1081");
  ASSERT_TRUE(with_creds.ok());
  EXPECT_TRUE(with_creds.value()->has_credentials());
  EXPECT_EQ(with_creds.value()->proxy_username(), "u ser");
  // A text that is not a URL gives the parser's message; nothing is cached.
  auto before = upstream_client_count();
  auto bad = upstream_http_client("direct");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().text().empty());
  EXPECT_FALSE(upstream_http_client("ftp://127.0.0.1").ok());
  EXPECT_EQ(upstream_client_count(), before);
}

TEST(UpstreamClientCache, OneClientPerExactText) {
  auto a = upstream_http_client("http://127.0.0.1:3999");
  auto b = upstream_http_client("http://127.0.0.1:3999");
  auto c = upstream_http_client("http://127.0.0.1:3999/");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value().get(), b.value().get());
  EXPECT_NE(a.value().get(), c.value().get());
}

class ClientRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    traffic::init_traffic_stats("proxy_1_1", std::nullopt);
    // The program sets this for itself; the client must not bypass its proxy.
    ::setenv("NO_PROXY", "*", 1);
    ::setenv("no_proxy", "*", 1);
  }
  void TearDown() override {
    set_upstream_client_timeouts_for_tests(UpstreamClientTimeouts{});
    traffic::reset_traffic_stats_for_tests();
  }
  static FullResponse handle(PlainRequest r, const std::string& upstream) {
    relay::ConnectionSetup s = setup_for(upstream);
    return run_co_to_end(handle_http_request(std::move(r), s.upstream, s.blocklist, s.bypass_rules));
  }
};

TEST_F(ClientRoad, RequestAndAnswerThroughAnHttpProxy) {
  Origin proxy([](int fd, const OriginRequest&) {
    send_all(fd,
             "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/next\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
             "Set-Cookie: c=3\r\nX-Odd: caf\xc3\xa9\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
             "Transfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n0\r\n\r\n");
  });
  // https is an HTTP proxy spoken to in plain text, like http.
  const std::string upstream = "https://pu:pp@127.0.0.1:" + std::to_string(proxy.port());
  auto r = handle(request("POST", "http://127.0.0.1:9/form?x=1",
                          {{"host", "127.0.0.1:9"},
                           {"proxy-authorization", "Basic YnJvd3NlcjpzZWNyZXQ="},
                           {"proxy-connection", "keep-alive"},
                           {"x-odd", "caf\xc3\xa9"},
                           {"x-empty", ""},
                           {"content-length", "9"}},
                          "name=blue"),
                  upstream);
  ASSERT_EQ(proxy.requests().size(), 1u);  // the redirect was not followed
  const auto sent = proxy.requests()[0];
  EXPECT_EQ(sent.start_line, "POST http://127.0.0.1:9/form?x=1 HTTP/1.1");
  EXPECT_EQ(sent.field("proxy-authorization"), "Basic " + base64::encode("pu:pp"));
  EXPECT_EQ(sent.count("proxy-authorization"), 1u);
  EXPECT_FALSE(sent.field("x-odd"));
  EXPECT_EQ(sent.field("x-empty"), "");
  EXPECT_EQ(sent.field("content-length"), "9");
  EXPECT_FALSE(sent.field("content-type"));
  EXPECT_FALSE(sent.field("expect"));
  EXPECT_EQ(sent.body, "name=blue");

  EXPECT_EQ(r.status, 302u);
  EXPECT_EQ(r.body, "moved");
  EXPECT_EQ(values(r, "location"), std::vector<std::string>{"http://127.0.0.1:9/next"});
  EXPECT_EQ(values(r, "set-cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(values(r, "content-type"), std::vector<std::string>{"text/plain"});
  for (const char* gone : {"x-odd", "transfer-encoding", "connection"}) EXPECT_TRUE(values(r, gone).empty()) << gone;
  auto c = traffic::current_traffic_stats()->domain("127.0.0.1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request_count, 1u);
  EXPECT_EQ(c->bytes_sent, 9u);
  EXPECT_EQ(c->bytes_received, 5u);
}

TEST_F(ClientRoad, MethodsAndFailures) {
  Origin proxy([](int fd, const OriginRequest& r) { send_all(fd, ok_answer(r.start_line)); });
  const std::string upstream = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* m : {"GET", "PUT", "DELETE", "PATCH"}) {
    auto r = handle(request(m, "http://127.0.0.1:9/m"), upstream);
    EXPECT_EQ(r.status, 200u) << m;
    EXPECT_EQ(r.body, std::string(m) + " http://127.0.0.1:9/m HTTP/1.1");
  }
  auto head = handle(request("HEAD", "http://127.0.0.1:9/m"), upstream);
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  for (const char* m : {"OPTIONS", "TRACE", "PROPFIND"}) {
    auto r = handle(request(m, "http://127.0.0.1:9/m"), upstream);
    EXPECT_EQ(r.status, 405u) << m;
    EXPECT_EQ(r.body, "Unsupported method");
  }
  EXPECT_EQ(proxy.requests().size(), 5u);
  EXPECT_EQ(traffic::current_traffic_stats()->domain("127.0.0.1")->request_count, 5u);

  // Only http and https targets are fetched; origin form is no URL.
  for (const char* target : {"file:///etc/passwd", "/origin/form", "ftp://127.0.0.1/x"}) {
    auto r = handle(request("GET", target), upstream);
    EXPECT_EQ(r.status, 502u) << target;
    EXPECT_TRUE(r.body.starts_with("Request failed: ")) << target << ": " << r.body;
  }
  EXPECT_EQ(proxy.requests().size(), 5u);
}

// Without a thread for the client a request fails with the reason, and the
// next request starts the thread and is answered.
TEST_F(ClientRoad, ARequestWithoutItsThreadFailsAndTheNextOneStartsIt) {
  Origin proxy([](int fd, const OriginRequest& r) { send_all(fd, ok_answer(r.start_line)); });
  const std::string upstream = "http://127.0.0.1:" + std::to_string(proxy.port());
  {
    NoNewThreads no_threads;
    auto r = handle(request("GET", "http://127.0.0.1:9/m"), upstream);
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(r.body.starts_with("Request failed: failed to start the request: cannot start the curl thread: "))
        << r.body;
  }
  EXPECT_TRUE(proxy.requests().empty());
  auto r = handle(request("GET", "http://127.0.0.1:9/m"), upstream);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "GET http://127.0.0.1:9/m HTTP/1.1");
}

// The client reads only ASCII hosts: an international or percent-encoded
// name reaches the proxy in its ASCII form, on both proxy schemes.
TEST_F(ClientRoad, InternationalHostsReachTheProxyInAsciiForm) {
  Origin proxy([](int fd, const OriginRequest& r) { send_all(fd, ok_answer(r.start_line)); });
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string target, sent;
  };
  const std::vector<Case> cases = {
      {"http://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.test/a?b=1",
       "http://xn--e1afmkfd.test/a?b=1"},
      {"http://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.test/", "http://xn--e1afmkfd.test/"},
      {"http://B\xc3\x9c\x43HER.example:8080/p%20q", "http://xn--bcher-kva.example:8080/p%20q"},
  };
  for (const std::string scheme : {"http", "https"}) {
    for (const auto& c : cases) {
      auto r = handle(request("GET", c.target), scheme + "://" + at);
      const std::string line = "GET " + c.sent + " HTTP/1.1";
      EXPECT_EQ(r.status, 200u) << scheme << " " << c.target << ": " << r.body;
      EXPECT_EQ(r.body, line) << scheme << " " << c.target;
    }
  }
  EXPECT_EQ(proxy.requests().size(), 2 * cases.size());
  EXPECT_EQ(traffic::current_traffic_stats()->domain("xn--e1afmkfd.test")->request_count, 4u);
}

TEST_F(ClientRoad, UnreachableSilentAndCutProxies) {
  std::uint16_t closed = 0;
  listen_loopback(closed);
  auto refused = handle(request("GET", "http://127.0.0.1:9/"), "http://127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(refused.status, 502u);
  EXPECT_TRUE(refused.body.starts_with("Request failed: ")) << refused.body;

  UpstreamClientTimeouts short_read;
  short_read.read = std::chrono::seconds(1);
  set_upstream_client_timeouts_for_tests(short_read);
  Origin silent([](int fd, const OriginRequest&) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto begin = std::chrono::steady_clock::now();
  // A fresh text: clients take their deadlines when a request is set up.
  auto slow = handle(request("GET", "http://127.0.0.1:9/"), "http://127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  EXPECT_EQ(slow.status, 502u);
  EXPECT_TRUE(slow.body.starts_with("Request failed: ")) << slow.body;

  Origin cut(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."));
  auto partial = handle(request("GET", "http://127.0.0.1:9/"), "http://127.0.0.1:" + std::to_string(cut.port()));
  EXPECT_EQ(partial.status, 502u);
  EXPECT_TRUE(partial.body.starts_with("Response body failed: ")) << partial.body;

  // Closed in the middle of the head: no answer, not an empty 200.
  for (std::string head : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Le"}) {
    Origin cut_head(answer_with(head));
    auto no_head = handle(request("GET", "http://127.0.0.1:9/"), "http://127.0.0.1:" + std::to_string(cut_head.port()));
    EXPECT_EQ(no_head.status, 502u) << head;
    EXPECT_TRUE(no_head.body.starts_with("Request failed: ")) << no_head.body;
  }

  Origin huge([](int fd, const OriginRequest&) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxPlainBodyBytes + 1) + "\r\n\r\n";
    send_all(fd, head + std::string(kMaxPlainBodyBytes + 1, 'x'));
  });
  auto big = handle(request("GET", "http://127.0.0.1:9/"), "http://127.0.0.1:" + std::to_string(huge.port()));
  EXPECT_EQ(big.status, 502u);
  EXPECT_TRUE(big.body.starts_with("Response body failed: ")) << big.body;
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
}

// A SOCKS5 server that records the handshake and then plays the origin
// itself, whatever the target.
struct Socks5Record {
  std::string methods, user, password, target;
  unsigned char atyp = 0;
};

TEST_F(ClientRoad, Socks5UpstreamResolvesNamesAtTheProxy) {
  std::mutex mutex;
  Socks5Record seen;
  std::uint16_t port = 0;
  Fd listener = listen_loopback(port);
  std::thread server([&] {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto exact = [fd](void* b, std::size_t n) { return n == 0 || ::recv(fd, b, n, MSG_WAITALL) == (ssize_t)n; };
    unsigned char h[2];
    std::string methods;
    if (exact(h, 2)) {
      methods.resize(h[1]);
      exact(methods.data(), methods.size());
    }
    send_all(fd, std::string("\x05\x02", 2));
    unsigned char ver, ulen, plen;
    std::string user, pass;
    exact(&ver, 1);
    exact(&ulen, 1);
    user.resize(ulen);
    exact(user.data(), ulen);
    exact(&plen, 1);
    pass.resize(plen);
    exact(pass.data(), plen);
    send_all(fd, std::string("\x01\x00", 2));
    unsigned char req[4];
    exact(req, 4);
    std::string target;
    if (req[3] == 3) {
      unsigned char len;
      exact(&len, 1);
      target.resize(len);
      exact(target.data(), len);
    }
    unsigned char p[2];
    exact(p, 2);
    target += ":" + std::to_string(p[0] << 8 | p[1]);
    send_all(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    {
      std::lock_guard lock(mutex);
      seen = Socks5Record{methods, user, pass, target, req[3]};
    }
    Reader r(fd);
    auto m = r.read();
    send_all(fd, ok_answer(m ? m->start_line : "none"));
    ::close(fd);
  });
  // The scheme in capitals is still socks5 with names resolved by the proxy.
  auto r = handle(request("GET", "http://only-the-proxy-knows.test:8081/p?q"),
                  "SOCKS5://us%20er:p%40ss@127.0.0.1:" + std::to_string(port));
  server.join();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "GET /p?q HTTP/1.1");
  std::lock_guard lock(mutex);
  EXPECT_NE(seen.methods.find('\x02'), std::string::npos);
  EXPECT_EQ(seen.user, "us er");
  EXPECT_EQ(seen.password, "p@ss");
  EXPECT_EQ(seen.atyp, 3);
  EXPECT_EQ(seen.target, "only-the-proxy-knows.test:8081");
  EXPECT_EQ(traffic::current_traffic_stats()->domain("only-the-proxy-knows.test")->request_count, 1u);
}

TEST_F(ClientRoad, CancelledWaitLeavesNothingBehind) {
  std::atomic<bool> proxy_saw_close{false};
  Origin silent([&proxy_saw_close](int fd, const OriginRequest&) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    proxy_saw_close = true;
  });
  auto client = upstream_http_client("http://127.0.0.1:" + std::to_string(silent.port()));
  ASSERT_TRUE(client.ok());
  UpstreamHttpRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:9/";
  req.host = "127.0.0.1";
  auto begin = std::chrono::steady_clock::now();
  // The wait is given up 300 ms after the proxy has the request (a loaded
  // machine may take longer than that to get it there).
  auto outcome = run_co_to_end([](std::shared_ptr<const UpstreamHttpClient> c, UpstreamHttpRequest r,
                                  Origin* proxy) -> asio::awaitable<UpstreamHttpOutcome> {
    using namespace asio::experimental::awaitable_operators;
    auto give_up = [proxy]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (proxy->requests().empty()) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      timer.expires_after(300ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto first = co_await (c->execute(std::move(r)) || give_up());
    if (first.index() == 0) co_return std::get<0>(first);
    UpstreamHttpOutcome timed_out;
    timed_out.stage = UpstreamHttpOutcome::Stage::Aborted;
    co_return timed_out;
  }(client.value(), req, &silent));
  EXPECT_EQ(outcome.stage, UpstreamHttpOutcome::Stage::Aborted);
  // Not held until the client's own read deadline (60 s).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_EQ(silent.requests().size(), 1u);
  // The transfer is gone: its connection to the proxy is closed.
  EXPECT_TRUE(pelko::testing::eventually([&] { return proxy_saw_close.load(); }, pelko::testing::kPatience));
}

}  // namespace
}  // namespace pelko::proxy_server
