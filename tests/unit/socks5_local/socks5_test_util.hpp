#pragma once
// Helpers for the SOCKS5 server tests: the server running on its own
// io_context thread, blocking loopback clients with deadlines, a UDP echo,
// a raw SOCKS5 UDP client, and a capture of the log records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "proxy_server/connection.hpp"
#include "socks5_local/socks5_server.hpp"
#include "support/test_support.hpp"

namespace pelko::socks5_local::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  return pelko::testing::eventually(condition, limit);
}
inline std::uint16_t free_port() { return pelko::testing::free_tcp_port(); }

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes port_bytes(std::uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

// Every record the logger writes, with the SOCKS5 server at debug level.
class LogCapture {
 public:
  LogCapture() {
    log::init("vivivarirera_rav::socks5_local=debug", log::Style::Never);
    log::set_sink_for_tests([this](std::string_view r) {
      std::lock_guard lock(mutex_);
      text_ += r;
    });
  }
  ~LogCapture() { log::set_sink_for_tests(nullptr); }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
  bool eventually_contains(const std::string& needle) {
    return eventually([&] { return contains(needle); });
  }
  std::size_t count(const std::string& needle) {
    std::string all = text();
    std::size_t n = 0;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

inline asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, proxy_server::SharedSetup setup) {
  auto peer = socket.remote_endpoint();
  co_await handle_socks5_client(std::move(socket), peer, std::move(setup));
}

inline asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor* acceptor, proxy_server::SharedSetup setup,
                                         std::atomic<int>* finished) {
  for (;;) {
    asio::ip::tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor->get_executor(), serve_one(std::move(socket), setup),
                   [finished](std::exception_ptr) { finished->fetch_add(1); });
  }
}

// The SOCKS5 server on 127.0.0.1, served by one thread.
class Socks5Server {
 public:
  explicit Socks5Server(proxy_server::ConnectionSetup setup)
      : acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    auto shared = std::make_shared<const proxy_server::ConnectionSetup>(std::move(setup));
    asio::co_spawn(ctx_, accept_loop(&acceptor_, shared, &finished_), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Socks5Server() {
    ctx_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Number of connection tasks that have ended.
  int finished() const { return finished_.load(); }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> finished_{0};
  std::thread thread_;
};

inline sockaddr_in loopback_addr(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A file descriptor closed at the end.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline Fd tcp_connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback_addr(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  set_timeout(fd.get(), 10s);
  return fd;
}

inline void send_all(int fd, const Bytes& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    off += static_cast<std::size_t>(n);
  }
}

// Reads exactly n bytes (fewer when the peer closes or the timeout passes).
inline Bytes recv_n(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// True when the peer has closed (recv gives 0 or an error) within `limit`,
// with no further bytes.
inline bool closed_without_data(int fd, std::chrono::milliseconds limit = 5s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  std::uint8_t b;
  return ::recv(fd, &b, 1, 0) <= 0;
}

inline Fd udp_socket(std::uint16_t port = 0) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = loopback_addr(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind failed");
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline void send_to(int fd, const Bytes& data, std::uint16_t port) {
  auto a = loopback_addr(port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One datagram within `limit`, with its sender's port; nullopt when none came.
inline std::optional<std::pair<Bytes, std::uint16_t>> recv_datagram(int fd,
                                                                    std::chrono::milliseconds limit = 3s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  Bytes buf(70000);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::make_pair(buf, ntohs(from.sin_port));
}

// A UDP echo on 127.0.0.1 that answers every datagram with "echo:" plus the
// datagram, and remembers the sender of the last one.
class UdpEcho {
 public:
  UdpEcho() : fd_(udp_socket()) {
    port_ = local_port(fd_.get());
    thread_ = std::thread([this] {
      Bytes buf(70000);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (stop_) return;
        if (n < 0) continue;
        last_sender_port_ = ntohs(from.sin_port);
        ++received_;
        Bytes answer = text_bytes("echo:");
        answer.insert(answer.end(), buf.begin(), buf.begin() + n);
        ::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    Fd poke = udp_socket();
    send_to(poke.get(), bytes({0}), port_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t last_sender_port() const { return last_sender_port_.load(); }
  int received() const { return received_.load(); }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint16_t> last_sender_port_{0};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// The browser's side of a UDP association: the control connection and the
// socket that sends to the relay.
struct UdpAssociation {
  Fd control;
  Fd socket;
  Bytes reply;
  std::uint16_t relay_port = 0;

  // IPv4 target header plus payload.
  static Bytes datagram_v4(std::uint16_t port, const Bytes& payload, int frag = 0) {
    return bytes({0, 0, frag, 1, 127, 0, 0, 1}) + port_bytes(port) + payload;
  }
  static Bytes datagram_name(const std::string& name, std::uint16_t port, const Bytes& payload) {
    return bytes({0, 0, 0, 3, static_cast<int>(name.size())}) + text_bytes(name) + port_bytes(port) + payload;
  }
  void send(const Bytes& d) { send_to(socket.get(), d, relay_port); }
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 3s) {
    auto d = recv_datagram(socket.get(), limit);
    if (!d) return std::nullopt;
    return d->first;
  }
};

// Greeting and UDP ASSOCIATE; the reply is kept (10 bytes expected).
inline UdpAssociation associate(std::uint16_t server_port) {
  UdpAssociation a;
  a.control = tcp_connect(server_port);
  send_all(a.control.get(), bytes({5, 1, 0}));
  if (recv_n(a.control.get(), 2) != bytes({5, 0})) throw std::runtime_error("greeting refused");
  send_all(a.control.get(), bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  a.reply = recv_n(a.control.get(), 10);
  if (a.reply.size() == 10) a.relay_port = static_cast<std::uint16_t>(a.reply[8] << 8 | a.reply[9]);
  a.socket = udp_socket();
  return a;
}

}  // namespace pelko::socks5_local::testing
