// Plain HTTP requests through a SOCKS4 upstream (names in the SOCKS4a form, the proxy resolves
// the name); the answer is read by the raw HTTP/1 reader (raw_response.cpp).

#include <algorithm>
#include <array>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/redirect_error.hpp>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "traffic/traffic_tracker.hpp"
#include "upstream/raw_response.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream {

namespace lt = log::target;

// ---------------------------------------------------------------------------
// The SOCKS4 road

namespace {

bool clean_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != 9 && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool is_stripped_request_field(std::string_view name) {
  return name == "proxy-authorization" || name == "proxy-connection" || name == "proxy-authenticate" ||
         name == "content-length" || name == "transfer-encoding";
}

}  // namespace

std::string build_socks4_http_head(const PlainRequest& request, const std::string& target_host,
                                   std::uint16_t target_port, const std::string& path_and_query) {
  std::string head = fmt::format("{} {} {}\r\n", request.method, path_and_query,
                                 request.version == 11 ? "HTTP/1.1" : "HTTP/1.0");
  bool has_host = false;
  for (const auto& [raw_name, value] : request.headers) {
    std::string name = text::to_lower_ascii(raw_name);
    if (name == "host") has_host = true;
    if (is_stripped_request_field(name)) continue;
    if (!clean_header_value(value)) continue;
    // Names with bytes that cannot be in a field name are dropped as well.
    if (name.empty() || name.find_first_of(" \t\r\n:\0", 0, 6) != std::string::npos) continue;
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (!has_host) {
    std::string host = target_host.find(':') != std::string::npos ? "[" + target_host + "]" : target_host;
    head += fmt::format("Host: {}:{}\r\n", host, target_port);
  }
  head += request_body_framing(request, true);
  head += "\r\n";
  return head;
}

std::vector<std::uint8_t> build_socks4_request(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> req = {4, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) {
    auto b = address.to_bytes();
    req.insert(req.end(), b.begin(), b.end());
    req.push_back(0);
    return req;
  }
  req.insert(req.end(), {0, 0, 0, 1, 0});
  req.insert(req.end(), host.begin(), host.end());
  req.push_back(0);
  return req;
}

namespace {

// A plain request that ends with a text answer of our own instead of the
// target's: thrown by the steps below after they logged the cause.
struct TextAnswer {
  unsigned status;
  std::string text;
};

// Where one plain request goes: the SOCKS4 proxy and the target behind it.
struct Socks4Route {
  std::string request_domain;  // the target URL's host (statistics, logs)
  std::string proxy_addr;      // "host:port" of the proxy, for logs
  std::string dial_host;       // the proxy host to dial
  std::uint16_t proxy_port = 1080;
  std::string target_host;     // the one reading that the lists judged: what the proxy is asked for
  std::uint16_t target_port = 80;
  std::string host_field;      // the URL's host without brackets, for a Host field of our own
  std::string path_and_query = "/";
};

Socks4Route socks4_route(const std::string& upstream_url, PlainTarget where) {
  Socks4Route route;
  route.request_domain = where.url_host;

  auto parsed = parse_upstream_url(upstream_url);
  if (!parsed.ok()) {
    LOG_ERROR(lt::proxy_server, "Failed to parse SOCKS4 proxy URL: {}", parsed.error().text());
    throw TextAnswer{502, "Invalid proxy URL"};
  }
  const url::Url& up = parsed.value();
  route.proxy_port = up.port.value_or(1080);
  route.proxy_addr = fmt::format("{}:{}", up.host.empty() ? std::string("127.0.0.1") : up.host, route.proxy_port);
  route.dial_host = up.host.empty() ? std::string("127.0.0.1") : url::host_for_dial(up);

  // The proxy is asked for the reading the lists judged, never a host of its
  // own choosing: the handler sends no target without a host this way.
  route.target_host = std::move(where.host);
  route.target_port = where.port;
  route.host_field = std::string(url::without_brackets(where.url_host));
  // The path and query as the browser wrote them, as on every road.
  route.path_and_query = std::move(where.path_and_query);
  if (!is_safe_target_host(route.target_host) || route.target_host.size() > 255) {
    throw TextAnswer{400, "Invalid target host"};
  }
  return route;
}

// Writes the whole buffers; the error text when that fails.
template <typename Buffers>
asio::awaitable<std::optional<std::string>> write_whole(tcp::socket& socket, const Buffers& data) {
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_write(socket, data, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return error_from_code(ec).text();
  if (n == 0 && asio::buffer_size(data) > 0) co_return std::string("failed to write whole buffer");
  co_return std::nullopt;
}

// Reads the 8-byte SOCKS4 reply; throws Error ("early eof" when the proxy
// closes first).
asio::awaitable<void> read_socks4_reply(tcp::socket& socket, std::array<std::uint8_t, 8>& reply) {
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_error_code(ec);
}

// The connection to the proxy with the SOCKS4 CONNECT granted.
asio::awaitable<tcp::socket> open_socks4_connection(const Socks4Route& route, const UpstreamTimeouts& timeouts) {
  std::optional<tcp::socket> socket;
  std::optional<std::string> failure;
  try {
    socket = co_await run_with_deadline(connect_tcp_host(route.dial_host, route.proxy_port), timeouts.connect);
  } catch (const Error& e) {
    failure = e.text();
  }
  if (failure) {
    if (!co_await call_abandoned()) {
      LOG_ERROR(lt::proxy_server, "Failed to connect to SOCKS4 proxy {}: {}", route.proxy_addr, *failure);
    }
    throw TextAnswer{502, fmt::format("Failed to connect to SOCKS4 proxy: {}", *failure)};
  }
  if (!socket) {
    LOG_ERROR(lt::proxy_server, "Connect to SOCKS4 proxy {} timed out", route.proxy_addr);
    throw TextAnswer{504, "Connect to SOCKS4 proxy timed out"};
  }

  const std::vector<std::uint8_t> request = build_socks4_request(route.target_host, route.target_port);
  if (auto failed = co_await write_whole(*socket, asio::buffer(request))) {
    if (!co_await call_abandoned()) LOG_ERROR(lt::proxy_server, "Failed to send SOCKS4 CONNECT request: {}", *failed);
    throw TextAnswer{502, fmt::format("Failed to send SOCKS4 request: {}", *failed)};
  }

  std::array<std::uint8_t, 8> reply{};
  bool replied = false;
  try {
    replied = co_await run_with_deadline(read_socks4_reply(*socket, reply), timeouts.handshake);
  } catch (const Error& e) {
    failure = fmt::format("Failed to read SOCKS4 response: {}", e.text());
  }
  if (failure) {
    if (!co_await call_abandoned()) LOG_ERROR(lt::proxy_server, "{}", *failure);
    throw TextAnswer{502, std::move(*failure)};
  }
  if (!replied) {
    LOG_ERROR(lt::proxy_server, "SOCKS4 handshake response timed out");
    throw TextAnswer{504, "SOCKS4 handshake response timed out"};
  }
  if (reply[1] != 90) {
    LOG_ERROR(lt::proxy_server, "SOCKS4 connection failed, response code: {}", reply[1]);
    throw TextAnswer{502, "SOCKS4 connection failed"};
  }
  co_return std::move(*socket);
}

// The request head, then its body as it streams in; the number of body bytes sent.
asio::awaitable<std::uint64_t> send_plain_request(tcp::socket& socket, PlainRequest& request, const Socks4Route& route) {
  const std::string head = build_socks4_http_head(request, route.host_field, route.target_port, route.path_and_query);
  bool head_sent = false;
  std::optional<std::string> failure;
  RequestWriter write = [&](std::span<const asio::const_buffer> bufs) -> asio::awaitable<void> {
    if (auto failed = co_await write_whole(socket, bufs)) {
      failure = std::move(failed);
      throw Error::other(*failure);
    }
    head_sent = true;
  };
  try {
    co_return co_await send_request(head, request, write);
  } catch (const RequestBodyError&) {
    // The browser's side broke off: the target must not see a whole request.
    throw TextAnswer{400, "Failed to read request body"};
  } catch (const Error&) {
    if (!failure) throw;
  }
  if (!co_await call_abandoned()) {
    LOG_ERROR(lt::proxy_server, "Failed to send HTTP {} through SOCKS4: {}", head_sent ? "body" : "request", *failure);
  }
  throw TextAnswer{502, fmt::format("Failed to send HTTP {}: {}", head_sent ? "body" : "request", *failure)};
}

// The target's answer, read whole.
asio::awaitable<FullResponse> receive_answer(UpstreamStream& stream, const PlainRequest& request,
                                             const Socks4Route& route) {
  const bool head_request = request.method == "HEAD";
  RawHttpResponse raw = co_await read_raw_http_response(stream, head_request);
  if (raw.too_large) {
    LOG_ERROR(lt::proxy_server,
              "HTTP response via SOCKS4 for {} exceeded the buffer cap; refusing to forward a truncated body",
              route.request_domain);
    throw TextAnswer{502, "Upstream response too large to buffer"};
  }
  if (raw.malformed) {
    LOG_ERROR(lt::proxy_server, "HTTP response via SOCKS4 for {} has malformed framing", route.request_domain);
    throw TextAnswer{502, "Invalid upstream response"};
  }
  if (raw.truncated) {
    // Never hand out a cut answer as a whole one.
    LOG_ERROR(lt::proxy_server, "HTTP response via SOCKS4 for {} ended before its framing said; refusing to forward it",
              route.request_domain);
    throw TextAnswer{502, "Invalid upstream response"};
  }
  FullResponse answer;
  answer.status = raw.has_status ? raw.status : 500;
  if (raw.has_status) answer.headers = std::move(raw.headers);
  answer.body = std::move(raw.body);
  co_return answer;
}

struct Exchanged {
  std::uint64_t sent = 0;  // body bytes sent
  FullResponse answer;
};

// The request, then the target's answer, on a connection the proxy opened.
asio::awaitable<Exchanged> exchange(tcp::socket socket, PlainRequest* request, const Socks4Route* route) {
  Exchanged done;
  done.sent = co_await send_plain_request(socket, *request, *route);
  UpstreamStreamPtr stream = make_upstream_stream(std::move(socket));
  done.answer = co_await receive_answer(*stream, *request, *route);
  co_return done;
}

asio::awaitable<FullResponse> forward_http_via_socks4_impl(PlainRequest request, std::string upstream_url,
                                                           PlainTarget where) {
  std::optional<FullResponse> answer;
  try {
    const Socks4Route route = socks4_route(upstream_url, std::move(where));
    const auto timeouts = upstream_timeouts();
    tcp::socket socket = co_await open_socks4_connection(route, *timeouts);
    // The request goes out and its answer comes back within one limit: a
    // target that stops reading a streamed body holds the connection no
    // longer than one that never answers.
    auto talk = exchange(std::move(socket), &request, &route);
    std::optional<Exchanged> done = co_await run_with_deadline(std::move(talk), timeouts->response);
    if (!done) {
      LOG_ERROR(lt::proxy_server, "HTTP response via SOCKS4 timed out");
      throw TextAnswer{504, "Upstream response timed out"};
    }
    answer = std::move(done->answer);
    if (auto tracker = traffic::current_traffic_stats()) {
      traffic::record_domain_request(*tracker, route.request_domain, done->sent, answer->body.size());
    }
  } catch (const TextAnswer& own) {
    answer = FullResponse::text(own.status, own.text);
  }
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<FullResponse> forward_http_via_socks4(PlainRequest request, std::string upstream_url,
                                                      PlainTarget where) {
  return forward_http_via_socks4_impl(std::move(request), std::move(upstream_url), std::move(where));
}

}  // namespace pelko::upstream
