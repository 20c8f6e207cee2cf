#pragma once
// Helpers for the plain-request tests: the HTTP/1 service run on its own
// thread behind a loopback listener, a scripted origin server that records
// what it received, a small blocking HTTP client, and requests and answers
// of the roads. Coroutines run with run_co_to_end (tests/support).

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "proxy_server/connection.hpp"
#include "proxy_server/http_service.hpp"
#include "proxy_server/plain_request.hpp"
#include "support/coro.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace pelko::proxy_server::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace pelko::testing;

// One parsed HTTP/1 message (request or response) read from a socket.
struct Message {
  std::string start_line;
  std::string head;  // the whole head as received
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased
  std::string body;

  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    std::size_t c = 0;
    for (const auto& [n, v] : fields) c += n == name;
    return c;
  }
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
  int status() const {
    auto sp = start_line.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(start_line.c_str() + sp + 1);
  }
};

// Reads one message; its body by content-length or chunked framing, or to the
// end of the stream when `to_eof`; none when `no_body`. nullopt when the
// stream ended (or timed out) before a whole head.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  std::optional<Message> read(bool no_body = false, bool to_eof = false) {
    Message m;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    m.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::size_t pos = m.head.find("\r\n");
    m.start_line = m.head.substr(0, pos);
    pos += 2;
    while (pos < m.head.size() - 2) {
      std::size_t eol = m.head.find("\r\n", pos);
      std::string line = m.head.substr(pos, eol - pos);
      pos = eol + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      m.fields.emplace_back(text::to_lower_ascii(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
    }
    if (no_body) return m;
    if (auto te = m.field("transfer-encoding"); te && text::to_lower_ascii(*te).find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < size + 2) {
          if (!fill()) return std::nullopt;
        }
        m.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return m;
      }
    }
    if (auto cl = m.field("content-length")) {
      std::size_t size = std::stoul(*cl);
      while (buf_.size() < size) {
        if (!fill()) return std::nullopt;
      }
      m.body = buf_.substr(0, size);
      buf_.erase(0, size);
      return m;
    }
    if (to_eof) {
      while (fill()) {
      }
      m.body = std::move(buf_);
      buf_.clear();
    }
    return m;
  }

  // True when the peer closed the stream (nothing more arrives).
  bool at_eof() { return buf_.empty() && !fill(); }
  std::string& pending() { return buf_; }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// A client connection to a local port; closed at the end.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::seconds timeout = 90s)
      : fd_(connect_loopback(port, timeout)), reader_(fd_.get()) {}
  int fd() const { return fd_.get(); }
  bool send(std::string_view data) { return send_all(fd_.get(), data); }
  std::optional<Message> read(bool no_body = false) { return reader_.read(no_body); }
  bool closed() { return reader_.at_eof(); }
  Reader& reader() { return reader_; }

 private:
  Fd fd_;
  Reader reader_;
};

// One request to `port` on a fresh connection; the answer.
inline std::optional<Message> exchange(std::uint16_t port, const std::string& request, bool no_body = false) {
  Client c(port);
  if (!c.send(request)) return std::nullopt;
  return c.read(no_body);
}

// Sends `bytes` from a thread of its own, so that the service takes them at
// its own pace, and reads the final answer (interim ones skipped).
inline std::optional<Message> send_and_read(Client& c, const std::string& bytes) {
  std::thread sender([&c, &bytes] { c.send(bytes); });
  std::optional<Message> m;
  for (;;) {
    m = c.read();
    if (!m || m->status() >= 200) break;
  }
  sender.join();
  return m;
}

// The request an origin received.
struct OriginRequest : Message {
  std::string ss_target;  // "host:port" of the Shadowsocks address (plain-cipher origins)
};

// A loopback HTTP origin: reads one request per connection (body by
// content-length or chunked), records it, and hands the connection to the
// responder, which writes whatever it likes. The connection is closed after.
class Origin {
 public:
  using Responder = std::function<void(int fd, const OriginRequest&)>;
  // What comes before the request on each connection: nothing; a Shadowsocks
  // address in the clear (the "none" cipher); or a SOCKS4 CONNECT, which is
  // granted (the origin then plays the proxy and the target).
  enum class Lead { None, ShadowsocksPlain, Socks4 };
  explicit Origin(Responder respond, bool shadowsocks_plain = false)
      : Origin(std::move(respond), shadowsocks_plain ? Lead::ShadowsocksPlain : Lead::None) {}
  Origin(Responder respond, Lead lead)
      : respond_(std::move(respond)),
        shadowsocks_plain_(lead == Lead::ShadowsocksPlain),
        socks4_(lead == Lead::Socks4),
        server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<OriginRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t accepted() { return static_cast<std::size_t>(server_.accepted()); }
  // Connections whose request was read whole or ended before it was whole.
  std::size_t finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  static bool recv_exact(int fd, void* buf, std::size_t n) {
    return n == 0 || ::recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n);
  }
  void serve(int fd) {
    struct Finish {
      Origin* self;
      ~Finish() {
        std::lock_guard lock(self->mutex_);
        ++self->finished_;
      }
    } finish{this};
    OriginRequest req;
    if (socks4_) {
      unsigned char head[8];
      if (!recv_exact(fd, head, 8)) return;
      read_until(fd, std::string_view("\0", 1));
      if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) req.ss_target = read_until(fd, std::string_view("\0", 1));
      if (!send_all(fd, std::string("\x00\x5a\0\0\0\0\0\0", 8))) return;
    }
    if (shadowsocks_plain_) {
      unsigned char atyp = 0;
      if (!recv_exact(fd, &atyp, 1)) return;
      std::string host;
      if (atyp == 3) {
        unsigned char len = 0;
        if (!recv_exact(fd, &len, 1)) return;
        host.resize(len);
        if (!recv_exact(fd, host.data(), len)) return;
      } else if (atyp == 1) {
        unsigned char a[4];
        if (!recv_exact(fd, a, 4)) return;
        host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
      } else {
        return;
      }
      unsigned char port[2];
      if (!recv_exact(fd, port, 2)) return;
      req.ss_target = host + ":" + std::to_string(port[0] << 8 | port[1]);
    }
    Reader r(fd);
    auto m = r.read();
    if (!m) return;
    static_cast<Message&>(req) = std::move(*m);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    respond_(fd, req);
    ::shutdown(fd, SHUT_WR);
  }

  Responder respond_;
  bool shadowsocks_plain_ = false;
  bool socks4_ = false;
  std::mutex mutex_;
  std::vector<OriginRequest> requests_;
  std::size_t finished_ = 0;
  ScriptedServer server_;  // last: its threads stop before the rest goes
};

// An origin that answers every request with the given bytes.
inline Origin::Responder answer_with(std::string raw) {
  return [raw = std::move(raw)](int fd, const OriginRequest&) { send_all(fd, raw); };
}

// The origin closes each connection once it has answered, and the answer says
// so: a client that kept the connection could send its next request on it
// while the close is on its way, and a POST or PATCH that meets the close is
// rightly not sent again (a failure of the fixture, not of the road).
inline std::string ok_answer(std::string_view body, std::string_view extra_fields = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extra_fields) + "\r\n" + std::string(body);
}

// The HTTP/1 service behind a loopback listener, on its own thread. Each
// accepted connection has its first bytes read first, the way the CONNECT
// sniff does, and handed over as the stream's prefix.
class Service {
 public:
  // `receive_buffer`: a fixed kernel receive buffer for the browser
  // connections (0: the system's own, which grows as the service reads).
  explicit Service(relay::ConnectionSetup setup, int receive_buffer = 0)
      : setup_(std::make_shared<const relay::ConnectionSetup>(std::move(setup))),
        acceptor_(loop_.ctx(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (receive_buffer > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    asio::co_spawn(loop_.ctx(), accept_loop(&acceptor_, setup_), asio::detached);
  }
  ~Service() { loop_.stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static asio::awaitable<void> serve_one(tcp::socket socket, relay::SharedSetup setup) {
    std::vector<std::uint8_t> first(16);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    first.resize(n);
    co_await serve_http1_with_proxy_service(upstream::PrefixedStream(std::move(socket), std::move(first)),
                                            std::move(setup));
  }
  static asio::awaitable<void> accept_loop(tcp::acceptor* acceptor, relay::SharedSetup setup) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), serve_one(std::move(socket), setup), asio::detached);
    }
  }

  Loop loop_;
  relay::SharedSetup setup_;
  tcp::acceptor acceptor_;
};

inline relay::ConnectionSetup setup_for(std::optional<std::string> upstream, std::vector<std::string> bypass = {},
                                 std::vector<std::string> blocked = {}) {
  relay::ConnectionSetup s;
  s.upstream = std::move(upstream);
  s.bypass_rules = upstream::compile_bypass_rules(bypass);
  if (blocked.empty()) {
    s.blocklist = relay::empty_dns_blocklist();
  } else {
    auto set = std::make_shared<std::unordered_set<std::string>>(blocked.begin(), blocked.end());
    s.blocklist.domains = set;
    s.blocklist.allowlist = false;
  }
  return s;
}

inline std::string get_request(const std::string& url, const std::string& extra = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// A request as the HTTP/1 service hands it to the roads.
inline PlainRequest request(std::string method, std::string target, std::vector<HeaderField> headers = {},
                            std::string body = {}) {
  PlainRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The values of a field of a road's answer, in order.
inline std::vector<std::string> values(const FullResponse& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

}  // namespace pelko::proxy_server::testing
