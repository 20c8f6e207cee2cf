// connect_via_upstream: the outbound leg by upstream URL scheme, the HTTP
// CONNECT leg, and TCP connects to upstream proxies by host text.

#include <netdb.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/redirect_error.hpp>

#include "common/base64.hpp"
#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/snapshot.hpp"
#include "common/sockets.hpp"
#include "common/text.hpp"
#include "direct_exit/direct_exit.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream {

namespace {

namespace lt = log::target;

// Each read in read_connect_reply first grows the buffer by this many bytes, reads into that tail,
// then trims the buffer back to what actually arrived.
constexpr std::size_t kConnectReadChunk = 4096;
// A reply whose blank line has not shown up once more than this many bytes are buffered is
// rejected. The check follows each read, so the buffer can pass the limit by up to one chunk
// before the error is thrown.
constexpr std::size_t kMaxConnectReplyHead = 65536;

// One read; 0 at the end of the stream. Throws Error for a failed read.
asio::awaitable<std::size_t> read_some_or_eof(tcp::socket& socket, asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  std::size_t n = co_await socket.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  // Mapping end of stream to 0 lets callers tell a clean close from a failed read; every other
  // error code is rethrown as Error by throw_error_code.
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw_error_code(ec);
  co_return n;
}

// Outcome of one lookup on the blocking pool.
struct LookupResult {
  std::vector<tcp::endpoint> endpoints;
  std::optional<Error> error;
};

// AF_UNSPEC returns both IPv4 and IPv6 addresses in the resolver's order. The port goes in as a
// decimal service string, so each address comes back with it already set; for example, 1080
// becomes "1080".
LookupResult blocking_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  LookupResult out;
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno. Every other code gets the resolver's own message
    // text.
    if (rc == EAI_SYSTEM) out.error = Error::os(errno);
    else out.error = Error::other(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
    return out;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Only IPv4 and IPv6 entries are kept, since only those fit a tcp::endpoint. If no entry
    // qualifies, the result has no endpoints and no error.
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      tcp::endpoint ep;
      // The raw sockaddr is copied into the endpoint's storage, and resize records its length so
      // the endpoint reads as IPv4 or IPv6.
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      out.endpoints.push_back(ep);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Runs the system lookup on the runtime's blocking pool. The wait can be
// cancelled (a deadline): the lookup then finishes on its own and its result
// is dropped.
asio::awaitable<LookupResult> lookup(std::string host, std::uint16_t port) {
  // The coroutine's own executor is captured so the result is posted back there rather than
  // resuming on a blocking-pool thread.
  auto ex = co_await asio::this_coro::executor;
  // A named initiation object (CONTRIBUTING.md, "Coroutines").
  auto init = [ex, host = std::move(host), port](auto handler) mutable {
        using Handler = decltype(handler);
        // Both the cancellation handler and the pool task call complete. The first to lock takes
        // the handler and clears it; the second finds it empty and returns. The awaiting coroutine
        // is therefore resumed exactly once, whichever finishes first.
        struct State {
          std::mutex mutex;
          std::optional<Handler> handler;
        };
        auto state = std::make_shared<State>();
        // The slot is read before the handler is moved into the state, because the slot is
        // associated with the handler.
        auto slot = asio::get_associated_cancellation_slot(handler);
        state->handler.emplace(std::move(handler));
        auto complete = [state, ex](LookupResult r) {
          std::optional<Handler> h;
          {
            std::lock_guard lock(state->mutex);
            if (state->handler) {
              h.emplace(std::move(*state->handler));
              state->handler.reset();
            }
          }
          if (!h) return;
          asio::post(ex, [h = std::move(*h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        };
        // A cancellation handler is installed only when the awaiting side can cancel, as
        // run_with_deadline does. On cancel, the coroutine resumes with ECANCELED while the pool
        // task keeps running and its later result is discarded.
        if (slot.is_connected()) {
          slot.assign([complete](asio::cancellation_type) mutable {
            LookupResult r;
            r.error = Error::os(ECANCELED);
            complete(std::move(r));
          });
        }
        // Each lambda holds its own copy of complete, so the shared state lives until both are
        // gone.
        asio::post(runtime().blocking_executor(),
                   [complete, host = std::move(host), port]() mutable { complete(blocking_lookup(host, port)); });
      };
  // The completion signature carries the LookupResult itself, so lookup failures reach the caller
  // inside r.error rather than as a thrown exception.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(LookupResult)>(std::move(init),
                                                                                           asio::use_awaitable);
}

// Readers take a shared pointer to the current timeouts, and set installs a new value.
Snapshot<UpstreamTimeouts> g_timeouts;

}  // namespace

std::shared_ptr<const UpstreamTimeouts> upstream_timeouts() { return g_timeouts.get(); }
void set_upstream_timeouts_for_tests(UpstreamTimeouts timeouts) { g_timeouts.set(std::move(timeouts)); }

namespace {

asio::awaitable<tcp::socket> connect_tcp_host_impl(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code parse_ec;
  // A literal IPv4 or IPv6 address skips the lookup entirely and yields a single endpoint.
  auto address = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    endpoints.emplace_back(address, port);
  } else {
    LookupResult r = co_await lookup(host, port);
    if (r.error) throw *r.error;
    endpoints = std::move(r.endpoints);
  }
  std::optional<Error> last;
  for (const auto& ep : endpoints) {
    // A new socket is opened for each attempt, matching that endpoint's protocol.
    auto s = open_socket<tcp::socket>(ex, ep.protocol());
    boost::system::error_code ec;
    co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return s;
    last = error_from_code(ec);
    // operation_aborted means the wait was cancelled, for example by a deadline, so the remaining
    // endpoints are not tried.
    if (ec == asio::error::operation_aborted) break;
  }
  // The last connect error is rethrown. The generic message is used only when the lookup produced
  // no endpoints at all.
  if (last) throw *last;
  throw Error(ErrorKind::InvalidInput, "could not resolve to any address");
}

}  // namespace

asio::awaitable<tcp::socket> connect_tcp_host(std::string host, std::uint16_t port) {
  return connect_tcp_host_impl(std::move(host), port);
}

Result<url::Url> parse_upstream_url(std::string_view text) {
  if (auto parsed = url::parse(text)) return *parsed;
  // Name the reason the way a browser's URL parser does.
  auto colon = text.find(':');
  // A scheme is an ASCII letter followed by letters, digits, '+', '-' or '.' before the first
  // colon. Input with no colon, such as "proxy", is reported as "relative URL without a base".
  bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                   ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = text[i];
    scheme_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
  }
  if (!scheme_ok) return Error(ErrorKind::InvalidInput, "relative URL without a base");
  std::string scheme = text::to_lower_ascii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  std::string_view authority;
  if (rest.substr(0, 2) == "//") {
    authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Userinfo is cut at the last '@', so an '@' inside the password does not split the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  }
  if (url::is_special_scheme(scheme)) {
    std::string_view host = authority;
    // A bracketed IPv6 host keeps its brackets. With no ']', find returns npos and npos + 1 wraps
    // to 0, so the host is empty and "empty host" is returned.
    if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    if (host.empty()) return Error(ErrorKind::InvalidInput, "empty host");
  }
  // A port that is not a 16-bit number.
  std::string_view after_host = authority;
  if (!after_host.empty() && after_host.front() == '[') {
    auto close = after_host.find(']');
    // An unclosed bracket leaves nothing to check for a port.
    after_host = close == std::string_view::npos ? std::string_view{} : after_host.substr(close + 1);
  }
  if (auto pc = after_host.find(':'); pc != std::string_view::npos) {
    std::string_view port = after_host.substr(pc + 1);
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    // Five-digit ports are compared as strings against "65535", which is valid because both have
    // the same length. An empty port, as in "h:", passes this test.
    if (!digits || port.size() > 5 || (port.size() == 5 && port > "65535")) {
      return Error(ErrorKind::InvalidInput, "invalid port number");
    }
  }
  return Error(ErrorKind::InvalidInput, "invalid URL");
}

// Each part is percent-decoded. A part that does not decode to valid UTF-8 becomes empty, and an
// empty username means the HTTP and SOCKS paths send no credentials.
UpstreamCredentials url_credentials(const url::Url& u) {
  auto decode = [](const std::string& part) {
    std::string d = url::percent_decode(part);
    return text::is_valid_utf8(d) ? d : std::string();
  };
  return UpstreamCredentials{decode(u.username), decode(u.password)};
}

namespace {

// Any ':' is treated as an IPv6 literal: "::1" with port 443 gives "[::1]:443", and "example.com"
// gives "example.com:443".
std::string authority_form(std::string_view host, std::uint16_t port) {
  // IPv6 literals go in brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Reads the proxy's reply to CONNECT into `buf` until its blank line; the
// end of the head in `buf` (bytes behind it are the target's).
asio::awaitable<std::size_t> read_connect_reply(tcp::socket& socket, std::vector<std::uint8_t>& buf) {
  // The search resumes three bytes before the old end, so a "\r\n\r\n" split across two reads is
  // still found. For example, if one read ends in "\r\n\r" and the next begins with "\n", scan =
  // size - 3 covers the split.
  buf.reserve(1024);
  std::size_t scan = 0;
  for (;;) {
    std::size_t old = buf.size();
    buf.resize(old + kConnectReadChunk);
    std::size_t got = co_await read_some_or_eof(socket, asio::buffer(buf.data() + old, kConnectReadChunk));
    buf.resize(old + got);
    if (got == 0) throw Error(ErrorKind::UnexpectedEof, "upstream proxy closed the connection during CONNECT");
    std::string_view view(reinterpret_cast<const char*>(buf.data()), buf.size());
    auto pos = view.find("\r\n\r\n", scan);
    // The returned offset points just past the blank line; any bytes after it are the target's
    // first data.
    if (pos != std::string_view::npos) co_return pos + 4;
    scan = buf.size() >= 3 ? buf.size() - 3 : 0;
    if (buf.size() > kMaxConnectReplyHead) {
      throw Error(ErrorKind::InvalidData, "upstream proxy CONNECT response headers too large");
    }
  }
}

asio::awaitable<UpstreamStreamPtr> connect_http_upstream(const url::Url& u, const std::string& target_host,
                                                         std::uint16_t target_port) {
  const std::string& proxy_host = u.host;
  // The https scheme also arrives here. This function sets up no TLS and uses port 8080 when the
  // URL has none.
  std::uint16_t proxy_port = u.port.value_or(8080);
  // The shared pointer is held for the whole call, so a later set does not change the timeouts
  // this connect uses.
  const auto timeouts = upstream_timeouts();

  // The dial host is used for the connection, while u.host appears only in messages.
  std::string dial_host = url::host_for_dial(u);
  std::optional<tcp::socket> socket = co_await run_with_deadline(connect_tcp_host(dial_host, proxy_port), timeouts->connect);
  if (!socket) {
    throw Error(ErrorKind::TimedOut, fmt::format("upstream proxy connect to {}:{} timed out", proxy_host, proxy_port));
  }
  boost::system::error_code ignored;
  // Disabling Nagle is best-effort; a failure to set the option is ignored.
  socket->set_option(tcp::no_delay(true), ignored);

  std::string target = authority_form(target_host, target_port);
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  UpstreamCredentials creds = url_credentials(u);
  // Credentials are sent only when the username is non-empty; an empty password still yields
  // "user:".
  if (!creds.username.empty()) {
    std::string pair = creds.username + ":" + creds.password;
    request += "Proxy-Authorization: Basic " + base64::encode(pair) + "\r\n";
    // The plaintext pair, and after the write the whole request, are overwritten with zeros once
    // used.
    std::fill(pair.begin(), pair.end(), '\0');
  }
  request += "\r\n";
  {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_write(*socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    std::fill(request.begin(), request.end(), '\0');
    if (ec) throw_error_code(ec);
    if (n == 0) throw Error(ErrorKind::WriteZero, "failed to write whole buffer");
  }

  // One limit for the whole reply, however slowly it arrives.
  std::vector<std::uint8_t> buf;
  // The deadline covers every read of the reply together, not each read separately.
  std::optional<std::size_t> head_end =
      co_await run_with_deadline(read_connect_reply(*socket, buf), timeouts->handshake);
  if (!head_end) throw Error(ErrorKind::TimedOut, "upstream proxy CONNECT response timed out");

  std::string_view head(reinterpret_cast<const char*>(buf.data()), *head_end);
  std::string_view first = head.substr(0, head.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // A lossy conversion lets a status line that is not valid UTF-8 still appear in logs and errors.
  std::string status_line = text::utf8_lossy(first);
  // Only a prefix of "HTTP/1.1 200" or "HTTP/1.0 200" is accepted. For example, "HTTP/1.1 407
  // Proxy Authentication Required" is logged and thrown, and so is "HTTP/2 200".
  bool accepted = head.size() >= 12 && (head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200"));
  if (!accepted) {
    LOG_WARN(lt::proxy_server, "Upstream CONNECT to {}:{} via {}:{} rejected: {}", target_host, target_port, proxy_host,
             proxy_port, status_line);
    throw Error::other(fmt::format("Upstream proxy CONNECT failed: {}", status_line));
  }
  LOG_INFO(lt::proxy_server, "Upstream CONNECT to {}:{} via {}:{} accepted ({})", target_host, target_port, proxy_host,
           proxy_port, status_line);
  // Bytes read past the head are wrapped in a PrefixedStream, which holds them ahead of the socket
  // so the target's first data is kept.
  if (*head_end < buf.size()) {
    std::size_t extra = buf.size() - *head_end;
    LOG_DEBUG(lt::proxy_server, "Upstream CONNECT response coalesced {} byte(s) of payload; forwarding", extra);
    std::vector<std::uint8_t> payload(buf.begin() + static_cast<std::ptrdiff_t>(*head_end), buf.end());
    co_return make_upstream_stream(PrefixedStream(std::move(*socket), std::move(payload)));
  }
  co_return make_upstream_stream(std::move(*socket));
}

asio::awaitable<UpstreamStreamPtr> connect_shadowsocks_upstream(const url::Url& u, const std::string& target_host,
                                                                std::uint16_t target_port) {
  std::string host = u.host.empty() ? std::string("127.0.0.1") : url::host_for_dial(u);
  std::uint16_t port = u.port.value_or(8388);
  UpstreamCredentials creds = url_credentials(u);
  const std::string& method = creds.username;
  if (method.empty() || creds.password.empty()) {
    throw Error(ErrorKind::InvalidInput,
                "Shadowsocks requires method and password (URL: ss://method:password@host:port)");
  }
  auto cipher = parse_shadowsocks_cipher(method);
  if (!cipher) {
    throw Error(ErrorKind::InvalidInput,
                fmt::format("Unsupported Shadowsocks cipher: {}. Use e.g. aes-256-gcm, chacha20-ietf-poly1305, "
                            "aes-128-gcm",
                            method));
  }
  auto config = make_shadowsocks_config(host, port, *cipher, creds.password);
  // The decoded password is zeroed once the config has been built from it, whether or not the
  // config turned out valid.
  std::fill(creds.password.begin(), creds.password.end(), '\0');
  if (!config.ok()) {
    throw Error(ErrorKind::InvalidInput, fmt::format("Invalid Shadowsocks config: {}", config.error().text()));
  }
  std::optional<UpstreamStreamPtr> stream;
  // Connect errors are rethrown with a "Shadowsocks connection failed" prefix; a deadline expiry
  // instead leaves stream empty.
  try {
    stream = co_await run_with_deadline(connect_shadowsocks(std::move(config.value()), target_host, target_port),
                                        upstream_timeouts()->connect);
  } catch (const Error& e) {
    throw e.wrapped("Shadowsocks connection failed: ");
  }
  if (!stream) throw Error(ErrorKind::TimedOut, "Shadowsocks connection timed out");
  co_return std::move(*stream);
}

asio::awaitable<UpstreamStreamPtr> connect_via_upstream_impl(std::string target_host, std::uint16_t target_port,
                                                             std::optional<std::string> upstream,
                                                             BypassRules bypass_rules, std::string written_host) {
  // The target host is checked before any route is chosen, so direct and proxied connections both
  // reject it.
  if (!is_safe_target_host(target_host)) {
    throw Error(ErrorKind::InvalidInput, "invalid target host");
  }
  // The connection goes direct when there is no upstream, when the upstream is the literal
  // "DIRECT", or when a bypass rule matches the host as written rather than target_host.
  bool direct = !upstream || *upstream == "DIRECT" || bypass_rules_match(bypass_rules, written_host);
  if (direct) {
    tcp::socket s = co_await direct_exit::connect_direct_tcp(target_host, target_port);
    co_return make_upstream_stream(std::move(s));
  }
  auto parsed = parse_upstream_url(*upstream);
  if (!parsed.ok()) throw parsed.error();
  const url::Url& u = parsed.value();
  if (u.scheme == "http" || u.scheme == "https") {
    co_return co_await connect_http_upstream(u, target_host, target_port);
  }
  if (u.scheme == "socks4" || u.scheme == "socks5") {
    std::string host = u.host.empty() ? std::string("127.0.0.1") : u.host;
    std::string proxy_addr = fmt::format("{}:{}", host, u.port.value_or(1080));
    std::optional<UpstreamCredentials> creds;
    if (auto c = url_credentials(u); !c.username.empty()) creds = std::move(c);
    co_return co_await socks_upstream_handshake(std::move(creds), std::move(proxy_addr), target_host, target_port,
                                                u.scheme == "socks5");
  }
  if (u.scheme == "ss" || u.scheme == "shadowsocks") {
    co_return co_await connect_shadowsocks_upstream(u, target_host, target_port);
  }
  // Any other scheme, such as "ftp", ends here.
  throw Error(ErrorKind::InvalidInput, fmt::format("Unsupported upstream proxy scheme: {}", u.scheme));
}

}  // namespace

asio::awaitable<UpstreamStreamPtr> connect_via_upstream(std::string target_host, std::uint16_t target_port,
                                                        std::optional<std::string> upstream,
                                                        BypassRules bypass_rules) {
  // Without a separate written host, bypass rules are matched against the target host itself.
  std::string written_host = target_host;
  return connect_via_upstream_impl(std::move(target_host), target_port, std::move(upstream), std::move(bypass_rules),
                                   std::move(written_host));
}

// This overload lets bypass rules match the host as the client wrote it, while the connection
// itself goes to target_host.
asio::awaitable<UpstreamStreamPtr> connect_via_upstream(std::string target_host, std::uint16_t target_port,
                                                        std::optional<std::string> upstream,
                                                        BypassRules bypass_rules, std::string written_host) {
  return connect_via_upstream_impl(std::move(target_host), target_port, std::move(upstream), std::move(bypass_rules),
                                   std::move(written_host));
}

}  // namespace pelko::upstream
