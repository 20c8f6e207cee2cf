// The end of tunnels through the built executable, on each road that relays
// a tunnel: the proxy worker's HTTP CONNECT and SOCKS5 CONNECT (targets on
// loopback) and the VPN worker's SOCKS5 CONNECT through a real wireguard-go
// peer (targets in the peer's network namespace, behind the tunnel). A
// tunnel's end is bounded where a remote holds it, never where the browser
// does; the tests shorten the limit through PELKO_PROXY_HALF_CLOSED_IDLE_MS,
// except where the default is what they show.
//
// The VPN road needs root, wireguard-go and wg (skipped otherwise); the test
// then runs in a network namespace of its own.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/vpn_worker.hpp"
#include "support/wg_peer.hpp"
#include "support/worker.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;

// The limit the workers get where it is shortened: long enough for the
// steps of a case on a loaded machine, short enough for a test.
constexpr std::chrono::milliseconds kLimit{2000};
// Clients whose tunnels end with them: far more than the 512 a worker
// serves at once.
constexpr int kClients = 1000;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

const std::string kPeerTunnelIp = "10.97.0.1";

// --- The VPN side: a wireguard-go peer, shared by the tests ------------------

std::string g_vpn_skip;
WgPeer* g_peer = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Clients, targets and workers hold well over a thousand descriptors.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    g_vpn_skip = enter_own_network_namespace();
    if (!g_vpn_skip.empty()) return;
    for (const char* program : {"wireguard-go", "wg", "setpriv"}) {
      if (!have_program(program)) {
        g_vpn_skip = std::string("needs ") + program;
        return;
      }
    }
    g_peer = new WgPeer(WgPeerOptions{"hc", "10.203.0", {kPeerTunnelIp + "/24"}, 51820});
  }
  void TearDown() override { delete g_peer; }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// --- Targets -------------------------------------------------------------

// A listener on ip (a free port, given back in `port`) in the named network
// namespace, or the test's own.
Fd listen_in(const std::string& netns, const std::string& ip, std::uint16_t& port) {
  if (netns.empty()) return listen_tcp(port, ip, 1024);
  // A socket stays in the namespace it was made in: a thread that has
  // joined the peer's namespace makes it.
  Fd out;
  std::string failure;
  std::thread maker([&] {
    Fd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      failure = "cannot join the namespace " + netns;
      return;
    }
    try {
      out = listen_tcp(port, ip, 1024);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  maker.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return out;
}

// A TCP target on one thread, on `ip` in the named network namespace (or the
// test's own). Each connection follows the script:
// - Hold: reads whatever comes and never sends or closes; a connection that
//   the other side resets is closed;
// - Echo: sends every byte back and passes the end of the stream on;
// - Ticks: reads until the client's end of the stream, then sends one byte
//   every `tick`, `ticks` times, then holds the connection, silent;
// - Download: reads until the client's end of the stream, then sends
//   `chunk` bytes every `tick`, `ticks` times, then ends its side and closes.
class Target {
 public:
  enum class Script { Hold, Echo, Ticks, Download };

  Target(Script script, const std::string& ip, const std::string& netns = "",
         std::chrono::milliseconds tick = 0ms, int ticks = 0, std::size_t chunk = 1)
      : script_(script), tick_(tick), ticks_(ticks), chunk_(chunk) {
    listener_ = listen_in(netns, ip, port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Target() {
    stop_ = true;
    thread_.join();
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections whose client's end of the stream arrived.
  int ended() const { return ended_; }

 private:
  struct Conn {
    Fd fd;
    bool eof = false;
    int sent = 0;              // ticks so far
    std::size_t owed = 0;      // bytes of the ticks not yet sent
    Clock::time_point next{};
  };

  void run() {
    std::vector<Conn> conns;
    std::vector<pollfd> polled;
    char buf[65536];
    const std::string chunk(std::min<std::size_t>(chunk_, 65536), 't');
    const bool ticking = script_ == Script::Ticks || script_ == Script::Download;
    while (!stop_) {
      std::erase_if(conns, [](const Conn& c) { return c.fd.get() < 0; });
      const auto now = Clock::now();
      auto wait = 50ms;
      polled.assign(1, pollfd{listener_.get(), POLLIN, 0});
      for (Conn& c : conns) {
        short events = c.eof ? 0 : POLLIN;
        if (c.eof && ticking) {
          if (c.sent < ticks_ && now >= c.next) {
            c.owed += chunk_;
            ++c.sent;
            c.next = now + tick_;
          }
          while (c.owed > 0) {
            const ssize_t n =
                ::send(c.fd.get(), chunk.data(), std::min(c.owed, chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            c.owed -= static_cast<std::size_t>(n);
          }
          if (c.owed > 0) {
            events |= POLLOUT;
          } else if (script_ == Script::Download && c.sent == ticks_) {
            ::shutdown(c.fd.get(), SHUT_WR);
            c.fd.reset();
          }
          if (c.sent < ticks_) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(c.next - now));
        }
        // After the end of the stream only a reset or an error is news.
        polled.push_back(pollfd{c.fd.get(), events, 0});
      }
      if (::poll(polled.data(), polled.size(), static_cast<int>(std::max(wait, 1ms).count())) <= 0) continue;
      if (polled[0].revents & POLLIN) {
        Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (accepted.get() >= 0) conns.push_back(Conn{std::move(accepted)});
      }
      for (std::size_t i = 1; i < polled.size(); ++i) {
        Conn& c = conns[i - 1];
        const short r = polled[i].revents;
        if (r == 0 || c.fd.get() < 0) continue;
        if (c.eof) {
          if (r & (POLLERR | POLLHUP)) c.fd.reset();
          continue;
        }
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (script_ == Script::Echo) send_all(c.fd.get(), buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
          c.eof = true;
          c.next = Clock::now() + tick_;
          ++ended_;
          if (script_ == Script::Echo) c.fd.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
          c.fd.reset();
        }
      }
    }
  }

  Script script_;
  std::chrono::milliseconds tick_;
  int ticks_;
  std::size_t chunk_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// A target that accepts one connection and runs a script on it, blocking,
// on a thread of its own (reads and writes give up after the patience).
class ScriptedTarget {
 public:
  using Script = std::function<void(int fd)>;

  ScriptedTarget(const std::string& ip, const std::string& netns, Script script) {
    listener_ = listen_in(netns, ip, port_);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return;
      Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) return;
      accepted_ = true;
      set_socket_timeouts(fd.get(), kPatience);
      script(fd.get());
    });
  }
  ~ScriptedTarget() { join(); }
  ScriptedTarget(const ScriptedTarget&) = delete;
  ScriptedTarget& operator=(const ScriptedTarget&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits until the script is done; true when a connection came.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// Reads to the end of the stream at a slow target's pace: 32 KiB every
// 40 ms.
std::string read_slowly(int fd) {
  std::string got;
  for (;;) {
    std::this_thread::sleep_for(40ms);
    std::string piece = read_exact(fd, 32 * 1024);
    got += piece;
    if (piece.size() < 32 * 1024) return got;
  }
}

// What a client read: its bytes, and how its stream ended.
struct Received {
  std::size_t bytes = 0;
  bool ended = false;  // a clean end of stream
  int error = 0;       // the errno of a failed read
};

// Reads every client's stream to its end at once, for up to `patience`.
std::vector<Received> read_all(const std::vector<Fd>& clients, std::chrono::milliseconds patience) {
  std::vector<Received> got(clients.size());
  std::vector<pollfd> polled;
  std::vector<std::size_t> which;
  char buf[65536];
  const auto deadline = Clock::now() + patience;
  for (;;) {
    polled.clear();
    which.clear();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (got[i].ended || got[i].error != 0) continue;
      polled.push_back(pollfd{clients[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    if (polled.empty() || Clock::now() >= deadline) break;
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      Received& r = got[which[k]];
      const ssize_t n = ::recv(polled[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        r.bytes += static_cast<std::size_t>(n);
      } else if (n == 0) {
        r.ended = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        r.error = errno;
      }
    }
  }
  return got;
}

// --- Roads ---------------------------------------------------------------

enum class Road { HttpConnect, Socks5Connect, Vpn };

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  switch (info.param) {
    case Road::HttpConnect: return "HttpConnect";
    case Road::Socks5Connect: return "Socks5Connect";
    case Road::Vpn: return "Vpn";
  }
  return "?";
}

class HalfClosed : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (GetParam() == Road::Vpn && !g_vpn_skip.empty()) GTEST_SKIP() << g_vpn_skip;
    cache_ = tmp_.path() / "cache";
  }
  void TearDown() override {
    if (proxy_.pid > 0) {
      if (!end_worker_by_record(proxy_, cache_, 10s)) ::kill(static_cast<pid_t>(proxy_.pid), SIGKILL);
    }
    if (vpn_) {
      EXPECT_TRUE(vpn_->child.running()) << vpn_->output();
      vpn_.reset();
    }
  }

  // The worker of the road, with the limit `limit` (the default when it has
  // none).
  void start(std::optional<std::chrono::milliseconds> limit) {
    EnvMap env{{std::string("PELKO_PROXY_WATCHDOG_INTERVAL_MS"), std::string("200")}};
    if (limit) env["PELKO_PROXY_HALF_CLOSED_IDLE_MS"] = std::to_string(limit->count());
    switch (GetParam()) {
      case Road::HttpConnect:
      case Road::Socks5Connect: {
        std::vector<std::string> args;
        if (GetParam() == Road::Socks5Connect) args = {"--local-protocol", "socks5"};
        env["PELKO_PROXY_LOG"] = "vivivarirera_rav::proxy_server=debug";
        proxy_ = start_worker(args, worker_options(cache_, tmp_.path(), env), cache_, tmp_.path());
        port_ = proxy_.port;
        target_ip_ = "127.0.0.1";
        break;
      }
      case Road::Vpn: {
        static int workers = 0;
        ++workers;
        const std::string ip = fmt::format("10.97.0.{}", 1 + workers);
        env["PELKO_PROXY_LOG"] = "vivivarirera_rav::vpn::socks5_server=debug";
        vpn_ = std::make_unique<VpnWorker>(
            *g_peer, VpnWorkerOptions{fmt::format("hc{}", workers), ip + "/32", ip + "/32", "", {}, env});
        port_ = vpn_->port;
        target_ip_ = kPeerTunnelIp;
        netns_ = g_peer->ns();
        break;
      }
    }
  }

  std::unique_ptr<Target> target(Target::Script script, std::chrono::milliseconds tick = 0ms, int ticks = 0,
                                 std::size_t chunk = 1) {
    return std::make_unique<Target>(script, target_ip_, netns_, tick, ticks, chunk);
  }

  std::unique_ptr<ScriptedTarget> scripted(ScriptedTarget::Script script) {
    return std::make_unique<ScriptedTarget>(target_ip_, netns_, std::move(script));
  }

  // A client whose tunnel to the target stands: the request answered with
  // success. An empty Fd when the answer does not come within the patience
  // or is not a success.
  // `buffers`, when set, fixes the client's kernel buffers.
  Fd open_tunnel(std::uint16_t target_port, int buffers = 0) {
    Fd fd = connect_loopback(port_, kPatience, buffers);
    if (GetParam() == Road::HttpConnect) {
      const std::string authority = fmt::format("{}:{}", target_ip_, target_port);
      if (!send_all(fd.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority))) return Fd();
      if (read_exact(fd.get(), kEstablished.size()) != kEstablished) return Fd();
      return fd;
    }
    std::string request("\x05\x01\x00\x05\x01\x00\x01", 7);
    in_addr address{};
    ::inet_pton(AF_INET, target_ip_.c_str(), &address);
    request.append(reinterpret_cast<const char*>(&address), 4);
    request += static_cast<char>(target_port >> 8);
    request += static_cast<char>(target_port & 0xFF);
    if (!send_all(fd.get(), request)) return Fd();
    if (read_exact(fd.get(), 2) != std::string("\x05\x00", 2)) return Fd();
    const std::string reply = read_exact(fd.get(), 10);
    if (reply.size() != 10 || reply[1] != 0) return Fd();
    return fd;
  }
  Fd open_tunnel(const Target& t) { return open_tunnel(t.port()); }

  // The end of the worker's log, for failure messages.
  std::string worker_log() const {
    const std::string text = vpn_ ? vpn_->output() : read_file(proxy_.log);
    return text.size() <= 4000 ? text : "..." + text.substr(text.size() - 4000);
  }
  bool logged(const std::string& line, std::size_t from = 0) const {
    return (vpn_ ? vpn_->output() : read_file(proxy_.log)).find(line, from) != std::string::npos;
  }
  // Where the log ends now, for logged(line, from).
  std::size_t log_end() const { return (vpn_ ? vpn_->output() : read_file(proxy_.log)).size(); }
  // The line a cut is logged with (at info), for `reason`.
  std::string cut_line(const std::string& reason) const {
    return vpn_ ? "[vpn-worker] Connection cut: " + reason : fmt::format("Tunnel to {} cut: {}", target_ip_, reason);
  }
  std::string idle_line(std::chrono::milliseconds limit) const {
    return cut_line(fmt::format("one direction ended and the other moved no byte for {} ms", limit.count()));
  }

  TempDir tmp_;
  fs::path cache_;
  StartedWorker proxy_;
  std::unique_ptr<VpnWorker> vpn_;
  std::uint16_t port_ = 0;
  std::string target_ip_;
  std::string netns_;
};

// A thousand clients each open a tunnel to a target that never reads, sends
// or closes, send a byte and leave, at the default limit. Such tunnels hold
// at most half of the worker's places: one more cuts the one that came last.
// Meanwhile a client to another target is served at once, throughout; every
// client is served; and tunnels that were there first keep their places: a
// browser that ended its side and waits a third of the limit for its
// target's answer gets it, and half-closed browsers reading downloads get
// them whole.
TEST_P(HalfClosed, TunnelsWhoseClientLeftNeverKeepNewClientsWaiting) {
  start(std::nullopt);
  auto silent = target(Target::Script::Hold);
  auto echo = target(Target::Script::Echo);
  // The browser that waits for its answer.
  const auto thinking = std::chrono::milliseconds(60000) / 3;  // a third of the default limit
  auto thinker = scripted([&](int fd) {
    read_to_end(fd);
    std::this_thread::sleep_for(thinking);
    send_all(fd, "answer");
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd);
  });
  Fd waiting = open_tunnel(thinker->port());
  ASSERT_GE(waiting.get(), 0) << worker_log();
  ASSERT_TRUE(send_all(waiting.get(), "request"));
  ::shutdown(waiting.get(), SHUT_WR);
  // The downloads, read throughout: 40 KB/s each for as long as the
  // browser waits.
  constexpr int kDownloads = 50;
  constexpr std::size_t kChunk = 4 * 1024;
  const int ticks = static_cast<int>(thinking / 100ms);
  auto downloads = target(Target::Script::Download, 100ms, ticks, kChunk);
  std::vector<Fd> readers;
  for (int i = 0; i < kDownloads; ++i) {
    readers.push_back(open_tunnel(*downloads));
    ASSERT_GE(readers.back().get(), 0) << worker_log();
    ASSERT_TRUE(send_all(readers.back().get(), "request"));
    ::shutdown(readers.back().get(), SHUT_WR);
  }
  std::vector<Received> downloaded;
  std::thread reading([&] { downloaded = read_all(readers, thinking + kPatience); });
  // Both have had a look of the worker's before the flood comes.
  std::this_thread::sleep_for(2500ms);
  constexpr int kThreads = 20;
  std::atomic<int> served{0};
  std::atomic<bool> flooding{true};
  // A round trip through a fresh tunnel to the echo target, now and then,
  // for as long as the flood lasts: its longest wait.
  std::chrono::milliseconds longest{0};
  int rounds = 0;
  std::string failed_round;
  std::thread prober([&] {
    while (flooding) {
      const auto began = Clock::now();
      Fd client = open_tunnel(*echo);
      if (client.get() < 0 || !send_all(client.get(), "next") || read_exact(client.get(), 4) != "next") {
        failed_round = fmt::format("round {} got no echo", rounds);
        return;
      }
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began));
      ++rounds;
      std::this_thread::sleep_for(200ms);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kClients / kThreads; ++k) {
        Fd client = open_tunnel(*silent);
        // A client that is not served within the patience ends its thread:
        // the ones after it would wait as long.
        if (client.get() < 0 || !send_all(client.get(), "x")) return;
        ++served;
      }
    });
  }
  for (auto& t : threads) t.join();
  flooding = false;
  prober.join();
  ASSERT_EQ(served.load(), kClients) << "clients waited in vain\n" << worker_log();
  EXPECT_EQ(failed_round, "") << worker_log();
  EXPECT_GE(rounds, 1);
  // A new client is served within a second on an idle machine; the bound
  // leaves room for a loaded one, far below the limit of a minute that the
  // tunnels whose client left would otherwise hold their places for.
  EXPECT_LT(longest, 10s) << "a client to another target waited behind tunnels whose client had left\n"
                          << worker_log();
  std::cout << "longest wait of a new client during the flood: " << longest.count() << " ms over " << rounds
            << " rounds\n";
  EXPECT_TRUE(eventually(
      [&] {
        return logged(cut_line("more than 256 tunnels whose client's connection has ended with nothing moving toward "
                               "it (half of the 512 connections served at once); this one came last"));
      },
      kPatience))
      << worker_log();
  int error = 0;
  EXPECT_EQ(read_to_end(waiting.get(), &error), "answer") << "the waiting browser lost its place\n" << worker_log();
  EXPECT_EQ(error, 0);
  reading.join();
  for (std::size_t i = 0; i < downloaded.size(); ++i) {
    EXPECT_TRUE(downloaded[i].ended && downloaded[i].bytes == ticks * kChunk)
        << "download " << i << ": " << downloaded[i].bytes << " bytes, error " << downloaded[i].error;
  }
}

// Three hundred browsers each send a request, end their side and read a
// steady download: more than half of the worker's places hold tunnels whose
// browser's connection has ended, and every download arrives whole, for
// bytes move toward each of them.
TEST_P(HalfClosed, HalfClosedDownloadsAreNeverCutByTheCap) {
  start(kLimit);
  constexpr int kDownloads = 300;
  // 80 KB/s each, for three seconds.
  constexpr int kTicks = 30;
  constexpr std::size_t kChunk = 8 * 1024;
  auto server = target(Target::Script::Download, 100ms, kTicks, kChunk);
  std::vector<Fd> clients;
  for (int i = 0; i < kDownloads; ++i) {
    Fd client = open_tunnel(*server);
    ASSERT_GE(client.get(), 0) << "client " << i << " was not served\n" << worker_log();
    ASSERT_TRUE(send_all(client.get(), "request"));
    ::shutdown(client.get(), SHUT_WR);
    clients.push_back(std::move(client));
  }
  const std::vector<Received> got = read_all(clients, kPatience);
  int whole = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].ended && got[i].bytes == kTicks * kChunk) {
      ++whole;
    } else {
      ADD_FAILURE() << "download " << i << ": " << got[i].bytes << " bytes, "
                    << (got[i].ended ? "ended" : got[i].error != 0 ? std::strerror(got[i].error) : "unfinished");
    }
  }
  EXPECT_EQ(whole, kDownloads) << worker_log();
  EXPECT_FALSE(logged(cut_line(""))) << worker_log();
}

// The client ends its side and waits; the target answers a byte at a time,
// an eighth of the limit apart, for twice the limit, then falls silent. Each
// byte arrives, and then the client gets a reset, not the end of the stream
// that the target never sent.
TEST_P(HalfClosed, ABytesMovingHalfClosedTunnelLivesAndEndsOnceSilent) {
  start(kLimit);
  constexpr int kTicks = 16;
  auto ticking = target(Target::Script::Ticks, kLimit / 8, kTicks);
  Fd client = open_tunnel(*ticking);
  ASSERT_GE(client.get(), 0) << worker_log();
  ASSERT_TRUE(send_all(client.get(), "request"));
  ::shutdown(client.get(), SHUT_WR);
  int error = 0;
  EXPECT_EQ(read_to_end(client.get(), &error), std::string(kTicks, 't')) << worker_log();
  EXPECT_EQ(error, ECONNRESET) << "after the last byte the tunnel was neither cut nor ended by a reset";
  EXPECT_EQ(ticking->ended(), 1);
  // Logged as the tunnel ends, a moment after the cut reset it.
  EXPECT_TRUE(eventually([&] { return logged(idle_line(kLimit)); }, kPatience)) << worker_log();
}

// Bytes that wait for the browser's pace are never cut off, nor is a
// transfer whose receiver still takes bytes, nor a quiet tunnel with both
// directions open; a cut reaches the target as a reset, not as the end of
// an upload.
TEST_P(HalfClosed, EndIsBoundedWhereARemoteHoldsIt) {
  start(kLimit);
  constexpr std::size_t kDownload = 4 << 20;
  constexpr std::size_t kUpload = 2 << 20;
  const std::string download = random_bytes<std::string>(kDownload, 41);
  const std::string upload = random_bytes<std::string>(kUpload, 42);
  struct Case {
    const char* id;
    ScriptedTarget::Script target;
    std::function<void(int client)> browser;
    std::function<void()> then;  // once the target is done
  };
  // Where the log stood when the case began.
  std::size_t case_log = 0;
  // A tunnel whose browser's connection failed is cut after the limit: the
  // target's connection is reset, and the cut is logged. The VPN worker
  // sees a reset client at once and resets the target's connection with it.
  auto expect_cut_reached_the_target = [&](const std::string& got, int error, const std::string& line) {
    EXPECT_EQ(got, "");
    EXPECT_EQ(error, ECONNRESET) << "the tunnel was held after its browser's connection had failed";
    if (GetParam() != Road::Vpn) {
      EXPECT_TRUE(eventually([&] { return logged(line, case_log); }, kPatience)) << worker_log();
    }
  };
  // What the target saw, for the browser's side to check.
  std::string at_target;
  int target_error = 0;
  const std::vector<Case> cases = {
      {"a paused download whose tail waits toward the browser",
       [&](int fd) {
         send_all(fd, download);
         ::shutdown(fd, SHUT_WR);
         at_target = read_to_end(fd, &target_error);
       },
       [&](int client) {
         // The browser reads a little, the worker's queue toward it grows
         // meanwhile; then it pauses for three limits and reads the rest.
         std::string got = read_exact(client, 256 * 1024);
         std::this_thread::sleep_for(3 * kLimit);
         int error = 0;
         got += read_to_end(client, &error);
         EXPECT_EQ(error, 0) << "the paused download was cut";
         EXPECT_EQ(got.size(), download.size());
         EXPECT_TRUE(got == download) << "the download arrived changed";
         ::shutdown(client, SHUT_WR);
       },
       [] {}},
      {"an upload that half-closes and waits for a slow target's answer",
       [&](int fd) {
         // The upload takes over two limits to read.
         at_target = read_slowly(fd);
         send_all(fd, "answer");
         ::shutdown(fd, SHUT_WR);
         read_to_end(fd, &target_error);
       },
       [&](int client) {
         ASSERT_TRUE(send_all(client, upload));
         ::shutdown(client, SHUT_WR);
         int error = 0;
         EXPECT_EQ(read_to_end(client, &error), "answer");
         EXPECT_EQ(error, 0);
         EXPECT_EQ(at_target.size(), upload.size());
         EXPECT_TRUE(at_target == upload) << "the upload arrived changed";
       },
       [] {}},
      {"a half-closed tunnel whose browser falls silent: the cut reaches the target as a reset",
       [&](int fd) {
         ::shutdown(fd, SHUT_WR);
         at_target = read_to_end(fd, &target_error);
       },
       [&](int client) {
         EXPECT_EQ(read_to_end(client), "");
         ASSERT_TRUE(send_all(client, "partial upload"));
         // Silent from here on, with the connection open, until the cut
         // resets it.
         EXPECT_TRUE(eventually(
             [&] {
               pollfd p{client, 0, 0};
               return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
             },
             kPatience))
             << "the browser's connection was not reset";
       },
       [&] {
         EXPECT_EQ(at_target, "partial upload");
         EXPECT_EQ(target_error, ECONNRESET) << "the target read the cut as the end of the upload";
       }},
      {"a browser that closes, then resets the bytes the target sends after",
       [&](int fd) {
         at_target = read_to_end(fd);
         // The browser's kernel answers them with a reset; the target stays
         // open and silent.
         send_all(fd, "ten bytes!");
         target_error = failure_within(fd, kPatience);
       },
       [&](int) {},
       [&] { expect_cut_reached_the_target(at_target, target_error, cut_line("one direction ended")); }},
      {"a browser that half-closes behind an unread download, then resets",
       [&](int fd) {
         // More than the browser's small buffers take: the rest waits toward
         // it when it resets.
         send_all(fd, std::string(256 * 1024, 'd'));
         at_target = read_to_end(fd);
         target_error = failure_within(fd, kPatience);
       },
       [&](int client) {
         EXPECT_EQ(read_exact(client, 1000), std::string(1000, 'd'));
         ::shutdown(client, SHUT_WR);
         std::this_thread::sleep_for(kLimit / 4);
         // Closed with a reset.
         const linger reset{1, 0};
         ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       [&] { expect_cut_reached_the_target(at_target, target_error, cut_line("")); }},
      {"a browser that uploads, closes and leaves its upload on its way to a slow target",
       [&](int fd) {
         ::shutdown(fd, SHUT_WR);
         // The upload takes over two limits to read, long after the
         // browser's connection has closed both ways.
         at_target = read_slowly(fd);
         read_to_end(fd, &target_error);
       },
       [&](int client) {
         EXPECT_EQ(read_to_end(client), "");
         ASSERT_TRUE(send_all(client, upload));
       },
       [&] {
         EXPECT_EQ(at_target.size(), upload.size());
         EXPECT_TRUE(at_target == upload) << "the upload arrived changed";
         EXPECT_EQ(target_error, 0);
       }},
      {"a quiet tunnel with both directions open",
       [&](int fd) {
         std::string got = read_exact(fd, 5);
         send_all(fd, got);
         at_target = read_to_end(fd, &target_error);
       },
       [&](int client) {
         std::this_thread::sleep_for(3 * kLimit);
         ASSERT_TRUE(send_all(client, "still"));
         EXPECT_EQ(read_exact(client, 5), "still") << "a quiet tunnel was cut";
         ::shutdown(client, SHUT_WR);
       },
       [&] { EXPECT_EQ(target_error, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    at_target.clear();
    target_error = 0;
    case_log = log_end();
    auto t = scripted(c.target);
    // Small buffers for the browser: bytes wait toward it at once.
    Fd client = open_tunnel(t->port(), 16 * 1024);
    ASSERT_GE(client.get(), 0) << worker_log();
    c.browser(client.get());
    client.reset();
    EXPECT_TRUE(t->join());
    c.then();
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, HalfClosed, ::testing::Values(Road::HttpConnect, Road::Socks5Connect, Road::Vpn),
                         road_name);

}  // namespace
}  // namespace pelko
