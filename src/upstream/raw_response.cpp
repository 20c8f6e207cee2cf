// The bounded reader of raw HTTP/1 answers (the SOCKS4 and Shadowsocks plain
// roads): the head's parser, the chunked decoder and the body by its framing.

#include <algorithm>
#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "upstream/raw_response.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream {

namespace lt = log::target;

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

void log_body_too_large(std::string_view what) {
  LOG_WARN(lt::proxy_server, "HTTP {} exceeded {} bytes; refusing to forward a truncated response", what,
           kMaxBufferedResponseBytes);
}

// The readers below await Reader::more into a named value: GCC 12 builds
// `if (!co_await r->more(...))` in them wrongly (the test build stops with an
// illegal instruction when the read completes).

// Reads until `r->buf` holds a whole head; its size through the blank line.
// Nullopt when the stream ended inside the head or the head grew too large
// (`out` then says which).
asio::awaitable<std::optional<std::size_t>> read_head(Reader* r, RawHttpResponse* out) {
  std::size_t scan = 0;
  for (;;) {
    auto pos = r->buf.find("\r\n\r\n", scan);
    if (pos != std::string::npos) {
      out->empty = false;
      co_return pos + 4;
    }
    if (r->buf.size() > kMaxResponseHeaderBytes) {
      LOG_WARN(lt::proxy_server, "HTTP response headers exceeded {} bytes without terminating; aborting read",
               kMaxResponseHeaderBytes);
      out->too_large = true;
      co_return std::nullopt;
    }
    scan = r->buf.size() >= 3 ? r->buf.size() - 3 : 0;
    const bool read = co_await r->more(kHeadReadChunk, true);
    if (!read) break;
    out->empty = false;
  }
  // The stream ended inside the head: only its first line can count.
  if (!r->buf.empty()) {
    out->empty = false;
    std::string_view first(r->buf);
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (auto s = parse_status_line(text::utf8_lossy(first))) {
      out->status = *s;
      out->has_status = true;
    }
    out->truncated = true;
  }
  co_return std::nullopt;
}

// The answer's fields the browser gets: neither hop-by-hop nor framing ones
// nor those Connection names, except the length a HEAD or 304 answer tells.
void take_end_to_end_fields(ParsedHead& head, bool keep_length, RawHttpResponse& out) {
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
}

// A chunk-framed body, decoded.
asio::awaitable<void> read_chunked_body(Reader* r, RawHttpResponse* out) {
  ChunkedDecoder decoder;
  for (;;) {
    switch (decoder.feed(r->buf, out->body, kMaxBufferedResponseBytes)) {
      case ChunkedDecoder::Status::Complete: co_return;
      case ChunkedDecoder::Status::TooLarge:
        log_body_too_large("response body");
        out->too_large = true;
        co_return;
      case ChunkedDecoder::Status::Malformed: out->malformed = true; co_return;
      case ChunkedDecoder::Status::NeedMore: break;
    }
    const bool read = co_await r->more(kBodyReadChunk, false);
    if (!read) {
      out->truncated = true;
      co_return;
    }
  }
}

// A body of `length` bytes; fewer when the stream ends first.
asio::awaitable<void> read_sized_body(Reader* r, std::uint64_t length, RawHttpResponse* out) {
  if (length > kMaxBufferedResponseBytes) {
    log_body_too_large("response body");
    out->too_large = true;
    co_return;
  }
  while (r->buf.size() < length) {
    const std::size_t chunk = std::min<std::size_t>(kBodyReadChunk, length - r->buf.size());
    const bool read = co_await r->more(chunk, false);
    if (!read) {
      out->truncated = true;
      break;
    }
  }
  if (r->buf.size() > length) r->buf.resize(length);
  out->body = std::move(r->buf);
}

// A body framed by the end of the stream.
asio::awaitable<void> read_body_to_end(Reader* r, RawHttpResponse* out) {
  for (;;) {
    if (r->buf.size() > kMaxBufferedResponseBytes) {
      log_body_too_large("response");
      out->too_large = true;
      co_return;
    }
    const bool read = co_await r->more(kBodyReadChunk, false);
    if (!read) break;
  }
  out->body = std::move(r->buf);
}

}  // namespace

asio::awaitable<RawHttpResponse> read_raw_http_response(UpstreamStream& stream, bool head_request) {
  RawHttpResponse out;
  Reader r{stream, {}, false};
  r.buf.reserve(8192);
  ParsedHead head;
  for (;;) {
    std::optional<std::size_t> head_end = co_await read_head(&r, &out);
    if (!head_end) co_return out;
    head = parse_response_head(std::string_view(r.buf).substr(0, *head_end));
    r.buf.erase(0, *head_end);
    // After an interim answer the real one follows.
    const bool interim = head.status && *head.status >= 100 && *head.status < 200 && *head.status != 101;
    if (!interim) break;
  }
  out.has_status = head.status.has_value();
  out.status = head.status.value_or(0);
  out.head_complete = true;
  const bool no_body = head_request || out.status == 204 || out.status == 304 ||
                       (out.status >= 100 && out.status < 200);
  // A HEAD or 304 answer tells the length that the body would have.
  const bool keep_length = (head_request || out.status == 304) && head.content_length && !head.bad_length;
  take_end_to_end_fields(head, keep_length, out);
  if (no_body) co_return out;
  if (head.chunked) {
    co_await read_chunked_body(&r, &out);
  } else if (head.transfer_coded) {
    // Codings that do not end in chunked: framed by the end of the stream,
    // whatever length the answer claims.
    co_await read_body_to_end(&r, &out);
  } else if (head.bad_length) {
    out.malformed = true;
  } else if (head.content_length) {
    co_await read_sized_body(&r, *head.content_length, &out);
  } else {
    co_await read_body_to_end(&r, &out);
  }
  co_return out;
}

}  // namespace pelko::upstream
