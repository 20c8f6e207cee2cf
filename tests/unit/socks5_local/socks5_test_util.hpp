#pragma once
// Helpers for the SOCKS5 server tests: the server running on its own
// io_context thread, blocking loopback clients with deadlines, a UDP echo,
// a raw SOCKS5 UDP client, and the server's log records. Sockets, loops and
// log capture come from tests/support.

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

#include "relay/connection.hpp"
#include "socks5_local/socks5_server.hpp"
#include "support/coro.hpp"
#include "support/log_capture.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace pelko::socks5_local::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using pelko::testing::Fd;
using pelko::testing::local_port;
using pelko::testing::Loop;

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = pelko::testing::kPatience) {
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
class LogCapture : public pelko::testing::LogCapture {
 public:
  LogCapture() : pelko::testing::LogCapture("vivivarirera_rav::socks5_local=debug") {}
};

inline asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, relay::SharedSetup setup) {
  auto peer = socket.remote_endpoint();
  co_await handle_socks5_client(std::move(socket), peer, std::move(setup));
}

inline asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor* acceptor, relay::SharedSetup setup,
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
  explicit Socks5Server(relay::ConnectionSetup setup)
      : acceptor_(loop_.ctx(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    auto shared = std::make_shared<const relay::ConnectionSetup>(std::move(setup));
    asio::co_spawn(loop_.ctx(), accept_loop(&acceptor_, shared, &finished_), asio::detached);
  }
  ~Socks5Server() { loop_.stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Number of connection tasks that have ended.
  int finished() const { return finished_.load(); }

 private:
  Loop loop_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> finished_{0};
};

inline sockaddr_in loopback_addr(std::uint16_t port) { return pelko::testing::loopback_address(port); }

inline void set_timeout(int fd, std::chrono::milliseconds t) { pelko::testing::set_socket_timeouts(fd, t); }

inline Fd tcp_connect(std::uint16_t port) { return pelko::testing::connect_loopback(port, pelko::testing::kPatience); }

inline void send_all(int fd, const Bytes& data) {
  if (!pelko::testing::send_all(fd, data.data(), data.size())) throw std::runtime_error("send failed");
}

// Reads exactly n bytes (fewer when the peer closes or the timeout passes).
inline Bytes recv_n(int fd, std::size_t n) {
  std::string got = pelko::testing::read_exact(fd, n);
  return Bytes(got.begin(), got.end());
}

// True when the peer has closed (recv gives 0 or an error) within `limit`,
// with no further bytes.
inline bool closed_without_data(int fd, std::chrono::milliseconds limit = pelko::testing::kPatience) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  std::uint8_t b;
  return ::recv(fd, &b, 1, 0) <= 0;
}

inline Fd udp_socket(std::uint16_t port = 0) { return pelko::testing::udp_loopback(port); }

inline void send_to(int fd, const Bytes& data, std::uint16_t port) {
  auto a = loopback_addr(port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One datagram within `limit`, with its sender's port; nullopt when none came.
inline std::optional<std::pair<Bytes, std::uint16_t>> recv_datagram(int fd,
                                                                    std::chrono::milliseconds limit = pelko::testing::kPatience) {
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
  std::optional<Bytes> receive(std::chrono::milliseconds limit = pelko::testing::kPatience) {
    auto d = recv_datagram(socket.get(), limit);
    if (!d) return std::nullopt;
    return d->first;
  }
};

// Greeting and UDP ASSOCIATE naming `sender` (ATYP, address and port; by
// default 0.0.0.0:0) from `socket` (by default a new one on 127.0.0.1); the
// reply is kept (10 bytes expected).
inline UdpAssociation associate(std::uint16_t server_port, const Bytes& sender = bytes({1, 0, 0, 0, 0, 0, 0}),
                                Fd socket = Fd()) {
  UdpAssociation a;
  a.control = tcp_connect(server_port);
  send_all(a.control.get(), bytes({5, 1, 0}));
  if (recv_n(a.control.get(), 2) != bytes({5, 0})) throw std::runtime_error("greeting refused");
  send_all(a.control.get(), bytes({5, 3, 0}) + sender);
  a.reply = recv_n(a.control.get(), 10);
  if (a.reply.size() == 10) a.relay_port = static_cast<std::uint16_t>(a.reply[8] << 8 | a.reply[9]);
  a.socket = socket.get() >= 0 ? std::move(socket) : udp_socket();
  return a;
}

}  // namespace pelko::socks5_local::testing
