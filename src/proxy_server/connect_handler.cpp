// The local HTTP proxy's connection handler. The first bytes decide: a
// CONNECT request is answered here with raw HTTP/1.1 text and becomes a byte
// tunnel; anything else goes to the HTTP/1 service with those bytes put back
// in front of the stream.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "relay/blocklist.hpp"
#include "proxy_server/connection.hpp"
#include "proxy_server/http_service.hpp"
#include "relay/log_gate.hpp"
#include "relay/tunnel.hpp"
#include "traffic/traffic_tracker.hpp"
#include "upstream/upstream.hpp"

namespace pelko::proxy_server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const auto kTarget = log::target::proxy_server;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kSniffSize = 16;  // the first bytes, which decide the road
constexpr std::size_t kMethodSize = 7;  // "CONNECT"
constexpr int kMaxHeadReads = 100;

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kBlocked = "HTTP/1.1 403 Forbidden\r\nContent-Length: 24\r\n\r\nBlocked by DNS blocklist";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// ---------------------------------------------------------------------------
// The request head

// What the browser sent on a CONNECT connection so far: the head is
// bytes[0, head_end); whatever follows arrived behind it and belongs to the
// tunnel.
struct ConnectHead {
  std::vector<std::uint8_t> bytes;
  std::size_t head_end = 0;
};

// Position just past the first blank line ("\n\n" or "\n\r\n") that starts
// at or after `from`, or npos.
std::size_t find_head_end(const std::vector<std::uint8_t>& b, std::size_t from) {
  const std::uint8_t* data = b.data();
  const std::size_t size = b.size();
  while (from < size) {
    const void* hit = std::memchr(data + from, '\n', size - from);
    if (hit == nullptr) return std::string_view::npos;
    std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (i + 1 < size && data[i + 1] == '\n') return i + 2;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    from = i + 1;
  }
  return std::string_view::npos;
}

// Reads the rest of a CONNECT head behind the first bytes: until a blank
// line, the end of the stream or a read error (after at least one byte), or
// 100 reads. Nothing (the connection is dropped) when the stream fails or
// ends before this loop got any byte of an unfinished head; bytes of the
// first reads beyond the first 16 count as this loop's.
asio::awaitable<std::optional<ConnectHead>> read_connect_head(tcp::socket& socket, std::vector<std::uint8_t> first) {
  ConnectHead head;
  head.bytes = std::move(first);
  std::size_t end = find_head_end(head.bytes, 0);
  if (end != std::string_view::npos) {
    head.head_end = end;
    co_return head;
  }
  std::size_t loop_bytes = head.bytes.size() > kSniffSize ? head.bytes.size() - kSniffSize : 0;
  for (int reads = 0; reads < kMaxHeadReads; ++reads) {
    const std::size_t old = head.bytes.size();
    auto [ec, k] = co_await relay::read_request_bytes(socket, head.bytes);
    if (ec) k = 0;
    if (k == 0) {
      if (loop_bytes == 0) co_return std::nullopt;
      break;
    }
    loop_bytes += k;
    end = find_head_end(head.bytes, old >= 2 ? old - 2 : 0);
    if (end != std::string_view::npos) {
      head.head_end = end;
      co_return head;
    }
  }
  head.head_end = head.bytes.size();
  co_return head;
}

// An optional '+' and decimal digits with a value from 1 to 65535.
std::optional<std::uint16_t> parse_connect_port(std::string_view text) {
  auto port = text::parse_u16(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

struct ConnectTarget {
  std::string host;  // a name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
};

// "host:port" or "[ipv6]:port"; the IPv6 literal may carry a zone id
// ("[fe80::1%eth0]:443"), which the host's reading then drops, as a SOCKS5
// request's is.
std::optional<ConnectTarget> split_connect_target(std::string_view target) {
  std::string_view host;
  std::string_view port_text;
  if (!target.empty() && target.front() == '[') {
    const std::size_t close = target.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = target.substr(1, close - 1);
    std::string_view rest = target.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    port_text = rest.substr(1);
    in6_addr address{};
    const std::string literal(host.substr(0, host.find('%')));
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
  } else {
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = target.substr(0, colon);
    port_text = target.substr(colon + 1);
  }
  auto port = parse_connect_port(port_text);
  if (!port || !upstream::is_safe_target_host(host)) return std::nullopt;
  return ConnectTarget{std::string(host), *port};
}

// The target of the head's first line "CONNECT <target> ...", or nothing
// when the line is not such a request.
std::optional<ConnectTarget> parse_connect_head(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string decoded = text::utf8_lossy(line);
  auto pieces = text::split_unicode_white_space(decoded, 2);
  if (pieces.size() < 2 || pieces[0] != "CONNECT") return std::nullopt;
  return split_connect_target(pieces[1]);
}

// ---------------------------------------------------------------------------
// The CONNECT request

// Writes a whole raw answer; a failure is left to the caller's next step.
asio::awaitable<boost::system::error_code> write_answer(tcp::socket& socket, std::string_view answer) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer.data(), answer.size()), kAwait);
  (void)n;
  co_return ec;
}

asio::awaitable<void> handle_connect_request(tcp::socket client, ConnectHead head, relay::SharedSetup setup) {
  const std::string_view head_text(reinterpret_cast<const char*>(head.bytes.data()), head.head_end);
  std::optional<ConnectTarget> target = parse_connect_head(head_text);
  if (!target) {
    co_await write_answer(client, kBadRequest);
    throw Error(ErrorKind::InvalidInput, "Invalid CONNECT request");
  }
  // The list judges the host's one reading, and that reading is what the
  // road dials; the bypass rules still see the host as written.
  relay::JudgedHost judged = relay::judge_target_host(setup->blocklist, target->host);
  if (judged.verdict == relay::JudgedHost::Verdict::Invalid) {
    co_await write_answer(client, kBadRequest);
    throw Error(ErrorKind::InvalidInput, "invalid target host");
  }
  if (judged.verdict == relay::JudgedHost::Verdict::Blocked) {
    LOG_DEBUG(kTarget, "[blocklist] Blocked CONNECT tunnel to {}", target->host);
    co_await write_answer(client, kBlocked);
    co_return;
  }

  std::string domain = target->host;
  if (auto tracker = traffic::current_traffic_stats()) traffic::record_domain_request(*tracker, domain, 0, 0);
  if (log::enabled(log::Level::Debug, kTarget)) {
    LOG_DEBUG(kTarget, "CONNECT {}:{} (upstream={})", target->host, target->port,
              setup->upstream ? relay::redact_url_for_log(*setup->upstream) : std::string("DIRECT"));
  }

  upstream::UpstreamStreamPtr outbound =
      co_await upstream::connect_via_upstream(std::move(judged.target.text), target->port, setup->upstream,
                                              setup->bypass_rules, std::move(target->host));

  if (auto ec = co_await write_answer(client, kEstablished)) {
    outbound->close();
    throw error_from_code(ec);
  }
  LOG_TRACE(kTarget, "Sent 200 Connection Established response, starting tunnel");

  // Bytes the browser sent behind its head (early TLS data, pipelining) go
  // to the target before anything else.
  std::vector<std::uint8_t> early(head.bytes.begin() + static_cast<std::ptrdiff_t>(head.head_end), head.bytes.end());
  head.bytes = {};
  co_await relay::run_bidirectional_tunnel(upstream::PrefixedStream(std::move(client), std::move(early)), std::move(outbound),
                                    std::move(domain));
}

}  // namespace

asio::awaitable<void> handle_proxy_connection(tcp::socket socket, tcp::endpoint /*peer*/, relay::SharedSetup setup) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  // At least seven bytes (or the end of the stream) decide the road. What
  // has arrived is read at once: usually the whole head.
  std::vector<std::uint8_t> first;
  while (first.size() < kMethodSize) {
    auto [ec, k] = co_await relay::read_request_bytes(socket, first);
    if (ec) co_return;
    if (k == 0) break;
  }
  const std::size_t n = first.size();
  if (n == 0) co_return;

  const bool is_connect =
      n >= kMethodSize &&
      text::iequals_ascii(std::string_view(reinterpret_cast<const char*>(first.data()), kMethodSize), "CONNECT");
  if (!is_connect) {
    try {
      co_await serve_http1_with_proxy_service(
          upstream::PrefixedStream(std::move(socket), std::move(first)),
          std::move(setup));
    } catch (const std::exception& e) {
      // The HTTP/1 connection's outcome is its own.
      LOG_DEBUG(kTarget, "HTTP/1 connection ended with error: {}", e.what());
    }
    co_return;
  }

  std::optional<ConnectHead> head = co_await read_connect_head(socket, std::move(first));
  if (!head) co_return;
  std::optional<std::string> failure;
  try {
    co_await handle_connect_request(std::move(socket), std::move(*head), std::move(setup));
  } catch (const Error& e) {
    failure = e.text();
  } catch (const boost::system::system_error& e) {
    failure = error_from_code(e.code()).text();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) relay::warn_throttled(kTarget, *failure, "CONNECT tunnel ended with error: " + *failure);
}

}  // namespace pelko::proxy_server
