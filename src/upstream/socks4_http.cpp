// Plain HTTP requests through a SOCKS4 upstream (names in the SOCKS4a form, the proxy resolves
// the name), and the bounded reader of raw HTTP/1 responses.

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "traffic/traffic_tracker.hpp"
#include "upstream/raw_response.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream {

namespace lt = log::target;

// ---------------------------------------------------------------------------
// Raw response parsing

namespace {

// An unsigned decimal with an optional leading '+'.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<unsigned> parse_status_line(std::string_view line) {
  // Second white-space separated word, 100..999.
  std::size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    return line.substr(start, i - start);
  };
  if (next_word().empty()) return std::nullopt;
  std::string_view code = next_word();
  auto value = parse_unsigned<std::uint16_t>(code);
  if (!value || *value < 100 || *value > 999) return std::nullopt;
  return *value;
}

ParsedHead parse_response_head(std::string_view head) {
  ParsedHead out;
  std::string codings;
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      if (auto s = parse_status_line(text::utf8_lossy(line))) out.status = *s;
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = text::to_lower_ascii(text::trim(line.substr(0, colon)));
    std::string value(text::trim(line.substr(colon + 1)));
    if (name == "content-length") {
      // A length that is no number (or does not fit) frames nothing: the
      // answer cannot be told complete.
      auto v = parse_unsigned<std::uint64_t>(value);
      if (!v || (out.content_length && *out.content_length != *v)) out.bad_length = true;
      if (v) out.content_length = *v;
    } else if (name == "transfer-encoding") {
      if (out.transfer_coded) codings += ", ";
      codings += value;
      out.transfer_coded = true;
    } else if (name == "connection") {
      // Fields named in Connection are hop-by-hop too.
      for (auto& token : connection_tokens(value)) out.connection_tokens.push_back(std::move(token));
    }
    out.fields.emplace_back(std::move(name), std::move(value));
  }
  // Only a final chunked frames the body by chunks; any other coding leaves
  // the end of the stream as its end.
  if (out.transfer_coded) out.chunked = parse_transfer_codings(codings).chunked_last;
  return out;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string& in, std::string& body, std::size_t max_body) {
  std::size_t pos = 0;
  auto done = [&](Status s) {
    in.erase(0, pos);
    return s;
  };
  for (;;) {
    switch (state_) {
      case State::Size: {
        auto nl = in.find('\n', pos);
        if (nl == std::string::npos) {
          if (in.size() - pos > 4096) return done(Status::Malformed);
          return done(Status::NeedMore);
        }
        std::string_view line(in.data() + pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, line.find(';'));
        line = text::trim(line);
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return done(Status::Malformed);
        pos = nl + 1;
        if (size == 0) {
          state_ = State::Trailers;
        } else {
          if (size > max_body || body.size() + size > max_body) return done(Status::TooLarge);
          remaining_ = size;
          state_ = State::Data;
        }
        break;
      }
      case State::Data: {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - pos));
        body.append(in, pos, take);
        pos += take;
        remaining_ -= take;
        if (remaining_ > 0) return done(Status::NeedMore);
        state_ = State::DataEnd;
        break;
      }
      case State::DataEnd: {
        if (in.size() - pos < 1) return done(Status::NeedMore);
        if (in[pos] == '\n') {
          pos += 1;
        } else if (in[pos] == '\r') {
          if (in.size() - pos < 2) return done(Status::NeedMore);
          if (in[pos + 1] != '\n') return done(Status::Malformed);
          pos += 2;
        } else {
          return done(Status::Malformed);
        }
        state_ = State::Size;
        break;
      }
      case State::Trailers: {
        auto nl = in.find('\n', pos);
        if (nl == std::string::npos) {
          if (in.size() - pos > 65536) return done(Status::Malformed);
          return done(Status::NeedMore);
        }
        std::string_view line(in.data() + pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line == "\r") {
          state_ = State::Done;
          return done(Status::Complete);
        }
        break;
      }
      case State::Done: return done(Status::Complete);
    }
  }
}

asio::awaitable<bool> call_abandoned() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

namespace {

constexpr std::size_t kHeadReadChunk = 4096;
constexpr std::size_t kBodyReadChunk = 64 * 1024;

struct Reader {
  UpstreamStream& stream;
  std::string buf;
  bool eof = false;

  // One read appended to buf; false at the end of the stream. Read errors are
  // logged in the header phase only and end the reading like the end.
  asio::awaitable<bool> more(std::size_t chunk, bool log_errors) {
    if (eof) co_return false;
    std::size_t old = buf.size();
    buf.resize(old + chunk);
    std::size_t n = 0;
    std::optional<std::string> failure;
    try {
      n = co_await stream.read_some(asio::buffer(buf.data() + old, chunk));
    } catch (const Error& e) {
      failure = e.text();
    }
    if (failure) {
      buf.resize(old);
      if (log_errors && !co_await call_abandoned()) {
        LOG_ERROR(lt::proxy_server, "Error reading HTTP response: {}", *failure);
      }
      eof = true;
      co_return false;
    }
    buf.resize(old + n);
    if (n == 0) eof = true;
    co_return n > 0;
  }
};

}  // namespace

asio::awaitable<RawHttpResponse> read_raw_http_response(UpstreamStream& stream, bool head_request) {
  RawHttpResponse out;
  Reader r{stream, {}, false};
  r.buf.reserve(8192);
  for (;;) {
    // Header phase.
    std::size_t head_end = std::string::npos;
    std::size_t scan = 0;
    for (;;) {
      auto pos = r.buf.find("\r\n\r\n", scan);
      if (pos != std::string::npos) {
        head_end = pos + 4;
        break;
      }
      if (r.buf.size() > kMaxResponseHeaderBytes) {
        LOG_WARN(lt::proxy_server, "HTTP response headers exceeded {} bytes without terminating; aborting read",
                 kMaxResponseHeaderBytes);
        out.too_large = true;
        co_return out;
      }
      scan = r.buf.size() >= 3 ? r.buf.size() - 3 : 0;
      if (!co_await r.more(kHeadReadChunk, true)) break;
      out.empty = false;
    }
    if (head_end == std::string::npos) {
      // The stream ended inside the head: only its first line can count.
      if (!r.buf.empty()) {
        out.empty = false;
        std::string_view first(r.buf);
        first = first.substr(0, first.find('\n'));
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
        if (auto s = parse_status_line(text::utf8_lossy(first))) {
          out.status = *s;
          out.has_status = true;
        }
        out.truncated = true;
      }
      co_return out;
    }
    out.empty = false;
    ParsedHead head = parse_response_head(std::string_view(r.buf).substr(0, head_end));
    r.buf.erase(0, head_end);
    if (head.status && *head.status >= 100 && *head.status < 200 && *head.status != 101) {
      continue;  // an interim answer: the real one follows
    }
    out.has_status = head.status.has_value();
    out.status = head.status.value_or(0);
    out.head_complete = true;
    bool no_body = head_request || out.status == 204 || out.status == 304 ||
                   (out.status >= 100 && out.status < 200);
    // A HEAD or 304 answer tells the length that the body would have.
    bool keep_length = (head_request || out.status == 304) && head.content_length && !head.bad_length;
    for (auto& [name, value] : head.fields) {
      if (name == "content-length" && keep_length) {
        out.headers.emplace_back(std::move(name), std::to_string(*head.content_length));
        keep_length = false;
        continue;
      }
      if (is_hop_by_hop_field(name)) continue;
      if (std::find(head.connection_tokens.begin(), head.connection_tokens.end(), name) !=
          head.connection_tokens.end()) {
        continue;
      }
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    if (no_body) co_return out;
    if (head.bad_length && !head.transfer_coded) {
      out.malformed = true;
      co_return out;
    }

    if (head.chunked) {
      ChunkedDecoder decoder;
      for (;;) {
        auto status = decoder.feed(r.buf, out.body, kMaxBufferedResponseBytes);
        if (status == ChunkedDecoder::Status::Complete) co_return out;
        if (status == ChunkedDecoder::Status::TooLarge) {
          LOG_WARN(lt::proxy_server, "HTTP response body exceeded {} bytes; refusing to forward a truncated response",
                   kMaxBufferedResponseBytes);
          out.too_large = true;
          co_return out;
        }
        if (status == ChunkedDecoder::Status::Malformed) {
          out.malformed = true;
          co_return out;
        }
        if (!co_await r.more(kBodyReadChunk, false)) {
          out.truncated = true;
          co_return out;
        }
      }
    }
    if (head.content_length && !head.transfer_coded) {
      std::uint64_t length = *head.content_length;
      if (length > kMaxBufferedResponseBytes) {
        LOG_WARN(lt::proxy_server, "HTTP response body exceeded {} bytes; refusing to forward a truncated response",
                 kMaxBufferedResponseBytes);
        out.too_large = true;
        co_return out;
      }
      while (r.buf.size() < length) {
        if (!co_await r.more(std::min<std::size_t>(kBodyReadChunk, length - r.buf.size()), false)) {
          out.truncated = true;
          break;
        }
      }
      if (r.buf.size() > length) r.buf.resize(length);
      out.body = std::move(r.buf);
      co_return out;
    }
    // Framed by the end of the stream.
    for (;;) {
      if (r.buf.size() > kMaxBufferedResponseBytes) {
        LOG_WARN(lt::proxy_server, "HTTP response exceeded {} bytes; refusing to forward a truncated response",
                 kMaxBufferedResponseBytes);
        out.too_large = true;
        co_return out;
      }
      if (!co_await r.more(kBodyReadChunk, false)) break;
    }
    out.body = std::move(r.buf);
    co_return out;
  }
}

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
  std::string request_domain;  // the target URL's host, "unknown" without one (statistics, logs)
  std::string proxy_addr;      // "host:port" of the proxy, for logs
  std::string dial_host;       // the proxy host to dial
  std::uint16_t proxy_port = 1080;
  std::string target_host = "localhost";
  std::uint16_t target_port = 80;
  std::string path_and_query = "/";
};

Socks4Route socks4_route(const PlainRequest& request, const std::string& upstream_url) {
  Socks4Route route;
  auto parsed_target = url::parse(request.target);
  route.request_domain = parsed_target && !parsed_target->host.empty() ? parsed_target->host : "unknown";

  auto parsed = parse_upstream_url(upstream_url);
  if (!parsed.ok()) {
    LOG_ERROR(lt::proxy_server, "Failed to parse SOCKS4 proxy URL: {}", parsed.error().text());
    throw TextAnswer{502, "Invalid proxy URL"};
  }
  const url::Url& up = parsed.value();
  route.proxy_port = up.port.value_or(1080);
  route.proxy_addr = fmt::format("{}:{}", up.host.empty() ? std::string("127.0.0.1") : up.host, route.proxy_port);
  route.dial_host = up.host.empty() ? std::string("127.0.0.1") : url::host_for_dial(up);

  if (parsed_target && !parsed_target->host.empty()) {
    route.target_host = url::host_for_dial(*parsed_target);
    route.target_port = parsed_target->port.value_or(80);
  }
  if (parsed_target) {
    route.path_and_query = parsed_target->path.empty() ? "/" : parsed_target->path;
    if (!parsed_target->query.empty()) route.path_and_query += "?" + parsed_target->query;
  } else if (!request.target.empty() && request.target.front() == '/') {
    route.path_and_query = request.target;  // origin form
  }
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
  const std::string head = build_socks4_http_head(request, route.target_host, route.target_port, route.path_and_query);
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

// The target's answer, read whole under the response deadline.
asio::awaitable<FullResponse> receive_answer(UpstreamStream& stream, const PlainRequest& request,
                                             const Socks4Route& route, const UpstreamTimeouts& timeouts) {
  const bool head_request = request.method == "HEAD";
  std::optional<RawHttpResponse> raw =
      co_await run_with_deadline(read_raw_http_response(stream, head_request), timeouts.response);
  if (!raw) {
    LOG_ERROR(lt::proxy_server, "HTTP response via SOCKS4 timed out");
    throw TextAnswer{504, "Upstream response timed out"};
  }
  if (raw->too_large) {
    LOG_ERROR(lt::proxy_server,
              "HTTP response via SOCKS4 for {} exceeded the buffer cap; refusing to forward a truncated body",
              route.request_domain);
    throw TextAnswer{502, "Upstream response too large to buffer"};
  }
  if (raw->malformed) {
    LOG_ERROR(lt::proxy_server, "HTTP response via SOCKS4 for {} has malformed framing", route.request_domain);
    throw TextAnswer{502, "Invalid upstream response"};
  }
  if (raw->truncated) {
    // Never hand out a cut answer as a whole one.
    LOG_ERROR(lt::proxy_server, "HTTP response via SOCKS4 for {} ended before its framing said; refusing to forward it",
              route.request_domain);
    throw TextAnswer{502, "Invalid upstream response"};
  }
  FullResponse answer;
  answer.status = raw->has_status ? raw->status : 500;
  if (raw->has_status) answer.headers = std::move(raw->headers);
  answer.body = std::move(raw->body);
  co_return answer;
}

asio::awaitable<FullResponse> forward_http_via_socks4_impl(PlainRequest request, std::string upstream_url) {
  std::optional<FullResponse> answer;
  try {
    const Socks4Route route = socks4_route(request, upstream_url);
    const auto timeouts = upstream_timeouts();
    tcp::socket socket = co_await open_socks4_connection(route, *timeouts);
    const std::uint64_t sent = co_await send_plain_request(socket, request, route);
    UpstreamStreamPtr stream = make_upstream_stream(std::move(socket));
    answer = co_await receive_answer(*stream, request, route, *timeouts);
    if (auto tracker = traffic::current_traffic_stats()) {
      traffic::record_domain_request(*tracker, route.request_domain, sent, answer->body.size());
    }
  } catch (const TextAnswer& own) {
    answer = FullResponse::text(own.status, own.text);
  }
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<FullResponse> forward_http_via_socks4(PlainRequest request, std::string upstream_url) {
  return forward_http_via_socks4_impl(std::move(request), std::move(upstream_url));
}

}  // namespace pelko::upstream
