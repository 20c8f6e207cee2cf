// SOCKS upstream legs: the SOCKS4/4a request and the SOCKS5 client handshake
// (RFC 1928, user name and password by RFC 1929), traced at trace level.

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/redirect_error.hpp>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "upstream/detail.hpp"
#include "upstream/raw_response.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream {

namespace {

namespace lt = log::target;

// One socket read takes at most this many bytes. Whatever arrives past the handshake's last reply
// stays in the buffer and is handed on through leftover().
constexpr std::size_t kHandshakeBufferSize = 8192;

// The handshake's buffered, traced view of the socket: writes collect until
// flush(); reads refill an 8192-byte buffer with one socket read at a time.
// Every socket read and write is traced with the connection tag, except that
// a flush marked secret shows its length only.
class HandshakeTraceStream {
 public:
  // The trace level is sampled once here, so a change of log level during the handshake does not
  // affect this stream.
  HandshakeTraceStream(tcp::socket& s, std::string tag)
      : s_(s), tag_(std::move(tag)), trace_(log::enabled(log::Level::Trace, lt::proxy_server)) {
    // The buffer is sized up front because async_read_some fills asio::buffer(rbuf_), which spans
    // the vector's size. With an empty vector every read would return 0 bytes and be reported as
    // early EOF.
    rbuf_.resize(kHandshakeBufferSize);
  }

  // put only queues bytes. Nothing reaches the socket until flush, so each protocol message goes
  // out as one buffer.
  void put(const std::uint8_t* data, std::size_t size) { wbuf_.insert(wbuf_.end(), data, data + size); }
  void put(std::uint8_t byte) { wbuf_.push_back(byte); }

  // Writes with async_write_some in a loop, so each partial write is traced with exactly the bytes
  // it carried. With `secret`, only the count is logged, for the password message.
  asio::awaitable<void> flush(bool secret = false) {
    std::size_t done = 0;
    while (done < wbuf_.size()) {
      boost::system::error_code ec;
      std::size_t n = co_await s_.async_write_some(asio::buffer(wbuf_.data() + done, wbuf_.size() - done), asio::redirect_error(asio::use_awaitable, ec));
      // The buffer is zeroed before throwing, so an aborted password message does not linger in
      // memory.
      if (ec) {
        wipe(wbuf_);
        throw_error_code(ec);
      }
      if (trace_) {
        if (secret) {
          LOG_TRACE(lt::proxy_server, "[socks-handshake:{}] -> {} byte(s): <redacted>", tag_, n);
        } else {
          LOG_TRACE(lt::proxy_server, "[socks-handshake:{}] -> {} byte(s): {}", tag_, n,
                    detail::hex_list(wbuf_.data() + done, n));
        }
      }
      // Checked after tracing, so a zero-byte write is still logged. Without this check it would
      // loop forever, since done would never advance.
      if (n == 0) {
        wipe(wbuf_);
        throw Error(ErrorKind::WriteZero, "failed to write whole buffer");
      }
      done += n;
    }
    // Zeroing happens before clear() because clear keeps the storage: the next put reuses that
    // memory, and the old password bytes would otherwise still sit in it.
    wipe(wbuf_);
    wbuf_.clear();
  }

  // Serves buffered bytes first and issues one read_some only when the buffer is drained. That
  // read may bring more than was asked for. For example, a 10-byte reply followed by 5 bytes of
  // target data in one segment leaves rpos_=10 and rend_=15 after the reply is parsed, and
  // leftover() returns those 5 bytes.
  asio::awaitable<void> read_exact(std::uint8_t* dst, std::size_t size) {
    while (size > 0) {
      if (rpos_ == rend_) {
        // Both cursors are reset so the new read fills the buffer from its start, which keeps
        // rend_ within rbuf_.size().
        rpos_ = rend_ = 0;
        boost::system::error_code ec;
        std::size_t n = co_await s_.async_read_some(asio::buffer(rbuf_), asio::redirect_error(asio::use_awaitable, ec));
        // EOF is folded into n=0, so a clean close and a zero-byte read both produce the same
        // early_eof error and trace line.
        if (ec == asio::error::eof) n = 0;
        else if (ec) throw_error_code(ec);
        if (n == 0) {
          LOG_TRACE(lt::proxy_server, "[socks-handshake:{}] <- EOF (peer closed)", tag_);
          throw early_eof();
        }
        if (trace_) {
          LOG_TRACE(lt::proxy_server, "[socks-handshake:{}] <- {} byte(s): {}", tag_, n,
                    detail::hex_list(rbuf_.data(), n));
        }
        rend_ = n;
      }
      std::size_t take = std::min(size, rend_ - rpos_);
      std::memcpy(dst, rbuf_.data() + rpos_, take);
      rpos_ += take;
      dst += take;
      size -= take;
    }
  }

  // These are the bytes read past the last read_exact. They already belong to the data stream
  // after the handshake and must reach the caller before anything read later.
  std::vector<std::uint8_t> leftover() const {
    return std::vector<std::uint8_t>(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
                                     rbuf_.begin() + static_cast<std::ptrdiff_t>(rend_));
  }

 private:
  // Wipes bytes that may hold a password before the buffer is reused.
  static void wipe(std::vector<std::uint8_t>& v) {
    // A volatile pointer keeps the compiler from dropping these stores as dead writes to a buffer
    // that is about to be cleared or discarded.
    volatile std::uint8_t* p = v.data();
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = 0;
  }

  // A reference only: the caller owns the socket and must keep it alive for the whole handshake.
  tcp::socket& s_;
  std::string tag_;
  bool trace_;
  std::vector<std::uint8_t> rbuf_;
  // rpos_ is the next unread byte and rend_ is the end of the valid bytes. The invariant is rpos_
  // <= rend_ <= rbuf_.size().
  std::size_t rpos_ = 0, rend_ = 0;
  std::vector<std::uint8_t> wbuf_;
};

// Code 0, success, is handled by the caller and never reaches here. Any code above 8 is reported
// by its number, for example "unknown reply code 9".
std::string socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown reply code {}", code);
  }
}

// Protocol failures from the proxy are ErrorKind::Other. Bad input is InvalidInput and deadlines
// are TimedOut.
Error socks5_error(std::string text) { return Error(ErrorKind::Other, std::move(text)); }

// Splits "host:port" (host possibly in brackets) into the host to dial and
// the port.
std::pair<std::string, std::uint16_t> split_proxy_addr(const std::string& addr) {
  // The last colon is used so a bracketed IPv6 address splits at the port: "[::1]:1080" gives port
  // 1080 and host "::1". At most five digits keep the sum at or below 99999 before the range
  // check.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size() || addr.size() - colon - 1 > 5) {
    throw Error(ErrorKind::InvalidInput, "invalid socket address");
  }
  unsigned port = 0;
  for (char c : std::string_view(addr).substr(colon + 1)) {
    if (c < '0' || c > '9') throw Error(ErrorKind::InvalidInput, "invalid socket address");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) throw Error(ErrorKind::InvalidInput, "invalid socket address");
  std::string host = addr.substr(0, colon);
  // Brackets are removed only when both are present, so "[::1" stays as written.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<std::uint16_t>(port)};
}

}  // namespace

namespace {

asio::awaitable<Socks5Reply> socks5_client_handshake_impl(tcp::socket& socket, Socks5Command command,
                                                          std::string target_host, std::uint16_t target_port,
                                                          std::optional<UpstreamCredentials> credentials,
                                                          std::string tag) {
  // Each length goes out in a single byte, so these are checked before anything is written. A
  // 256-byte name would otherwise wrap to 0.
  if (credentials) {
    if (credentials->username.size() > 255) {
      throw Error(ErrorKind::InvalidInput, "SOCKS5 user name is longer than 255 bytes");
    }
    if (credentials->password.size() > 255) {
      throw Error(ErrorKind::InvalidInput, "SOCKS5 password is longer than 255 bytes");
    }
  }
  boost::system::error_code parse_ec;
  auto address = asio::ip::make_address(target_host, parse_ec);
  // A scoped IPv6 address such as "fe80::1%eth0" parses, but its scope has no place in the 16-byte
  // form, so it is sent as a name instead.
  bool literal = !parse_ec && target_host.find('%') == std::string::npos;
  if (!literal && (target_host.empty() || target_host.size() > 255)) {
    throw Error(ErrorKind::InvalidInput, "SOCKS5 domain name must be 1 to 255 bytes");
  }

  HandshakeTraceStream io(socket, std::move(tag));

  // Greeting: no authentication, plus user name/password when we have them.
  const std::uint8_t greeting_plain[] = {5, 1, 0};
  // The layout is version 5, the method count, then the methods: 0 is no authentication and 2 is
  // user name and password.
  const std::uint8_t greeting_auth[] = {5, 2, 0, 2};
  if (credentials) io.put(greeting_auth, sizeof greeting_auth);
  else io.put(greeting_plain, sizeof greeting_plain);
  co_await io.flush();

  std::uint8_t choice[2];
  co_await io.read_exact(choice, 2);
  if (choice[0] != 5) throw socks5_error(fmt::format("SOCKS5 proxy answered with version {} (expected 5)", choice[0]));
  if (choice[1] == 0xFF) throw socks5_error("SOCKS5 proxy accepted none of the offered authentication methods");
  // Method 2 is accepted only when credentials were offered. If the proxy picks 2 without them,
  // the else branch throws because 2 != 0.
  if (choice[1] == 2 && credentials) {
    // The sub-negotiation is version 1, name length, name, password length, password.
    io.put(1);
    io.put(static_cast<std::uint8_t>(credentials->username.size()));
    io.put(reinterpret_cast<const std::uint8_t*>(credentials->username.data()), credentials->username.size());
    io.put(static_cast<std::uint8_t>(credentials->password.size()));
    io.put(reinterpret_cast<const std::uint8_t*>(credentials->password.data()), credentials->password.size());
    co_await io.flush(/*secret=*/true);
    std::uint8_t status[2];
    co_await io.read_exact(status, 2);
    // The first byte must echo sub-negotiation version 1, and the second must be 0 for success.
    if (status[0] != 1) throw socks5_error("SOCKS5 proxy sent an invalid authentication reply");
    if (status[1] != 0) throw socks5_error("SOCKS5 proxy rejected the user name or password");
  } else if (choice[1] != 0) {
    throw socks5_error(fmt::format("SOCKS5 proxy chose an authentication method that was not offered ({})", choice[1]));
  }

  // Request.
  io.put(5);
  io.put(static_cast<std::uint8_t>(command));
  io.put(0);
  // The address type is 1 for 4 IPv4 bytes, 4 for 16 IPv6 bytes, or 3 for a length byte followed
  // by the name.
  if (literal && address.is_v4()) {
    io.put(1);
    auto bytes = address.to_v4().to_bytes();
    io.put(bytes.data(), bytes.size());
  } else if (literal) {
    io.put(4);
    auto bytes = address.to_v6().to_bytes();
    io.put(bytes.data(), bytes.size());
  } else {
    io.put(3);
    io.put(static_cast<std::uint8_t>(target_host.size()));
    io.put(reinterpret_cast<const std::uint8_t*>(target_host.data()), target_host.size());
  }
  // The port is sent big-endian: 8080 = 0x1F90 goes out as 0x1F, 0x90.
  io.put(static_cast<std::uint8_t>(target_port >> 8));
  io.put(static_cast<std::uint8_t>(target_port & 0xff));
  co_await io.flush();

  // The reply head is version, reply code, reserved byte and address type. The reserved byte is
  // not checked.
  std::uint8_t head[4];
  co_await io.read_exact(head, 4);
  if (head[0] != 5) throw socks5_error(fmt::format("SOCKS5 proxy answered with version {} (expected 5)", head[0]));
  if (head[1] != 0) throw socks5_error(fmt::format("SOCKS5 proxy refused the request: {}", socks5_reply_text(head[1])));
  Socks5Reply reply;
  // The bound address is read exactly as its type says, so everything after the port counts as
  // leftover data.
  if (head[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    co_await io.read_exact(b.data(), b.size());
    reply.bound_host = asio::ip::address_v4(b).to_string();
  } else if (head[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    co_await io.read_exact(b.data(), b.size());
    reply.bound_host = asio::ip::address_v6(b).to_string();
  } else if (head[3] == 3) {
    // A zero length reads nothing and leaves bound_host empty.
    std::uint8_t len = 0;
    co_await io.read_exact(&len, 1);
    std::string name(len, '\0');
    co_await io.read_exact(reinterpret_cast<std::uint8_t*>(name.data()), len);
    reply.bound_host = std::move(name);
  } else {
    throw socks5_error(fmt::format("SOCKS5 proxy reply has an unknown address type {}", head[3]));
  }
  std::uint8_t port[2];
  co_await io.read_exact(port, 2);
  reply.bound_port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  // This must come last, after the whole reply has been consumed.
  reply.leftover = io.leftover();
  co_return reply;
}

// The SOCKS4 request and its 8-byte reply; throws Error for a failed write
// or read ("early eof" when the proxy closes first).
asio::awaitable<void> socks4_exchange(tcp::socket& socket, std::vector<std::uint8_t> request,
                                      std::array<std::uint8_t, 8>& reply) {
  // async_read completes only after all 8 bytes arrive or an error occurs, so a proxy that closes
  // early surfaces as an error here.
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_error_code(ec);
  co_await asio::async_read(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_error_code(ec);
}

asio::awaitable<UpstreamStreamPtr> socks_upstream_handshake_impl(std::optional<UpstreamCredentials> credentials,
                                                                 std::string proxy_addr, std::string target_host,
                                                                 std::uint16_t target_port, bool is_socks5) {
  // The address is parsed before dialing, so a malformed proxy address fails without opening a
  // connection.
  auto [host, port] = split_proxy_addr(proxy_addr);
  const auto timeouts = upstream_timeouts();

  if (!is_socks5) {
    // SOCKS4 cannot name an IPv6 target: refused before the proxy is
    // connected to, so that it sees nothing of a request it cannot carry.
    boost::system::error_code ec;
    auto address = asio::ip::make_address(target_host, ec);
    if (!ec && address.is_v6()) throw Error(ErrorKind::InvalidInput, "SOCKS4 does not support IPv6");
  }

  // An empty result means the connect deadline passed. Connect errors propagate as exceptions
  // instead.
  std::optional<tcp::socket> socket = co_await run_with_deadline(connect_tcp_host(host, port), timeouts->connect);
  if (!socket) throw Error(ErrorKind::TimedOut, fmt::format("SOCKS upstream connect to {} timed out", proxy_addr));

  if (!is_socks5) {
    // SOCKS4: IPv4 literals in the plain form, names in the 4a form (the
    // proxy resolves them).
    std::vector<std::uint8_t> request = build_socks4_request(target_host, target_port);
    // Only the status byte is checked, and 90 means granted. Because exactly 8 bytes are read, no
    // leftover exists on this path.
    std::array<std::uint8_t, 8> reply{};
    if (!co_await run_with_deadline(socks4_exchange(*socket, std::move(request), reply), timeouts->handshake)) {
      throw Error(ErrorKind::TimedOut, "SOCKS4 upstream handshake timed out");
    }
    if (reply[1] != 90) throw Error::other("SOCKS4 connection failed");
    co_return make_upstream_stream(std::move(*socket));
  }

  LOG_TRACE(lt::proxy_server, "[socks-handshake] dialing {} (target={}:{}, has_auth={})", proxy_addr, target_host,
            target_port, credentials.has_value());
  boost::system::error_code ec;
  // Any error is ignored: a socket without no_delay still completes the handshake.
  socket->set_option(tcp::no_delay(true), ec);

  // For example: "proxy.local:1080->example.com:443".
  std::string tag = fmt::format("{}->{}:{}", proxy_addr, target_host, target_port);
  std::optional<Socks5Reply> reply;
  try {
    reply = co_await run_with_deadline(socks5_client_handshake_impl(*socket, Socks5Command::Connect, target_host,
                                                                    target_port, std::move(credentials), tag),
                                       timeouts->handshake);
  } catch (const Error& e) {
    LOG_TRACE(lt::proxy_server, "[socks-handshake] handshake failed: {}", e.text());
    throw;
  }
  if (!reply) {
    LOG_TRACE(lt::proxy_server, "[socks-handshake] handshake timed out");
    throw Error(ErrorKind::TimedOut, "SOCKS5 upstream handshake timed out");
  }
  LOG_TRACE(lt::proxy_server, "[socks-handshake] handshake completed ok");
  // Bytes that arrived with the reply are wrapped in PrefixedStream, so the caller reads them
  // before anything new from the socket.
  if (!reply->leftover.empty()) {
    co_return make_upstream_stream(PrefixedStream(std::move(*socket), std::move(reply->leftover)));
  }
  co_return make_upstream_stream(std::move(*socket));
}

}  // namespace

// Not a coroutine itself: it returns the impl's awaitable, whose by-value parameters keep the
// host, credentials and tag alive. `socket` is held by reference and must outlive the await.
asio::awaitable<Socks5Reply> socks5_client_handshake(tcp::socket& socket, Socks5Command command,
                                                     std::string target_host, std::uint16_t target_port,
                                                     std::optional<UpstreamCredentials> credentials, std::string tag) {
  return socks5_client_handshake_impl(socket, command, std::move(target_host), target_port, std::move(credentials),
                                      std::move(tag));
}

// Forwards to the impl, which owns its moved arguments in its coroutine frame until the stream is
// returned.
asio::awaitable<UpstreamStreamPtr> socks_upstream_handshake(std::optional<UpstreamCredentials> credentials,
                                                            std::string proxy_addr, std::string target_host,
                                                            std::uint16_t target_port, bool is_socks5) {
  return socks_upstream_handshake_impl(std::move(credentials), std::move(proxy_addr), std::move(target_host),
                                       target_port, is_socks5);
}

}  // namespace pelko::upstream
