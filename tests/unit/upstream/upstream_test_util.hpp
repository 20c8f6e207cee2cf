#pragma once
// Helpers for the upstream tests: running coroutines, loopback servers that
// echo or script replies, real peers started by pid, and a trace-level log
// capture that checks no secret ever reaches a log line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "support/test_support.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::Child;
using pelko::testing::TempDir;

// The test thread's io_context: streams made by one run_co call stay usable
// in the next.
inline asio::io_context& test_context() {
  static asio::io_context ctx(1);
  return ctx;
}

// Runs a coroutine on the test context until it completes; its exception is
// rethrown. Fails the test (throws) after `limit`.
template <typename T>
T run_co(asio::awaitable<T> op, std::chrono::milliseconds limit = 60s) {
  asio::io_context& ctx = test_context();
  ctx.restart();
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    ctx.restart();
    ctx.run_one_for(100ms);
  }
  if (fut.wait_for(0s) != std::future_status::ready) {
    ctx.stop();
    throw std::runtime_error("coroutine did not finish in time");
  }
  return fut.get();
}

// A listening TCP socket on 127.0.0.1 (blocking, for server threads).
inline int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline bool write_all_fd(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A thread-per-connection loopback server running `serve(fd)` for every
// accepted connection. Stopped (and its threads joined) by the destructor.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        if (stop_) {
          ::close(c);
          return;
        }
        std::lock_guard lock(mutex_);
        ++accepted_;
        conns_.push_back(c);
        workers_.emplace_back([this, c] {
          serve_(c);
          // The peer sees the end once the script is done.
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mutex_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::uint16_t port() const { return port_; }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
};

// Echoes every byte back and half-closes after the client's end.
inline std::unique_ptr<ScriptedServer> make_echo_server() {
  return std::make_unique<ScriptedServer>([](int fd) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (!write_all_fd(fd, buf.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
}

// Deterministic pseudo-random payload.
inline std::vector<std::uint8_t> make_payload(std::size_t size, unsigned seed = 7) {
  std::vector<std::uint8_t> v(size);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Pushes the payload through the stream to an echo server and reads the
// echo concurrently; returns what came back. With `half_close` the writer
// ends its side and the reader reads to the end of the stream; otherwise the
// reader stops after `expect` bytes (payload size when 0), for proxies that
// drop the whole connection at the first end.
inline asio::awaitable<std::vector<std::uint8_t>> echo_round_trip(UpstreamStream& s,
                                                                   const std::vector<std::uint8_t>& payload,
                                                                   bool half_close = true, std::size_t expect = 0) {
  using namespace asio::experimental::awaitable_operators;
  if (expect == 0) expect = payload.size();
  std::vector<std::uint8_t> got;
  got.reserve(expect);
  auto writer = [&]() -> asio::awaitable<void> {
    std::size_t off = 0;
    std::mt19937 rng(1);
    while (off < payload.size()) {
      // Varying write sizes exercise chunk boundaries.
      std::size_t n = std::min<std::size_t>(payload.size() - off, 1 + rng() % 70000);
      co_await s.write_all(asio::buffer(payload.data() + off, n));
      off += n;
    }
    co_await s.flush();
    if (half_close) co_await s.shutdown_send();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (half_close || got.size() < expect) {
      std::size_t n = co_await s.read_some(asio::buffer(buf));
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  co_await (writer() && reader());
  co_return got;
}

// Every log record of the process, at trace level for the proxy targets.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture c;
    return c;
  }
  void install() {
    log::init("vivivarirera_rav=trace", log::Style::Never);
    log::set_sink_for_tests([this](std::string_view r) {
      std::lock_guard lock(mutex_);
      all_ += r;
    });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return all_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    all_.clear();
  }

 private:
  std::mutex mutex_;
  std::string all_;
};

// The forms in which a secret could leak into a log line.
inline std::vector<std::string> secret_forms(const std::string& user, const std::string& secret) {
  std::vector<std::string> forms = {secret, base64::encode(user + ":" + secret), base64::encode(secret)};
  std::string hex_list, hex_plain;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(secret[i]);
    if (i) hex_list += ", ";
    hex_list += digits[c >> 4];
    hex_list += digits[c & 15];
    hex_plain += digits[c >> 4];
    hex_plain += digits[c & 15];
  }
  forms.push_back(hex_list);
  forms.push_back(hex_plain);
  return forms;
}

// A peer program run in the background, ended with SIGTERM (then SIGKILL)
// by pid.
class Peer {
 public:
  Peer() = default;
  Peer(const std::vector<std::string>& argv, std::uint16_t port, const std::filesystem::path& log)
      : child_(argv, {}, log), port_(port) {}
  ~Peer() { stop(); }
  Peer(Peer&&) = default;
  Peer& operator=(Peer&&) = default;
  std::uint16_t port() const { return port_; }
  void stop() {
    if (child_.pid() > 0 && child_.running()) {
      child_.signal(SIGTERM);
      child_.wait(3s);
    }
  }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace pelko::upstream::testing
