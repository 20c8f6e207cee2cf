// The tunnel between real loopback sockets, on both relay paths: pooled
// large buffers when the target is a bare TCP socket, the stream copy when it
// is a Shadowsocks stream (plain cipher, so the test's target end reads the
// address header and then the tunnelled bytes unchanged).

#include "relay/relay_buffers.hpp"
#include "relay/tunnel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "traffic/traffic_tracker.hpp"
#include "tunnel_test_util.hpp"
#include "upstream/upstream.hpp"

namespace pelko::relay {
namespace {

using namespace tunnel_testing;
using upstream::PrefixedStream;
using upstream::UpstreamStreamPtr;

const std::string kDomain = "example.test";
constexpr std::size_t kMiB = 1024 * 1024;

enum class Path { Sockets, Stream };

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::Sockets ? "Sockets" : "Stream";
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    traffic::init_traffic_stats("tunnel-test", std::nullopt);
    tracker_ = traffic::current_traffic_stats();
  }
  void TearDown() override {
    browser_.reset();
    target_.reset();
    if (done_.valid()) done_.wait_for(kPatience);
    traffic::reset_traffic_stats_for_tests();
    set_tunnel_settings_for_tests({});
  }

  // A tunnel between a fresh browser end and a fresh target end.
  // `socket_buffer`, when set, fixes the kernel's send and receive buffers
  // of every socket of a Sockets tunnel; `target_buffer` those of the
  // target's two ends. `sizes_`, when set, fixes them socket by socket.
  void start(Path path, const std::string& client_prefix = {}, const std::string& target_prefix = {},
             int socket_buffer = 0, int target_buffer = 0) {
    auto client = make_socket_pair(loop_.ctx(), sizes_.browser);
    if (socket_buffer > 0) set_buffers(client, socket_buffer);
    set_buffers(client.proxy_end.native_handle(), sizes_.proxy_client);
    browser_ = std::move(client.test_end);
    UpstreamStreamPtr target;
    if (path == Path::Sockets) {
      auto t = make_socket_pair(loop_.ctx(), sizes_.target);
      if (target_buffer > 0 || socket_buffer > 0) set_buffers(t, target_buffer > 0 ? target_buffer : socket_buffer);
      set_buffers(t.proxy_end.native_handle(), sizes_.proxy_target);
      target_ = std::move(t.test_end);
      if (reset_target_first_) {
        // The reset waits at the tunnel's end of the target before the relay
        // starts.
        reset_connection(target_);
        pollfd p{static_cast<int>(t.proxy_end.native_handle()), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(kPatience.count())), 1);
        ASSERT_NE(p.revents & (POLLERR | POLLHUP), 0);
      }
      target = target_prefix.empty()
                   ? upstream::make_upstream_stream(std::move(t.proxy_end))
                   : upstream::make_upstream_stream(PrefixedStream(std::move(t.proxy_end), target_prefix));
    } else {
      std::uint16_t port = 0;
      Fd listener = listen_loopback(port);
      // The target's end is accepted with the listener's buffers.
      set_buffers(listener.get(), sizes_.target);
      auto config = upstream::make_shadowsocks_config("127.0.0.1", port, upstream::ShadowsocksCipher::Plain, "");
      ASSERT_TRUE(config.ok());
      auto connected =
          asio::co_spawn(loop_.ctx(), upstream::connect_shadowsocks(config.value(), kDomain, 443), asio::use_future);
      auto accepted = accept_within(listener.get(), kPatience);
      ASSERT_TRUE(accepted.has_value());
      target_ = std::move(*accepted);
      target = connected.get();
      if (tcp::socket* socket = target->transport_socket()) set_buffers(socket->native_handle(), sizes_.proxy_target);
      header_pending_ = true;
      if (reset_target_first_) reset_connection(target_);
    }
    done_ = asio::co_spawn(loop_.ctx(),
                           run_bidirectional_tunnel(PrefixedStream(std::move(client.proxy_end), client_prefix),
                                                    std::move(target), kDomain),
                           asio::use_future);
  }

  static void set_buffers(SocketPair& pair, int size) {
    for (int fd : {pair.test_end.get(), static_cast<int>(pair.proxy_end.native_handle())}) set_buffers(fd, size);
  }
  static void set_buffers(int fd, int size) {
    if (size <= 0) return;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }

  // The Shadowsocks address header comes in front of the first tunnelled
  // byte; the target end checks and drops it.
  void strip_header() {
    if (!header_pending_) return;
    header_pending_ = false;
    std::string want = std::string("\x03", 1) + static_cast<char>(kDomain.size()) + kDomain + "\x01\xbb";
    std::string got = read_exact(target_.get(), want.size());
    if (!got.empty()) {
      EXPECT_EQ(got, want);
    }
  }
  std::string target_read_exact(std::size_t n) {
    strip_header();
    return read_exact(target_.get(), n);
  }
  std::string target_read_to_end() {
    strip_header();
    return read_to_end(target_.get());
  }
  std::string target_read_to_end_error(int* error) {
    strip_header();
    return read_to_end(target_.get(), error);
  }

  // Reads `size` bytes at a slow target's pace: 16 KiB every 50 ms (fewer
  // when the stream ends first).
  std::string target_read_slowly(std::size_t size) {
    strip_header();
    std::string got;
    while (got.size() < size) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string piece = read_exact(target_.get(), std::min<std::size_t>(16 * 1024, size - got.size()));
      if (piece.empty()) break;
      got += piece;
    }
    return got;
  }

  bool finished() { return done_.wait_for(kPatience) == std::future_status::ready; }

  LogCapture logs_;
  Loop loop_;
  std::shared_ptr<traffic::TrafficTracker> tracker_;
  Fd browser_;
  Fd target_;
  bool header_pending_ = false;
  bool reset_target_first_ = false;
  // The kernel's send and receive buffers of each socket (0: as the kernel
  // makes them): the browser's end, the tunnel's two ends, the target's end.
  // The test's own ends get theirs before they connect.
  struct Sizes {
    int browser = 0, proxy_client = 0, proxy_target = 0, target = 0;
  } sizes_;
  std::future<void> done_;
};

// Where the first difference is, for a readable failure message.
std::string first_difference(const std::string& want, const std::string& got) {
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  if (i == want.size() && i == got.size()) return "equal";
  return fmt::format("{} bytes wanted, {} got, first difference at byte {}", want.size(), got.size(), i);
}


class Tunnel : public TunnelTest, public ::testing::WithParamInterface<Path> {};

TEST_P(Tunnel, BulkBothWaysWithPendingBytesFirst) {
  const bool sockets = GetParam() == Path::Sockets;
  const std::string early = "EARLY-FROM-BROWSER";
  const std::string late = sockets ? "LEFT-BEHIND-BY-UPSTREAM" : "";
  const auto before = tunnel_path_counts();
  start(GetParam(), early, late);
  const std::string up = make_payload(16 * kMiB, 1);
  const std::string down = make_payload(16 * kMiB, 2);
  std::string at_target, at_browser;
  std::thread browser_writer([&] {
    send_all(browser_.get(), up);
    ::shutdown(browser_.get(), SHUT_WR);
  });
  std::thread target_reader([&] { at_target = target_read_to_end(); });
  std::thread target_writer([&] {
    send_all(target_.get(), down);
    ::shutdown(target_.get(), SHUT_WR);
  });
  std::thread browser_reader([&] { at_browser = read_to_end(browser_.get()); });
  browser_writer.join();
  target_reader.join();
  target_writer.join();
  browser_reader.join();
  ASSERT_TRUE(finished());

  EXPECT_EQ(at_target.size(), early.size() + up.size());
  EXPECT_TRUE(at_target == early + up) << "client->target bytes differ";
  EXPECT_EQ(at_browser.size(), late.size() + down.size());
  EXPECT_TRUE(at_browser == late + down) << "target->client bytes differ";

  const std::uint64_t sent = early.size() + up.size();
  const std::uint64_t received = late.size() + down.size();
  EXPECT_EQ(tracker_->bytes_sent(), sent);
  EXPECT_EQ(tracker_->bytes_received(), received);
  EXPECT_EQ(tracker_->domain(kDomain), (traffic::DomainCounters{0, sent, received}));
  EXPECT_TRUE(logs_.contains(
      fmt::format("Tunneled {} bytes client->target, {} bytes target->client", sent, received)));
  EXPECT_TRUE(logs_.contains(
      fmt::format("Tunnel closed - sent: {} bytes, received: {} bytes", sent, received)));

  const auto after = tunnel_path_counts();
  EXPECT_EQ(after.sockets - before.sockets, sockets ? 1u : 0u);
  EXPECT_EQ(after.streams - before.streams, sockets ? 0u : 1u);
  EXPECT_EQ(relay_buffer_counts().lent, 0u) << "a finished tunnel still holds a relay buffer";
}

TEST_P(Tunnel, BrowserEndsFirstTargetStillAnswers) {
  start(GetParam());
  ASSERT_TRUE(send_all(browser_.get(), "ping"));
  ::shutdown(browser_.get(), SHUT_WR);
  // The browser's end reached the target as an end of stream.
  EXPECT_EQ(target_read_to_end(), "ping");
  ASSERT_TRUE(send_all(target_.get(), "pong after your end"));
  target_.reset();
  EXPECT_EQ(read_to_end(browser_.get()), "pong after your end");
  ASSERT_TRUE(finished());
  EXPECT_FALSE(logs_.contains("Tunnel ended with error")) << logs_.text();
  EXPECT_EQ(tracker_->domain(kDomain), (traffic::DomainCounters{0, 4, 19}));
}

TEST_P(Tunnel, TargetEndsFirstBrowserGoesOnSending) {
  start(GetParam());
  ASSERT_TRUE(send_all(browser_.get(), "hello"));
  EXPECT_EQ(target_read_exact(5), "hello");
  ASSERT_TRUE(send_all(target_.get(), "bye"));
  ::shutdown(target_.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(browser_.get()), "bye");
  ASSERT_TRUE(send_all(browser_.get(), "still here"));
  ::shutdown(browser_.get(), SHUT_WR);
  EXPECT_EQ(target_read_to_end(), "still here");
  ASSERT_TRUE(finished());
  EXPECT_FALSE(logs_.contains("Tunnel ended with error")) << logs_.text();
  EXPECT_EQ(tracker_->domain(kDomain), (traffic::DomainCounters{0, 15, 3}));
}

// A reset from the target reaches the browser as a reset, never as a clean
// end that would make a cut-off download look complete, and the debug line
// names the reset itself.
const std::string kResetLine = "Tunnel ended with error: Connection reset by peer (os error 104)";

TEST_P(Tunnel, TargetResetMidTransferResetsTheBrowserAndKeepsTheCounts) {
  start(GetParam());
  ASSERT_TRUE(send_all(browser_.get(), "hello"));
  EXPECT_EQ(target_read_exact(5), "hello");
  const std::string big = make_payload(kMiB, 3);
  std::string got;
  int error = 0;
  std::thread reader([&] { got = read_to_end(browser_.get(), &error); });
  send_all(target_.get(), big);
  reset_connection(target_);
  reader.join();
  // The browser's side was closed although it never ended its own direction.
  ASSERT_TRUE(finished());
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_TRUE(logs_.contains(kResetLine)) << logs_.text();
  EXPECT_EQ(big.compare(0, got.size(), got), 0);
  // Bytes the kernel took for the browser are counted; the reset may drop
  // the ones it had not delivered yet.
  const std::uint64_t received = tracker_->bytes_received();
  EXPECT_GE(received, got.size());
  EXPECT_LE(received, big.size());
  EXPECT_EQ(tracker_->domain(kDomain), (traffic::DomainCounters{0, 5, received}));
}

TEST_P(Tunnel, TargetResetBeforeTheRelayStartsResetsTheBrowser) {
  reset_target_first_ = true;
  start(GetParam());
  int error = 0;
  EXPECT_EQ(read_to_end(browser_.get(), &error), "");
  EXPECT_EQ(error, ECONNRESET) << "the browser saw a clean end";
  ASSERT_TRUE(finished());
  EXPECT_TRUE(logs_.contains(kResetLine)) << logs_.text();
  EXPECT_EQ(tracker_->domain(kDomain), (traffic::DomainCounters{0, 0, 0}));
}

TEST_P(Tunnel, SilentTunnelStillReachesTheDomain) {
  start(GetParam());
  ::shutdown(browser_.get(), SHUT_WR);
  EXPECT_EQ(target_read_to_end(), "");
  target_.reset();
  EXPECT_EQ(read_to_end(browser_.get()), "");
  ASSERT_TRUE(finished());
  EXPECT_EQ(tracker_->domain(kDomain), (traffic::DomainCounters{0, 0, 0}));
}

TEST_P(Tunnel, LiveTotalsGrowWhileTheDomainWaitsForTheEnd) {
  start(GetParam());
  ASSERT_TRUE(send_all(browser_.get(), "x"));
  EXPECT_EQ(target_read_exact(1), "x");
  const std::string chunk = make_payload(kMiB, 4);
  std::thread writer([&] { send_all(target_.get(), chunk); });
  EXPECT_TRUE(read_exact(browser_.get(), chunk.size()) == chunk);
  writer.join();
  // Each write is counted right after the kernel took it, so the browser may
  // hold the bytes a moment before they show in the totals.
  EXPECT_TRUE(eventually([&] { return tracker_->bytes_received() == kMiB; }, kPatience)) << tracker_->bytes_received();
  EXPECT_EQ(tracker_->bytes_sent(), 1u);
  EXPECT_FALSE(tracker_->domain(kDomain).has_value());
  ::shutdown(browser_.get(), SHUT_WR);
  target_.reset();
  read_to_end(browser_.get());
  ASSERT_TRUE(finished());
  EXPECT_EQ(tracker_->domain(kDomain), (traffic::DomainCounters{0, 1, kMiB}));
}

TEST_P(Tunnel, WithoutTrackerStillRelaysAndReports) {
  traffic::reset_traffic_stats_for_tests();
  start(GetParam());
  ASSERT_TRUE(send_all(browser_.get(), "abc"));
  EXPECT_EQ(target_read_exact(3), "abc");
  ASSERT_TRUE(send_all(target_.get(), "defg"));
  EXPECT_EQ(read_exact(browser_.get(), 4), "defg");
  ::shutdown(browser_.get(), SHUT_WR);
  target_.reset();
  ASSERT_TRUE(finished());
  EXPECT_TRUE(logs_.contains("Tunnel closed - sent: 3 bytes, received: 4 bytes"))
      << logs_.text();
  EXPECT_EQ(tracker_->domain(kDomain), std::nullopt);
}

// Silence ends nothing while both directions are open. Once one end has
// ended its direction, the tunnel lives while the other direction moves
// bytes, however long, and ends as failed once that direction has moved
// none for the half-closed limit: the browser gets a reset unless it has
// the target's end already, and the target the end of the stream. A
// direction whose destination stops reading moves no byte either.
TEST_P(Tunnel, HalfClosedTunnelEndsOnceItsOpenDirectionIsIdle) {
  constexpr auto kLimit = 500ms;
  constexpr auto kTick = 100ms;  // a fifth of the limit, for loaded machines
  constexpr int kTicks = 10;     // twice the limit in all
  set_tunnel_settings_for_tests({{kLimit}});
  const std::string idle_line =
      fmt::format("Tunnel ended with error: one direction ended and the other moved no byte for {} ms", kLimit.count());
  struct Case {
    const char* id;
    bool browser_ends;  // otherwise the target ends its direction first
    bool stalled;       // the open direction's destination reads nothing more
  };
  for (const Case c : {Case{"the browser ends; the target ticks, then is silent", true, false},
                       Case{"the target ends; the browser ticks, then is silent", false, false},
                       Case{"the target ends and stops reading; the browser floods", false, true}}) {
    SCOPED_TRACE(c.id);
    logs_.clear();
    start(GetParam());
    // A tunnel that is never cut fails the reads below instead of hanging.
    set_socket_timeouts(browser_.get(), kPatience);
    set_socket_timeouts(target_.get(), kPatience);
    std::this_thread::sleep_for(3 * kLimit);
    ASSERT_TRUE(send_all(browser_.get(), "open"));
    EXPECT_EQ(target_read_exact(4), "open") << "a tunnel with both directions open was cut while silent";
    std::string ticks;
    int error = 0;
    if (c.browser_ends) {
      ::shutdown(browser_.get(), SHUT_WR);
      EXPECT_EQ(target_read_to_end(), "");
      for (int i = 0; i < kTicks; ++i) {
        std::this_thread::sleep_for(kTick);
        ASSERT_TRUE(send_all(target_.get(), "t"));
        ticks += read_exact(browser_.get(), 1);
      }
      EXPECT_EQ(ticks, std::string(kTicks, 't'));
      // Silence from here on.
      EXPECT_EQ(read_to_end(browser_.get(), &error), "");
      EXPECT_EQ(error, ECONNRESET) << "the browser took the cut for the target's end";
    } else if (!c.stalled) {
      ::shutdown(target_.get(), SHUT_WR);
      EXPECT_EQ(read_to_end(browser_.get()), "");
      for (int i = 0; i < kTicks; ++i) {
        std::this_thread::sleep_for(kTick);
        ASSERT_TRUE(send_all(browser_.get(), "t"));
        ticks += target_read_exact(1);
      }
      EXPECT_EQ(ticks, std::string(kTicks, 't'));
      EXPECT_EQ(target_read_to_end_error(&error), "");
      EXPECT_EQ(error, ECONNRESET) << "the target took the cut for the browser's end";
    } else {
      ::shutdown(target_.get(), SHUT_WR);
      EXPECT_EQ(read_to_end(browser_.get()), "");
      // The browser writes until the cut fails its writes.
      std::thread flood([&] {
        const std::string chunk = make_payload(64 * 1024, 5);
        while (send_all(browser_.get(), chunk)) {
        }
      });
      const bool cut = finished();
      if (!cut) ::shutdown(browser_.get(), SHUT_RDWR);
      flood.join();
      EXPECT_TRUE(cut);
    }
    ASSERT_TRUE(finished());
    EXPECT_TRUE(logs_.contains(idle_line)) << logs_.text();
    EXPECT_EQ(relay_buffer_counts().lent, 0u);
  }
}

// The end of a tunnel is bounded where a remote holds it, never where the
// browser does: bytes that wait for the browser's pace are never cut off,
// nor is a transfer whose receiver still takes bytes; a tunnel whose browser
// has left behind bytes the target does not take is cut, and a cut reaches
// the target as a reset, not as the end of an upload.
TEST_P(Tunnel, EndIsBoundedWhereARemoteHoldsIt) {
  constexpr auto kLimit = 1000ms;
  set_tunnel_settings_for_tests({{kLimit}});
  const std::string cut_line = "Tunnel to example.test cut: ";
  struct Case {
    const char* id;
    Sizes sizes;
    std::string client_prefix;  // sent by the browser behind its request
    std::function<void()> run;
  };
  const std::string upload_behind_request = make_payload(64 * 1024, 33);
  const std::vector<Case> cases = {
      {"a paused download whose tail waits in the queue toward the browser",
       // The browser's small buffers hold little; the tunnel's end toward it
       // takes the rest of the download, and the target's end behind it.
       {32 * 1024, 512 * 1024, 0, 0}, {},
       [&] {
         const std::string download = make_payload(512 * 1024, 31);
         ASSERT_TRUE(send_all(target_.get(), download));
         ::shutdown(target_.get(), SHUT_WR);
         std::this_thread::sleep_for(3 * kLimit);
         int error = 0;
         const std::string got = read_to_end(browser_.get(), &error);
         EXPECT_EQ(error, 0) << "the paused download was cut";
         EXPECT_EQ(first_difference(download, got), "equal");
         ::shutdown(browser_.get(), SHUT_WR);
         EXPECT_EQ(target_read_to_end(), "");
         EXPECT_TRUE(finished());
         EXPECT_FALSE(logs_.contains(cut_line)) << logs_.text();
       }},
      {"an upload that half-closes and waits for a slow target's answer",
       // The tunnel's end toward the target takes the whole upload at once,
       // the target's end a little: the target reads it for three limits.
       {0, 0, 1 << 20, 16 * 1024}, {},
       [&] {
         const std::string upload = make_payload(1 << 20, 32);
         std::thread browser([&] {
           send_all(browser_.get(), upload);
           ::shutdown(browser_.get(), SHUT_WR);
         });
         const std::string got = target_read_slowly(upload.size());
         browser.join();
         EXPECT_EQ(first_difference(upload, got), "equal");
         EXPECT_EQ(target_read_to_end(), "");
         ASSERT_TRUE(send_all(target_.get(), "answer"));
         ::shutdown(target_.get(), SHUT_WR);
         int error = 0;
         EXPECT_EQ(read_to_end(browser_.get(), &error), "answer");
         EXPECT_EQ(error, 0);
         EXPECT_TRUE(finished());
         EXPECT_FALSE(logs_.contains(cut_line)) << logs_.text();
       }},
      {"a half-closed tunnel whose browser falls silent: the cut reaches the target as a reset",
       {}, {},
       [&] {
         ::shutdown(target_.get(), SHUT_WR);
         EXPECT_EQ(read_to_end(browser_.get()), "");
         ASSERT_TRUE(send_all(browser_.get(), "partial upload"));
         int error = 0;
         EXPECT_EQ(target_read_to_end_error(&error), "partial upload");
         EXPECT_EQ(error, ECONNRESET) << "the target read the cut as the end of the upload";
         EXPECT_TRUE(finished());
         EXPECT_TRUE(logs_.contains(cut_line + "one direction ended and the other moved no byte for 1000 ms"))
             << logs_.text();
       }},
      {"a browser that closes, then resets the bytes the target sends after",
       {}, {},
       [&] {
         browser_.reset();
         EXPECT_EQ(target_read_to_end(), "");
         // The browser's kernel answers them with a reset: the queue toward
         // it keeps showing them.
         ASSERT_TRUE(send_all(target_.get(), "ten bytes!"));
         EXPECT_EQ(failure_within(target_.get(), kPatience), ECONNRESET)
             << "the tunnel was held after its browser's connection was reset";
         EXPECT_TRUE(finished());
         EXPECT_TRUE(logs_.contains(cut_line + "one direction ended and the other moved no byte for 1000 ms"))
             << logs_.text();
       }},
      {"a browser that half-closes behind an unread download, then resets",
       // The browser's end takes a little of the download, the tunnel's end
       // toward it holds the rest.
       {16 * 1024, 512 * 1024, 0, 0}, {},
       [&] {
         ASSERT_TRUE(send_all(target_.get(), make_payload(192 * 1024, 34)));
         ::shutdown(browser_.get(), SHUT_WR);
         EXPECT_EQ(target_read_to_end(), "");
         std::this_thread::sleep_for(200ms);
         reset_connection(browser_);
         EXPECT_EQ(failure_within(target_.get(), kPatience), ECONNRESET)
             << "the tunnel was held after its browser's connection was reset";
         EXPECT_TRUE(finished());
         EXPECT_TRUE(logs_.contains(cut_line + "one direction ended and the other moved no byte for 1000 ms"))
             << logs_.text();
       }},
      {"a browser that uploads, closes and leaves its upload on its way to a slow target",
       // The tunnel's end toward the target takes the whole upload at once,
       // the target's end a little: the target reads it for three limits,
       // long after the browser's connection has closed both ways.
       {0, 0, 1 << 20, 16 * 1024}, {},
       [&] {
         const std::string upload = make_payload(1 << 20, 35);
         ::shutdown(target_.get(), SHUT_WR);
         EXPECT_EQ(read_to_end(browser_.get()), "");
         std::thread browser([&] {
           send_all(browser_.get(), upload);
           browser_.reset();
         });
         const std::string got = target_read_slowly(upload.size());
         browser.join();
         EXPECT_EQ(first_difference(upload, got), "equal");
         int error = 0;
         EXPECT_EQ(target_read_to_end_error(&error), "");
         EXPECT_EQ(error, 0) << "the upload did not end cleanly";
         EXPECT_TRUE(finished());
         EXPECT_FALSE(logs_.contains(cut_line)) << logs_.text();
       }},
      {"a browser that leaves behind bytes the target does not take",
       // The target's queues hold a few KiB. The browser's upload came
       // with its request: the tunnel holds the rest of it in its own hands,
       // and the browser's end arrives with nothing before it.
       {0, 0, 4096, 4096}, upload_behind_request,
       [&] {
         strip_header();
         std::this_thread::sleep_for(200ms);
         browser_.reset();
         ASSERT_TRUE(finished()) << "the tunnel is held after its browser left";
         int error = 0;
         const std::string got = read_to_end(target_.get(), &error);
         EXPECT_LT(got.size(), upload_behind_request.size()) << "the target took the whole upload";
         EXPECT_EQ(upload_behind_request.compare(0, got.size(), got), 0);
         EXPECT_EQ(error, ECONNRESET) << "the target read the cut as the end of the upload";
         EXPECT_TRUE(logs_.contains(cut_line + "the client's connection ended or failed behind bytes that the target "
                                               "did not take for 1000 ms"))
             << logs_.text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    logs_.clear();
    sizes_ = c.sizes;
    start(GetParam(), c.client_prefix);
    // A tunnel that is never cut fails the reads below instead of hanging.
    set_socket_timeouts(browser_.get(), kPatience);
    set_socket_timeouts(target_.get(), kPatience);
    c.run();
    if (!finished()) {
      browser_.reset();
      target_.reset();
      ASSERT_TRUE(finished());
    }
    EXPECT_EQ(relay_buffer_counts().lent, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Tunnel, ::testing::Values(Path::Sockets, Path::Stream), path_name);

// A target that stops reading holds the browser's bytes back, and with them
// the browser's end of stream: the tunnel never becomes half-closed. While
// the browser's connection is open such a stall is kept, however long; once
// the browser has ended its side behind bytes the target does not take, and
// nothing has moved for the half-closed limit, the tunnel is cut and the
// browser gets a reset.
TEST_F(TunnelTest, ClientThatEndsBehindBytesTheTargetDoesNotTakeIsCut) {
  constexpr auto kLimit = 300ms;
  set_tunnel_settings_for_tests({{kLimit}});
  // Small buffers on the target's side, roomy ones on the browser's: the
  // browser's bytes and then its end fit in the tunnel's queue from the
  // browser once the target's side is full.
  start(Path::Sockets, {}, {}, 200000, 16384);
  set_socket_timeouts(browser_.get(), kPatience);
  const std::string upload = make_payload(128 * 1024, 11);
  ASSERT_TRUE(send_all(browser_.get(), upload));
  std::this_thread::sleep_for(6 * kLimit);
  EXPECT_EQ(done_.wait_for(0s), std::future_status::timeout) << "a stalled tunnel with both sides open was cut";
  EXPECT_FALSE(logs_.contains("Tunnel ended with error")) << logs_.text();

  ::shutdown(browser_.get(), SHUT_WR);
  int error = 0;
  EXPECT_EQ(read_to_end(browser_.get(), &error), "");
  EXPECT_EQ(error, ECONNRESET);
  ASSERT_TRUE(finished());
  EXPECT_TRUE(logs_.contains(fmt::format("Tunnel ended with error: the client's connection ended or failed behind "
                                         "bytes that the target did not take for {} ms",
                                         kLimit.count())))
      << logs_.text();
  // What the target took arrived in order.
  const std::string got = read_to_end(target_.get());
  EXPECT_LT(got.size(), upload.size()) << "the target's side took the whole upload; nothing was held back";
  EXPECT_EQ(upload.compare(0, got.size(), got), 0);
}

// Tunnels whose browser has ended its connection with nothing moving toward
// it never take the places of live ones, however long the idle limit: one
// more than may be held cuts the one of them that started last, so that one
// there first is never displaced by ones that came after it. A tunnel whose
// download waits for its browser is live, whatever its browser's end. (The
// download waits rather than trickles: a trickle counts as moving only if a
// byte lands between two looks, which a loaded machine does not promise.)
TEST_F(TunnelTest, TunnelsWhoseBrowserEndedHoldAtMostTheirShare) {
  // Two of four places.
  set_tunnel_settings_for_tests({{60s}, 4});
  const std::string cut_line =
      "Tunnel to example.test cut: more than 2 tunnels whose client's connection has ended with nothing moving toward "
      "it (half of the 4 connections served at once); this one came last";
  struct Ends {
    Fd browser, target;
    std::future<void> done;
  };
  std::vector<Ends> tunnels;
  // Each browser sends its request and ends its side.
  auto open = [&] {
    start(Path::Sockets);
    set_socket_timeouts(browser_.get(), kPatience);
    EXPECT_TRUE(send_all(browser_.get(), "request"));
    ::shutdown(browser_.get(), SHUT_WR);
    EXPECT_EQ(read_exact(target_.get(), 7), "request");
    tunnels.push_back({std::move(browser_), std::move(target_), std::move(done_)});
  };
  auto cut = [&](std::size_t i) {
    if (tunnels[i].done.wait_for(kPatience) != std::future_status::ready) return false;
    int error = 0;
    std::string got = read_to_end(tunnels[i].browser.get(), &error);
    return error == ECONNRESET;
  };
  auto alive = [&](std::size_t i) { return tunnels[i].done.wait_for(0s) == std::future_status::timeout; };
  // The first tunnel's download waits for its browser, which reads none of
  // it yet: more than the browser's side can hold.
  open();
  const std::string download = make_payload(4 * kMiB, 5);
  std::thread sender([&, target = tunnels[0].target.get()] { send_all(target, download); });
  // Two wait for answers that do not come: they fill the places.
  open();
  open();
  std::this_thread::sleep_for(2500ms);
  // One more: it came last, and goes.
  open();
  EXPECT_TRUE(cut(3)) << "the tunnel that came last was not cut";
  EXPECT_TRUE(logs_.contains(cut_line)) << logs_.text();
  for (std::size_t i : {0, 1, 2}) EXPECT_TRUE(alive(i)) << "tunnel " << i << " was cut";
  // The browser takes its download, and then nothing moves: the first
  // tunnel counts again, before the ones that came after it.
  EXPECT_EQ(read_exact(tunnels[0].browser.get(), download.size()), download);
  sender.join();
  EXPECT_TRUE(cut(2)) << "the newest of the tunnels that count was not cut";
  for (std::size_t i : {0, 1}) {
    ASSERT_TRUE(alive(i)) << "tunnel " << i << " was cut";
    // Still relaying: the answer arrives.
    ASSERT_TRUE(send_all(tunnels[i].target.get(), "answer"));
    ::shutdown(tunnels[i].target.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(tunnels[i].browser.get()), "answer");
    EXPECT_EQ(tunnels[i].done.wait_for(kPatience), std::future_status::ready);
  }
}

// Relay buffers are borrowed only while a direction moves bytes: none while
// the tunnel is idle, none once a burst is over.
TEST_F(TunnelTest, RelayBuffersAreHeldOnlyWhileBytesMove) {
  start(Path::Sockets);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay_buffer_counts().lent, 0u) << "an idle tunnel holds a buffer";

  ASSERT_TRUE(send_all(browser_.get(), "one way"));
  EXPECT_EQ(target_read_exact(7), "one way");
  EXPECT_TRUE(eventually([] { return relay_buffer_counts().lent == 0; }, kPatience)) << "not given back after a burst";

  ::shutdown(browser_.get(), SHUT_WR);
  target_.reset();
  ASSERT_TRUE(finished());
}

// The buffer a thread keeps after a burst goes once it has lain unused for
// the idle time asked, and not before.
TEST_F(TunnelTest, KeptRelayBufferIsReleasedOnceIdle) {
  start(Path::Sockets);
  const std::string chunk = make_payload(kMiB, 7);
  std::thread writer([&] { send_all(target_.get(), chunk); });
  EXPECT_TRUE(read_exact(browser_.get(), chunk.size()) == chunk);
  writer.join();
  ASSERT_TRUE(eventually([] { return relay_buffer_counts().lent == 0; }, kPatience));
  ASSERT_GE(relay_buffer_counts().allocated, 1u) << "the relay's thread kept no buffer";

  EXPECT_EQ(release_idle_relay_buffers(std::chrono::hours(1)), 0u) << "a buffer used just now went";
  EXPECT_GE(release_idle_relay_buffers(std::chrono::nanoseconds(0)), 1u);
  EXPECT_EQ(relay_buffer_counts().allocated, 0u);

  // The thread allocates afresh for the next burst and the tunnel goes on.
  ASSERT_TRUE(send_all(browser_.get(), "after"));
  EXPECT_EQ(target_read_exact(5), "after");
  ::shutdown(browser_.get(), SHUT_WR);
  target_.reset();
  read_to_end(browser_.get());
  ASSERT_TRUE(finished());
}

// Fast sources feed tunnels whose other ends stop reading, both ways at
// once. While stalled no direction holds a relay buffer (the bytes wait in
// the kernel's queues) and the loop's thread keeps at most one in its pool;
// once the ends read again every byte arrives, in order.
TEST_F(TunnelTest, StalledTunnelsHoldNoRelayBufferAndLoseNoByte) {
  constexpr int kTunnels = 3;
  // Small kernel buffers on every socket, so that a few MiB fill the path
  // and the writers stay blocked.
  constexpr int kSocketBuffer = 128 * 1024;
  constexpr std::size_t kPayload = 12 * kMiB;
  const auto base = relay_buffer_counts();
  struct Ends {
    Fd browser, target;
    std::future<void> done;
    std::string up, down;
    std::atomic<bool> up_written{false}, down_written{false};
  };
  std::vector<std::unique_ptr<Ends>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    start(Path::Sockets, {}, {}, kSocketBuffer);
    auto e = std::make_unique<Ends>();
    e->browser = std::move(browser_);
    e->target = std::move(target_);
    e->done = std::move(done_);
    e->up = make_payload(kPayload, 10 + i);
    e->down = make_payload(kPayload, 20 + i);
    tunnels.push_back(std::move(e));
  }
  std::vector<std::thread> threads;
  for (auto& t : tunnels) {
    Ends* e = t.get();
    threads.emplace_back([e] {
      send_all(e->browser.get(), e->up);
      e->up_written = true;
    });
    threads.emplace_back([e] {
      send_all(e->target.get(), e->down);
      e->down_written = true;
    });
  }
  // Stalled: nothing moved for ten polls in a row (200 ms) with no buffer
  // lent, while every writer still has bytes to hand over.
  int still = 0;
  std::uint64_t last = ~std::uint64_t{0};
  EXPECT_TRUE(eventually(
      [&] {
        const std::uint64_t moved = tracker_->bytes_sent() + tracker_->bytes_received();
        still = relay_buffer_counts().lent == base.lent && moved == last ? still + 1 : 0;
        last = moved;
        return still >= 10;
      },
      kPatience))
      << "a stalled direction keeps a relay buffer: " << relay_buffer_counts().lent << " lent";
  for (auto& t : tunnels) {
    EXPECT_FALSE(t->up_written.load()) << "the kernel's buffers took the whole upload; the tunnel never stalled";
    EXPECT_FALSE(t->down_written.load()) << "the kernel's buffers took the whole download; the tunnel never stalled";
  }
  EXPECT_LE(relay_buffer_counts().allocated, base.allocated + 1) << "stalled tunnels keep buffers in the pool";

  std::vector<std::string> at_target(kTunnels), at_browser(kTunnels);
  for (int i = 0; i < kTunnels; ++i) {
    Ends* e = tunnels[i].get();
    threads.emplace_back([e, &got = at_target[i]] { got = read_exact(e->target.get(), kPayload); });
    threads.emplace_back([e, &got = at_browser[i]] { got = read_exact(e->browser.get(), kPayload); });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kTunnels; ++i) {
    EXPECT_EQ(first_difference(tunnels[i]->up, at_target[i]), "equal") << "tunnel " << i << " client->target";
    EXPECT_EQ(first_difference(tunnels[i]->down, at_browser[i]), "equal") << "tunnel " << i << " target->client";
  }
  // Each write is counted, and its buffer given back, right after the kernel
  // took it: the readers may hold the last bytes a moment before that.
  EXPECT_TRUE(eventually(
      [&] {
        return tracker_->bytes_sent() == kTunnels * kPayload && tracker_->bytes_received() == kTunnels * kPayload &&
               relay_buffer_counts().lent == base.lent;
      },
      kPatience))
      << tracker_->bytes_sent() << " sent, " << tracker_->bytes_received() << " received, "
      << relay_buffer_counts().lent << " buffers lent";

  for (auto& t : tunnels) {
    ::shutdown(t->browser.get(), SHUT_WR);
    t->target.reset();
    EXPECT_EQ(read_to_end(t->browser.get()), "");
    EXPECT_EQ(t->done.wait_for(kPatience), std::future_status::ready);
  }
}

}  // namespace
}  // namespace pelko::relay
