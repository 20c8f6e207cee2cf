#pragma once
// Helpers for the tunnel and CONNECT handler tests: an io_context on its own
// thread, blocking loopback sockets for the test's ends, and a capture of
// every log record.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log.hpp"

namespace pelko::tunnel_testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An io_context run by one thread for the life of the object.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& ctx() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A socket file descriptor closed at the end.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline Fd listen_loopback(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  return fd;
}

// Waits up to `timeout` for a connection on the listener.
inline std::optional<Fd> accept_within(int listener, std::chrono::milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A connected pair: the test's blocking end and an Asio socket on `ctx`.
struct SocketPair {
  Fd test_end;
  tcp::socket proxy_end;
};

inline SocketPair make_socket_pair(asio::io_context& ctx) {
  std::uint16_t port = 0;
  Fd listener = listen_loopback(port);
  Fd test_end = connect_loopback(port);
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  tcp::socket s(ctx);
  s.assign(tcp::v4(), accepted.release());
  return {std::move(test_end), std::move(s)};
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly n bytes (fewer when the stream ends or fails first).
inline std::string read_exact(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

// Reads until the end of the stream or an error; `error` gets the errno
// of a failed read (0 for a clean end).
inline std::string read_to_end(int fd, int* error = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (error) *error = k < 0 ? errno : 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

// True when the peer has closed (or reset) the connection within `timeout`,
// with `data` getting whatever arrived before that.
inline bool closed_within(int fd, std::chrono::milliseconds timeout, std::string* data = nullptr) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return true;
    if (data) data->append(buf, static_cast<std::size_t>(k));
  }
}

// Ends the connection with a reset instead of a FIN.
inline void reset_connection(Fd& fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

inline std::string make_payload(std::size_t size, unsigned seed) {
  std::string v(size, '\0');
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<char>(rng());
  return v;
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
  bool contains(std::string_view s) { return text().find(s) != std::string::npos; }

 private:
  std::mutex mutex_;
  std::string all_;
};

// Broken connections must show up as errors, not end the test process.
inline void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace pelko::tunnel_testing
