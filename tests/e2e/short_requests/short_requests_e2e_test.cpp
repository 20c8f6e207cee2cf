// Port probes, health checks and aborted clients against a real worker:
// more short connections than the worker has connection permits, each
// sending a few bytes and leaving, and the worker still opens a tunnel
// afterwards.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"
#include "unit/proxy_server/socket_states.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST(ShortRequests, SixHundredAbandonedConnectionsLeaveTheWorkerServing) {
  TempDir tmp;
  const auto cache = tmp.path() / "cache";
  auto options = worker_options(cache, tmp.path());
  StartedWorker w = start_worker({}, options, cache, tmp.path());
  ScriptedServer echo(echo_connection);

  // More than the 512 permits: each connection that the worker kept would
  // hold one for good.
  const std::vector<std::string> starts = {"G", "GET", "\r\n\r\n", "CONNE"};
  for (int i = 0; i < 600; ++i) {
    Fd c = connect_loopback(w.port, 30s);
    ASSERT_TRUE(send_all(c.get(), starts[static_cast<std::size_t>(i) % starts.size()])) << i;
    if (i % 2 == 1) ::shutdown(c.get(), SHUT_WR);
  }
  EXPECT_TRUE(eventually([&] { return close_wait_sockets(w.port) == 0; }, kPatience))
      << close_wait_sockets(w.port) << " sockets left in CLOSE-WAIT";

  Fd c = connect_loopback(w.port, kPatience);
  ASSERT_TRUE(send_all(c.get(), fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo.port())));
  EXPECT_EQ(read_exact(c.get(), kEstablished.size()), kEstablished);
  ASSERT_TRUE(send_all(c.get(), "still serving"));
  EXPECT_EQ(read_exact(c.get(), 13), "still serving");
  c.reset();

  run_process({binary_path().string(), "proxy", "stop", "--id", w.id}, options);
  if (w.pid > 0 && process_alive(w.pid)) ::kill(static_cast<pid_t>(w.pid), SIGKILL);
}

// Every event-loop thread accepts, yet at most 512 connections are taken
// from the listener at once: the rest wait in its accept queue, and each
// connection that ends lets exactly one more in.
TEST(ShortRequests, AtMost512ConnectionsAreTakenAtOnce) {
  TempDir tmp;
  const auto cache = tmp.path() / "cache";
  auto options = worker_options(cache, tmp.path());
  StartedWorker w = start_worker({}, options, cache, tmp.path());
  ScriptedServer echo(echo_connection);

  // Idle connections (half a request line each) hold their permits.
  constexpr int kOver = 6;
  std::vector<Fd> held;
  for (int i = 0; i < 512 + kOver; ++i) {
    held.push_back(connect_loopback(w.port, 30s));
    ASSERT_TRUE(send_all(held.back().get(), "CONNE")) << i;
  }
  EXPECT_TRUE(eventually([&] { return accept_queue_length(w.port) == kOver; }, kPatience))
      << accept_queue_length(w.port) << " waiting to be accepted";

  // A client that is not served yet: its request waits with it.
  Fd late = connect_loopback(w.port, 30s);
  ASSERT_TRUE(send_all(late.get(), fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo.port())));
  EXPECT_TRUE(eventually([&] { return accept_queue_length(w.port) == kOver + 1; }, kPatience));

  // The first connections were taken first; ending kOver + 1 of them lets
  // every waiting one in, the late client last.
  for (int i = 0; i < kOver + 1; ++i) held[static_cast<std::size_t>(i)].reset();
  EXPECT_TRUE(eventually([&] { return accept_queue_length(w.port) == 0; }, kPatience))
      << accept_queue_length(w.port) << " waiting to be accepted";
  EXPECT_EQ(read_exact(late.get(), kEstablished.size()), kEstablished);
  ASSERT_TRUE(send_all(late.get(), "served"));
  EXPECT_EQ(read_exact(late.get(), 6), "served");

  late.reset();
  held.clear();
  run_process({binary_path().string(), "proxy", "stop", "--id", w.id}, options);
  if (w.pid > 0 && process_alive(w.pid)) ::kill(static_cast<pid_t>(w.pid), SIGKILL);
}

}  // namespace
}  // namespace pelko
