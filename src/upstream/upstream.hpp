#pragma once
// Upstream connectors: the outbound leg of a proxied connection, opened DIRECT
// or through the worker's upstream proxy (HTTP CONNECT, SOCKS4/4a, SOCKS5,
// Shadowsocks), and the stream types that carry it.
//
// Coroutines throw pelko::Error on failure; its text is what callers log.
// Every socket is created on the calling coroutine's executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "common/error.hpp"
#include "common/url.hpp"
#include "upstream/bypass_rules.hpp"
#include "upstream/http_message.hpp"

namespace pelko::upstream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Streams

// The owned outbound leg of one connection: a plain TCP socket, a TCP socket
// with bytes already read from it (PrefixedStream), or a Shadowsocks client
// stream. One owner, used from the owning task only; destroying it closes the
// connection. Operations throw pelko::Error (OS errors as
// "<strerror> (os error N)").
class UpstreamStream {
 public:
  enum class Kind { PlainTcp, Prefixed, Shadowsocks };

  virtual ~UpstreamStream() = default;
  UpstreamStream() = default;
  UpstreamStream(const UpstreamStream&) = delete;
  UpstreamStream& operator=(const UpstreamStream&) = delete;

  virtual Kind kind() const noexcept = 0;
  virtual asio::any_io_executor get_executor() = 0;

  // Reads between 1 byte and buf.size() bytes; 0 means end of stream (or an
  // empty buffer).
  virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf) = 0;
  // Writes from one buffer; returns the number of bytes taken (> 0 for a
  // non-empty buffer).
  virtual asio::awaitable<std::size_t> write_some(asio::const_buffer buf) = 0;
  // Nothing is buffered on the way out: completes at once.
  virtual asio::awaitable<void> flush();
  // Half-close: ends the sending direction. A socket that is no longer
  // connected counts as success.
  virtual asio::awaitable<void> shutdown_send() = 0;
  // Plain TCP gathers every buffer in one system call; the other kinds write
  // the first non-empty buffer only.
  virtual asio::awaitable<std::size_t> write_vectored(std::span<const asio::const_buffer> bufs) = 0;
  virtual bool is_vectored() const noexcept = 0;

  // Writes the whole buffer (loops over write_some). A write that takes no
  // bytes fails with the write-zero kind.
  asio::awaitable<void> write_all(asio::const_buffer buf);

  // The underlying TCP socket when the leg carries the target's bytes
  // unchanged (plain TCP and PrefixedStream; nullptr for Shadowsocks). A relay
  // that uses the socket directly must first take the pending
  // prefix with release_prefix() and deliver it itself.
  virtual tcp::socket* plain_socket() noexcept { return nullptr; }
  // Number of already-read bytes a reader would still get before socket data.
  virtual std::size_t pending_prefix_size() const noexcept { return 0; }
  // Hands out the pending prefix and marks it consumed.
  virtual std::vector<std::uint8_t> release_prefix() { return {}; }

  // The TCP connection the leg runs on, for a look at its queues (the plain
  // socket, or the one under a Shadowsocks stream); nullptr when there is
  // none of its own.
  virtual tcp::socket* transport_socket() noexcept { return plain_socket(); }

  // Closes the connection now (pending operations end with an error).
  virtual void close() noexcept = 0;
  // Closes it with a reset, so that the peer reads a failure and never takes
  // the close for a clean end of the stream.
  void reset() noexcept;
};

using UpstreamStreamPtr = std::unique_ptr<UpstreamStream>;

// A TCP socket plus bytes already read from it that the next reader must see
// first. Reads hand out the prefix (never joined with socket data in one
// read), then read the socket; writes, shutdown and close go to the socket.
// It satisfies Asio's AsyncReadStream/AsyncWriteStream, so an HTTP/1 engine
// can run on it directly.
class PrefixedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  PrefixedStream(tcp::socket inner, std::vector<std::uint8_t> prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  PrefixedStream(tcp::socket inner, std::string_view prefix)
      : inner_(std::move(inner)), prefix_(prefix.begin(), prefix.end()) {}
  PrefixedStream(PrefixedStream&&) noexcept = default;
  PrefixedStream& operator=(PrefixedStream&&) noexcept = default;

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  tcp::socket& next_layer() noexcept { return inner_; }
  lowest_layer_type& lowest_layer() noexcept { return inner_.lowest_layer(); }

  std::size_t prefix_remaining() const noexcept { return prefix_.size() - pos_; }
  // Copies up to `size` prefix bytes into `dst`; returns the count (0 once
  // the prefix is used up).
  std::size_t take_prefix(void* dst, std::size_t size) noexcept;
  std::vector<std::uint8_t> release_prefix();

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          auto complete = [&](boost::system::error_code ec, std::size_t n) {
            auto ex = asio::get_associated_executor(handler, inner_.get_executor());
            asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
          };
          if (pos_ < prefix_.size()) {
            std::size_t n = asio::buffer_copy(bufs, asio::buffer(prefix_.data() + pos_, prefix_.size() - pos_));
            pos_ += n;
            complete({}, n);
          } else if (!checked_end_ && asio::buffer_size(bufs) > 0) {
            // Whoever read the prefix may already have met the end of the
            // stream (or its failure). The socket does not report that a
            // second time, so a plain read would wait for ever: look first.
            checked_end_ = true;
            if (auto ended = end_already_reached()) {
              complete(*ended, 0);
            } else {
              inner_.async_read_some(bufs, std::move(handler));
            }
          } else {
            inner_.async_read_some(bufs, std::move(handler));
          }
        },
        token, buffers);
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return inner_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  // The end of the stream or the connection's failure when either is already
  // there to be read, without taking any data.
  std::optional<boost::system::error_code> end_already_reached() noexcept;

  tcp::socket inner_;
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
  bool checked_end_ = false;
};

// Moves a connected socket or a PrefixedStream into an owned UpstreamStream.
UpstreamStreamPtr make_upstream_stream(tcp::socket socket);
UpstreamStreamPtr make_upstream_stream(PrefixedStream stream);

// ---------------------------------------------------------------------------
// Dialling

// User name and password of an upstream URL, percent-decoded; each empty when
// absent or not valid UTF-8.
struct UpstreamCredentials {
  std::string username;
  std::string password;
};
UpstreamCredentials url_credentials(const url::Url& url);

// Parses an upstream URL text. Errors carry the URL parser's texts:
// "relative URL without a base", "empty host", "invalid port number", ...
Result<url::Url> parse_upstream_url(std::string_view text);

// A target host that may be written into an upstream request or looked up:
// not empty, no control byte (0x00-0x1F, 0x7F), no space and no '/'. Every
// road refuses other hosts before anything is dialled or sent.
bool is_safe_target_host(std::string_view host) noexcept;

// Opens the outbound leg to target_host:target_port. DIRECT (no upstream, the
// exact text "DIRECT", or a bypass-rule match) goes through the direct exit;
// otherwise the URL scheme picks the connector: http/https (CONNECT, plain
// text), socks4 (SOCKS4a for names), socks5, ss/shadowsocks. A target host
// that is_safe_target_host refuses fails with "invalid target host".
// target_host is a name or an IP literal (IPv6 without brackets).
asio::awaitable<UpstreamStreamPtr> connect_via_upstream(std::string target_host, std::uint16_t target_port,
                                                        std::optional<std::string> upstream,
                                                        BypassRules bypass_rules);
// The same with the bypass rules searched in `written_host`, the host as the
// browser wrote it, while the road goes on with `target_host`.
asio::awaitable<UpstreamStreamPtr> connect_via_upstream(std::string target_host, std::uint16_t target_port,
                                                        std::optional<std::string> upstream,
                                                        BypassRules bypass_rules, std::string written_host);

// The SOCKS leg on its own: connects to proxy_addr ("host:port", 20 s) and
// runs the SOCKS4 request or the SOCKS5 handshake (20 s). Credentials are used
// by SOCKS5 only.
asio::awaitable<UpstreamStreamPtr> socks_upstream_handshake(std::optional<UpstreamCredentials> credentials,
                                                            std::string proxy_addr, std::string target_host,
                                                            std::uint16_t target_port, bool is_socks5);

// SOCKS5 client handshake (RFC 1928/1929) on a connected socket, without a
// deadline of its own; traced under "[socks-handshake:<tag>]" with the
// sub-negotiation shown by length only. The target goes in address form when
// it is an IP literal, else as a name. Returns the reply's bound address and
// any bytes the proxy sent behind its reply.
enum class Socks5Command : std::uint8_t { Connect = 1, UdpAssociate = 3 };
struct Socks5Reply {
  std::string bound_host;  // IP literal (IPv6 without brackets) or name
  std::uint16_t bound_port = 0;
  std::vector<std::uint8_t> leftover;
};
asio::awaitable<Socks5Reply> socks5_client_handshake(tcp::socket& socket, Socks5Command command,
                                                     std::string target_host, std::uint16_t target_port,
                                                     std::optional<UpstreamCredentials> credentials, std::string tag);

// Connects a TCP socket to host:port text (an IP literal directly, else the
// system resolver on the blocking pool, every address in turn; the last
// error wins; no address: "could not resolve to any address"). No deadline.
asio::awaitable<tcp::socket> connect_tcp_host(std::string host, std::uint16_t port);

// ---------------------------------------------------------------------------
// Shadowsocks

enum class ShadowsocksCipher { Plain, Aes128Gcm, Aes256Gcm, Chacha20IetfPoly1305 };

// Matches "none", "plain", "aes-128-gcm", "aes-256-gcm",
// "chacha20-ietf-poly1305", ignoring case.
std::optional<ShadowsocksCipher> parse_shadowsocks_cipher(std::string_view name);

// Server settings with the key derived from the password.
struct ShadowsocksConfig {
  std::string host;  // name or IP literal (IPv6 without brackets)
  std::uint16_t port = 8388;
  ShadowsocksCipher cipher = ShadowsocksCipher::Aes256Gcm;
  std::vector<std::uint8_t> key;  // empty for the plain cipher
};
// Refuses an empty password for the AEAD ciphers ("password is empty").
Result<ShadowsocksConfig> make_shadowsocks_config(std::string host, std::uint16_t port, ShadowsocksCipher cipher,
                                                  std::string_view password);

// Connects to the server (no deadline of its own; connect errors as they
// are) and returns the client stream for the target. The target's address
// travels with the first write, always in the name form.
asio::awaitable<UpstreamStreamPtr> connect_shadowsocks(ShadowsocksConfig config, std::string target_host,
                                                       std::uint16_t target_port);

// ---------------------------------------------------------------------------
// Plain HTTP through a SOCKS4 upstream

// Sends one plain request through the socks4 upstream to `where.host` (an
// IPv4 address in the address form, anything else as a SOCKS4a name) and
// buffers the whole answer (10 MiB cap, 60 s). Never fails: errors become
// text answers (500/502/504). Counts the request in the traffic statistics
// under `where.url_host`.
asio::awaitable<FullResponse> forward_http_via_socks4(PlainRequest request, std::string upstream_url,
                                                      PlainTarget where);

// An HTTP/1 response read raw from an upstream stream, framing removed
// (Content-Length, chunked or end of stream; no body for HEAD, 1xx, 204,
// 304), interim 1xx answers skipped.
struct RawHttpResponse {
  bool empty = true;             // nothing arrived at all
  bool too_large = false;        // a cap stopped the reading
  bool truncated = false;        // the stream ended before the framing said
  bool malformed = false;        // the framing (chunked or length) did not parse
  bool head_complete = false;    // the head arrived whole
  bool has_status = false;       // the first line carried a status 100..999
  unsigned status = 0;
  std::vector<HeaderField> headers;  // lower-case names, hop-by-hop and framing fields removed
                                     // (a HEAD or 304 answer keeps its content-length)
  std::string body;
};
asio::awaitable<RawHttpResponse> read_raw_http_response(UpstreamStream& stream, bool head_request);

// True when whoever awaits the current call gave up on it (the browser went
// away): an abandoned call logs nothing of its own failure.
asio::awaitable<bool> call_abandoned();

// ---------------------------------------------------------------------------
// Deadlines

struct UpstreamTimeouts {
  std::chrono::milliseconds connect{20000};    // TCP connect to an upstream proxy
  std::chrono::milliseconds handshake{20000};  // SOCKS replies, the whole CONNECT reply
  std::chrono::milliseconds response{60000};   // whole response through SOCKS4
};
// The process's deadlines: an immutable snapshot, read once per connection.
std::shared_ptr<const UpstreamTimeouts> upstream_timeouts();
// Replaces the snapshot (tests scale the deadlines down); connections that
// already hold the old one keep it.
void set_upstream_timeouts_for_tests(UpstreamTimeouts timeouts);

}  // namespace pelko::upstream
