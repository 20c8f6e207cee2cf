// The HTTP proxy's connection handler in process, on a loopback listener,
// with DIRECT legs to a loopback echo server: the CONNECT head and its
// answers, the blocklist, silent closes, pipelined bytes, and the hand-off
// of everything else to the HTTP/1 service.

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "direct_exit/backoff.hpp"
#include "proxy_server/connection.hpp"
#include "support/coro.hpp"
#include "socket_states.hpp"
#include "support/log_capture.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace pelko::testing;

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kBlocked = "HTTP/1.1 403 Forbidden\r\nContent-Length: 24\r\n\r\nBlocked by DNS blocklist";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, relay::SharedSetup setup) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    tcp::endpoint peer;
    auto [ec] = co_await acceptor.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), handle_proxy_connection(std::move(socket), peer, setup), asio::detached);
  }
}

class ConnectHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    traffic::init_traffic_stats("handler-test", std::nullopt);
    direct_exit::clear_direct_dial_backoff();
    tracker_ = traffic::current_traffic_stats();

    auto setup = std::make_shared<relay::ConnectionSetup>();
    setup->bypass_rules = upstream::compile_bypass_rules({});
    using NameSet = std::remove_const_t<decltype(setup->blocklist.domains)::element_type>;
    setup->blocklist.domains = std::make_shared<const NameSet>(NameSet{"blocked.test"});
    tcp::acceptor acceptor(loop_.ctx(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(loop_.ctx(), accept_loop(std::move(acceptor), std::move(setup)), asio::detached);
  }
  void TearDown() override { traffic::reset_traffic_stats_for_tests(); }

  Fd open() { return connect_loopback(port_); }

  // Sends `request` on a new connection and collects what comes back until
  // the proxy closes it.
  std::string exchange(std::string_view request) {
    Fd c = open();
    send_all(c.get(), request);
    std::string got;
    EXPECT_TRUE(closed_within(c.get(), kPatience, &got)) << "no close after " << request;
    return got;
  }

  std::uint64_t requests_for(const std::string& domain) {
    auto d = tracker_->domain(domain);
    return d ? d->request_count : 0;
  }

  // A tunnel through the handler to the echo server works, with `head` as
  // the request and bytes pipelined behind it in the same write.
  void expect_tunnel(const std::string& head) {
    Fd c = open();
    ASSERT_TRUE(send_all(c.get(), head + "PIPELINED"));
    EXPECT_EQ(read_exact(c.get(), kEstablished.size()), kEstablished) << head;
    EXPECT_EQ(read_exact(c.get(), 9), "PIPELINED") << head;
    ASSERT_TRUE(send_all(c.get(), "more"));
    EXPECT_EQ(read_exact(c.get(), 4), "more") << head;
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(c.get()), "") << head;
  }

  LogCapture logs_;
  ScriptedServer echo_{echo_connection};
  Loop loop_;
  std::uint16_t port_ = 0;
  std::shared_ptr<traffic::TrafficTracker> tracker_;
};

TEST_F(ConnectHandler, UsableHeadsOpenTheTunnelAndKeepPipelinedBytes) {
  const auto t = echo_.port();
  const std::vector<std::string> heads = {
      fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: test\r\n\r\n", t, t),
      fmt::format("CONNECT 127.0.0.1:+{} HTTP/1.1\r\n\r\n", t),
      fmt::format("CONNECT 127.0.0.1:{}\n\n", t),
      fmt::format("CONNECT\t127.0.0.1:{}   HTTP/1.1\r\n\r\n", t),
      fmt::format("CONNECT 127.0.0.1:{}\u00a0HTTP/1.1\r\n\r\n", t),
  };
  std::uint64_t counted = 0;
  for (const auto& head : heads) {
    expect_tunnel(head);
    EXPECT_EQ(requests_for("127.0.0.1"), ++counted) << head;
  }
  EXPECT_EQ(echo_.accepted(), static_cast<int>(heads.size()));
  EXPECT_TRUE(logs_.contains(fmt::format("CONNECT 127.0.0.1:{} (upstream=DIRECT)", t)));
  EXPECT_TRUE(logs_.contains("Sent 200 Connection Established response, starting tunnel"));
  // The pipelined bytes are counted as sent: 9 + 4 per tunnel, once each
  // tunnel has ended.
  EXPECT_TRUE(
      pelko::testing::eventually([&] { return tracker_->domain("127.0.0.1")->bytes_sent == 13u * heads.size(); },
                                 kPatience));
}

TEST_F(ConnectHandler, HeadArrivingInPiecesIsCollected) {
  Fd c = open();
  for (std::string piece : {std::string("CONN"), fmt::format("ECT 127.0.0.1:{} HTTP/1.1\r\n", echo_.port()),
                            std::string("Host: x\r\n"), std::string("\r\n")}) {
    ASSERT_TRUE(send_all(c.get(), piece));
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(read_exact(c.get(), kEstablished.size()), kEstablished);
  ASSERT_TRUE(send_all(c.get(), "echo"));
  EXPECT_EQ(read_exact(c.get(), 4), "echo");
}

TEST_F(ConnectHandler, BracketedIpv6Target) {
  ScriptedServer echo6(echo_connection, /*ipv6=*/true);
  if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  expect_tunnel(fmt::format("CONNECT [::1]:{} HTTP/1.1\r\n\r\n", echo6.port()));
  EXPECT_EQ(requests_for("::1"), 1u);
  // A zone id is read as a SOCKS5 request's is: the address without it.
  expect_tunnel(fmt::format("CONNECT [::1%lo]:{} HTTP/1.1\r\n\r\n", echo6.port()));
  EXPECT_EQ(requests_for("::1%lo"), 1u);
}

TEST_F(ConnectHandler, UnusableHeadsGet400AndNothingIsDialledOrCounted) {
  const auto t = echo_.port();
  const std::vector<std::string> heads = {
      fmt::format("connect 127.0.0.1:{} HTTP/1.1\r\n\r\n", t),  // the method word is exact
      fmt::format("CONNECTX 127.0.0.1:{} HTTP/1.1\r\n\r\n", t),
      "CONNECT\r\n\r\n",
      "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n",  // no port
      "CONNECT 127.0.0.1: HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:https HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:70000 HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:-1 HTTP/1.1\r\n\r\n",
      fmt::format("CONNECT 127.0.0.1:{}:1 HTTP/1.1\r\n\r\n", t),
      fmt::format("CONNECT :{} HTTP/1.1\r\n\r\n", t),  // empty host
      fmt::format("CONNECT 127.0.0.1/x:{} HTTP/1.1\r\n\r\n", t),
      fmt::format("CONNECT 127.0.0.1{}x:{} HTTP/1.1\r\n\r\n", std::string(1, '\0'), t),
      fmt::format("CONNECT [::1:{} HTTP/1.1\r\n\r\n", t),
      fmt::format("CONNECT [not-v6]:{} HTTP/1.1\r\n\r\n", t),
      fmt::format("CONNECT [::1]{} HTTP/1.1\r\n\r\n", t),
  };
  for (const auto& head : heads) {
    EXPECT_EQ(exchange(head), kBadRequest) << head;
  }
  // The unspecified address, which connect() would read as this machine
  // (where the echo listens), is no target host.
  for (const char* host : {"0.0.0.0", "0", "0x0", "[::]", "[::ffff:0.0.0.0]", "[::%lo]"}) {
    EXPECT_EQ(exchange(fmt::format("CONNECT {}:{} HTTP/1.1\r\n\r\n", host, t)), kBadRequest) << host;
  }
  EXPECT_EQ(echo_.accepted(), 0);
  EXPECT_EQ(tracker_->requests(), 0u);
  EXPECT_TRUE(logs_.contains("CONNECT tunnel ended with error: Invalid CONNECT request"))
      << logs_.text();
  EXPECT_TRUE(logs_.contains("CONNECT tunnel ended with error: invalid target host")) << logs_.text();
}

TEST_F(ConnectHandler, BlockedHostsGet403AndAreNotCounted) {
  for (const char* host : {"blocked.test", "www.blocked.test", "BLOCKED.Test."}) {
    EXPECT_EQ(exchange(fmt::format("CONNECT {}:443 HTTP/1.1\r\n\r\n", host)), kBlocked) << host;
    EXPECT_TRUE(logs_.contains(fmt::format("[blocklist] Blocked CONNECT tunnel to {}", host)));
  }
  EXPECT_EQ(tracker_->requests(), 0u);
  EXPECT_FALSE(logs_.contains("CONNECT tunnel ended with error"));
}

TEST_F(ConnectHandler, SilentCloses) {
  {
    // Connects and leaves without a byte.
    Fd c = open();
    ::shutdown(c.get(), SHUT_WR);
    std::string got;
    EXPECT_TRUE(closed_within(c.get(), kPatience, &got));
    EXPECT_EQ(got, "");
  }
  {
    // Part of a request line, then the end: nothing to parse.
    Fd c = open();
    send_all(c.get(), "CONNECT 127.0.0");
    ::shutdown(c.get(), SHUT_WR);
    std::string got;
    EXPECT_TRUE(closed_within(c.get(), kPatience, &got));
    EXPECT_EQ(got, "");
  }
  EXPECT_EQ(tracker_->requests(), 0u);
  EXPECT_EQ(logs_.text().find("vivivarirera_rav::proxy_server"), std::string::npos)
      << logs_.text();

  // A target that refuses (another loopback address, so that its dial
  // back-off leaves 127.0.0.1 alone): the browser sees the close, the
  // request is counted and the failure logged through the gate.
  std::uint16_t closed_port = 0;
  { Fd gone = listen_loopback(closed_port); }
  EXPECT_EQ(exchange(fmt::format("CONNECT 127.0.0.2:{} HTTP/1.1\r\n\r\n", closed_port)), "");
  EXPECT_EQ(requests_for("127.0.0.2"), 1u);
  EXPECT_TRUE(logs_.eventually_contains("WARN  vivivarirera_rav::proxy_server] CONNECT tunnel ended with error: "))
      << logs_.text();
}

// Port probes, health checks and aborted clients: a few bytes, then the
// end of the stream (or only our half of it). Each connection is ended by
// the worker, and the worker goes on serving tunnels.
TEST_F(ConnectHandler, ShortRequestsThenCloseOrHalfCloseAreEnded) {
  const std::vector<std::string> starts = {"G", "GET", "\r\n\r\n", "CONNE"};
  for (const auto& start : starts) {
    for (bool half_close : {false, true}) {
      Fd c = open();
      ASSERT_TRUE(send_all(c.get(), start));
      if (half_close) {
        ::shutdown(c.get(), SHUT_WR);
        std::string got;
        EXPECT_TRUE(closed_within(c.get(), kPatience, &got)) << start << " half-closed";
        EXPECT_EQ(got, "") << start;
      } else {
        c.reset();
      }
    }
  }
  // Every fully closed connection is gone from the handler too: nothing
  // stays in CLOSE-WAIT on the handler's side of the loopback.
  EXPECT_TRUE(pelko::testing::eventually([&] { return close_wait_sockets(port_) == 0; }, kPatience))
      << close_wait_sockets(port_) << " sockets in CLOSE-WAIT";
  expect_tunnel(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo_.port()));
  EXPECT_EQ(logs_.text().find("ERROR"), std::string::npos) << logs_.text();
}

TEST_F(ConnectHandler, EndlessHeadIsCutOffAndOthersAreStillServed) {
  Fd c = open();
  // The handler gives up after its last head read, long before the 4 MiB
  // are sent, and answers or drops the connection.
  auto got = flood_until_closed(c.get(), "CONNECT 127.0.0.1 HTTP/1.1\r\nX-Filler: ", kPatience);
  ASSERT_TRUE(got);
  EXPECT_EQ(kBadRequest.substr(0, got->size()), *got);
  expect_tunnel(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo_.port()));
}

TEST_F(ConnectHandler, OtherRequestsGoToTheHttpService) {
  // Seven bytes that are not CONNECT: the HTTP/1 service answers, whatever
  // its answer, and the CONNECT road stays out of it.
  Fd c = open();
  send_all(c.get(), fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", echo_.port()));
  std::string got = read_exact(c.get(), 9);
  EXPECT_EQ(got, "HTTP/1.1 ");
  std::string rest;
  closed_within(c.get(), 2s, &rest);
  EXPECT_NE(got + rest, kBadRequest);
  EXPECT_FALSE(logs_.contains("Invalid CONNECT request"));
}

}  // namespace
}  // namespace pelko::proxy_server
