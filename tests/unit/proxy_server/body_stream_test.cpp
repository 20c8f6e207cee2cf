// Request bodies stream through every plain road (DIRECT, Shadowsocks,
// SOCKS4, the upstream HTTP client) from a browser socket to a loopback
// origin: large bodies arrive whole with either framing, a body over the cap
// or one the browser breaks off never reaches the origin whole, and a target
// that stops reading stops the browser's upload instead of filling memory.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "plain_test_util.hpp"
#include "proxy_server/plain_request.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace {

using namespace testing;

// One road to an origin that records what it read.
struct Road {
  std::string name;
  Origin::Lead lead;
  // The worker's upstream for an origin on `port`; nullopt for DIRECT.
  std::function<std::optional<std::string>(std::uint16_t port)> upstream;
  // The target URL the browser names (the origin itself on DIRECT).
  std::function<std::string(std::uint16_t port)> target;
  // Bytes the road counts as sent for a body of `size`: exactly, or at least
  // when `at_least`.
  std::function<std::uint64_t(std::uint64_t size)> counted_sent;
  bool at_least = false;
};

std::vector<Road> roads() {
  auto elsewhere = [](std::uint16_t) { return std::string("http://127.0.0.1:9/upload"); };
  return {
      {"direct", Origin::Lead::None, [](std::uint16_t) { return std::optional<std::string>(); },
       [](std::uint16_t p) { return "http://127.0.0.1:" + std::to_string(p) + "/upload"; },
       [](std::uint64_t) { return 0; }},
      {"shadowsocks", Origin::Lead::ShadowsocksPlain,
       [](std::uint16_t p) { return std::optional<std::string>("ss://none:unused@127.0.0.1:" + std::to_string(p)); },
       elsewhere, [](std::uint64_t size) { return size; }, true},
      {"socks4", Origin::Lead::Socks4,
       [](std::uint16_t p) { return std::optional<std::string>("socks4://127.0.0.1:" + std::to_string(p)); },
       elsewhere, [](std::uint64_t size) { return size; }},
      {"http upstream", Origin::Lead::None,
       [](std::uint16_t p) { return std::optional<std::string>("http://127.0.0.1:" + std::to_string(p)); },
       elsewhere, [](std::uint64_t size) { return size; }},
  };
}

std::string chunked(std::string_view body, std::size_t piece = 100000) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string post_head(const std::string& target, std::string_view framing) {
  return "POST " + target + " HTTP/1.1\r\nHost: upload.test\r\nContent-Type: application/octet-stream\r\n" +
         std::string(framing) + "\r\n";
}

class BodyStream : public ::testing::Test {
 protected:
  void SetUp() override {
    traffic::init_traffic_stats("proxy_1_1", std::nullopt);
    ::setenv("NO_PROXY", "*", 1);
  }
  void TearDown() override { traffic::reset_traffic_stats_for_tests(); }
};

Origin::Responder echo_size() {
  return [](int fd, const OriginRequest& r) { send_all(fd, ok_answer("got " + std::to_string(r.body.size()))); };
}

TEST_F(BodyStream, LargeBodiesArriveWholeOnEveryRoad) {
  const std::string body = random_bytes<std::string>(3 * 1024 * 1024 + 7, 21);
  for (const auto& road : roads()) {
    std::uint64_t requests = 0;  // the statistics start over for each road
    Origin origin(echo_size(), road.lead);
    Service service(setup_for(road.upstream(origin.port())));
    const std::string target = road.target(origin.port());
    struct Framing {
      std::string name, head_fields, bytes;
    };
    for (const auto& f : std::vector<Framing>{
             {"length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body},
             {"length, expecting 100", "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n",
              body},
             {"chunked", "Transfer-Encoding: chunked\r\n", chunked(body)},
         }) {
      SCOPED_TRACE(road.name + ", " + f.name);
      Client c(service.port());
      auto m = send_and_read(c, post_head(target, f.head_fields) + f.bytes);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->status(), 200) << m->body;
      EXPECT_EQ(m->body, "got " + std::to_string(body.size()));
      auto got = origin.requests();
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got.back().body == body) << got.back().body.size();
      EXPECT_FALSE(got.back().field("expect"));
      if (f.name == "chunked") {
        // The length is unknown while the body streams: it goes on chunked.
        EXPECT_EQ(got.back().field("transfer-encoding"), "chunked");
        EXPECT_FALSE(got.back().field("content-length"));
      } else {
        EXPECT_EQ(got.back().field("content-length"), std::to_string(body.size()));
      }
      ++requests;
    }
    auto counted = traffic::current_traffic_stats()->domain("127.0.0.1");
    ASSERT_TRUE(counted) << road.name;
    EXPECT_EQ(counted->request_count, requests) << road.name;
    const std::uint64_t expected = 3 * road.counted_sent(body.size());
    if (road.at_least) {
      EXPECT_GE(counted->bytes_sent, expected) << road.name;
    } else {
      EXPECT_EQ(counted->bytes_sent, expected) << road.name;
    }
    traffic::reset_traffic_stats_for_tests();
    traffic::init_traffic_stats("proxy_1_1", std::nullopt);
  }
}

TEST_F(BodyStream, BodiesOverTheCapNeverReachTheOrigin) {
  const std::string over = std::string(kMaxPlainBodyBytes + 1, 'o');
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    Origin origin(echo_size(), road.lead);
    Service service(setup_for(road.upstream(origin.port())));
    const std::string target = road.target(origin.port());
    {
      // Announced: refused before anything is sent.
      Client c(service.port());
      ASSERT_TRUE(c.send(post_head(target, "Content-Length: " + std::to_string(over.size()) + "\r\n") + "abc"));
      auto m = c.read();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->status(), 502);
      EXPECT_EQ(m->body, "Request body too large");
      EXPECT_EQ(m->field("connection"), "close");
      EXPECT_EQ(origin.accepted(), 0u);
    }
    {
      // Chunked: streaming stops at the cap and the target is left with a
      // request that never ends.
      Client c(service.port());
      auto m = send_and_read(c, post_head(target, "Transfer-Encoding: chunked\r\n") + chunked(over, 1 << 20));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->status(), 502);
      EXPECT_EQ(m->body, "Request body too large");
      EXPECT_TRUE(c.closed());
      ASSERT_TRUE(eventually([&] { return origin.accepted() == 1 && origin.finished() == 1; }, kPatience));
      EXPECT_TRUE(origin.requests().empty());
    }
  }
  // Exactly the cap goes through.
  Origin origin(echo_size());
  Service service(setup_for(std::nullopt));
  Client c(service.port());
  auto m = send_and_read(c, post_head("http://127.0.0.1:" + std::to_string(origin.port()) + "/",
                                      "Transfer-Encoding: chunked\r\n") +
                                chunked(std::string_view(over).substr(1), 1 << 20));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status(), 200);
  EXPECT_EQ(m->body, "got " + std::to_string(kMaxPlainBodyBytes));
  EXPECT_EQ(traffic::current_traffic_stats()->domain("127.0.0.1")->request_count, 1u);
}

TEST_F(BodyStream, BrowserBreakingOffMidBody) {
  const std::string part = random_bytes<std::string>(300 * 1024, 5);
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    Origin origin(echo_size(), road.lead);
    Service service(setup_for(road.upstream(origin.port())));
    const std::string target = road.target(origin.port());
    {
      // The browser ends its side inside an announced length: it is gone,
      // nothing is answered.
      Client c(service.port());
      ASSERT_TRUE(c.send(post_head(target, "Content-Length: 1048576\r\n") + part));
      ASSERT_TRUE(eventually([&] { return origin.accepted() == 1; }, kPatience));
      ::shutdown(c.fd(), SHUT_WR);
      EXPECT_FALSE(c.read());
      ASSERT_TRUE(eventually([&] { return origin.finished() == 1; }, kPatience));
    }
    {
      // A broken chunk after some were sent on: 400, and the target's
      // connection is dropped.
      Client c(service.port());
      // Whole chunks of the 300 KiB (more than the service keeps in hand),
      // then a chunk size that is not one.
      std::string whole = chunked(part);
      whole.resize(whole.size() - std::string_view("0\r\n\r\n").size());
      auto m = send_and_read(c, post_head(target, "Transfer-Encoding: chunked\r\n") + whole + "zz\r\n");
      ASSERT_TRUE(m);
      EXPECT_EQ(m->status(), 400);
      EXPECT_EQ(m->body, "Failed to read request body");
      EXPECT_TRUE(c.closed());
      ASSERT_TRUE(eventually([&] { return origin.accepted() == 2 && origin.finished() == 2; }, kPatience));
    }
    EXPECT_TRUE(origin.requests().empty());
  }
  EXPECT_EQ(traffic::current_traffic_stats()->domain_count(), 0u);
}

// An origin that reads nothing holds the upload at the browser: the service
// keeps no more than a few pieces of the body, so the browser's sending
// stalls well before the whole body is out, and goes on once the origin reads.
TEST_F(BodyStream, TargetThatStopsReadingStopsTheBrowser) {
  std::mutex m;
  std::condition_variable cv;
  bool may_read = false;
  std::optional<Message> received;
  ScriptedServer origin([&](int fd) {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return may_read; });
    }
    Reader r(fd);
    auto req = r.read();
    if (!req) return;
    const std::string answer = ok_answer("got " + std::to_string(req->body.size()));
    {
      // Stored before the answer goes out: the test looks as soon as it has the answer.
      std::lock_guard lock(m);
      received = std::move(req);
    }
    send_all(fd, answer);
  });
  auto release = [&] {
    std::lock_guard lock(m);
    may_read = true;
    cv.notify_all();
  };
  // Fixed kernel buffers on the browser's leg, so that only the service can
  // hold what the browser got rid of.
  Service service(setup_for(std::nullopt), 256 * 1024);
  const std::string body = random_bytes<std::string>(kMaxPlainBodyBytes, 9);
  const std::string request = post_head("http://127.0.0.1:" + std::to_string(origin.port()) + "/",
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  Client c(service.port());
  int sndbuf = 64 * 1024;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::size_t sent = 0;
  bool stalled = false;
  while (sent < request.size()) {
    ssize_t n = ::send(c.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd p{c.fd(), POLLOUT, 0};
    // No room for three seconds: the upload is held back.
    if (::poll(&p, 1, 3000) == 0) {
      stalled = true;
      break;
    }
  }
  EXPECT_TRUE(stalled);
  EXPECT_LT(sent, body.size()) << "the whole body left the browser while the origin read nothing";
  release();
  ASSERT_TRUE(c.send(std::string_view(request).substr(sent)));
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->body, "got " + std::to_string(body.size()));
  std::lock_guard lock(m);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->body == body);
}

}  // namespace
}  // namespace pelko::proxy_server
