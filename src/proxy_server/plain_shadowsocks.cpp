// The plain-request road through a Shadowsocks upstream: the request written
// on a Shadowsocks stream to the target, the answer read with its framing.

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/log.hpp"
#include "proxy_server/plain_request.hpp"
#include "traffic/traffic_tracker.hpp"
#include "upstream/upstream.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;
namespace lt = log::target;

namespace {

// Counts the bytes read through another stream and notes whether a blank
// line (the end of a head) ever went by.
class CountingStream final : public upstream::UpstreamStream {
 public:
  explicit CountingStream(upstream::UpstreamStream& inner) : inner_(inner) {}
  std::uint64_t bytes_read() const noexcept { return read_; }
  bool saw_blank_line() const noexcept { return blank_line_; }

  Kind kind() const noexcept override { return inner_.kind(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf) override {
    std::size_t n = co_await inner_.read_some(buf);
    read_ += n;
    const auto* p = static_cast<const unsigned char*>(buf.data());
    for (std::size_t i = 0; i < n && !blank_line_; ++i) {
      tail_ = (tail_ << 8) | p[i];
      if (tail_ == 0x0d0a0d0a) blank_line_ = true;
    }
    co_return n;
  }
  asio::awaitable<std::size_t> write_some(asio::const_buffer buf) override { return inner_.write_some(buf); }
  asio::awaitable<void> shutdown_send() override { return inner_.shutdown_send(); }
  asio::awaitable<std::size_t> write_vectored(std::span<const asio::const_buffer> bufs) override {
    return inner_.write_vectored(bufs);
  }
  bool is_vectored() const noexcept override { return inner_.is_vectored(); }
  void close() noexcept override { inner_.close(); }

 private:
  upstream::UpstreamStream& inner_;
  std::uint64_t read_ = 0;
  std::uint32_t tail_ = 0;
  bool blank_line_ = false;
};

std::string host_field(const std::string& host, std::uint16_t port) {
  if (port == 80) return host;
  return fmt::format("{}:{}", host, port);
}

// The request head: request line, Host and Connection of our own, then the
// browser's fields except those meant for this proxy and the framing ones
// (the body is framed anew: by its length, or chunked while it streams in).
std::string build_head(const PlainRequest& request, const upstream::PlainTarget& where) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", request.method,
                                 where.path_and_query, host_field(where.url_host, where.port));
  for (const auto& [name, value] : request.headers) {
    if (name == "host" || is_hop_by_hop_field(name)) continue;
    // A value with bytes outside visible ASCII goes out empty.
    head += fmt::format("{}: {}\r\n", name, is_visible_ascii(value) ? std::string_view(value) : std::string_view());
  }
  head += upstream::request_body_framing(request);
  head += "\r\n";
  return head;
}

struct ConnectResult {
  upstream::UpstreamStreamPtr stream;
  std::optional<std::string> error;
};

asio::awaitable<ConnectResult> connect_server(upstream::ShadowsocksConfig config, std::string host,
                                              std::uint16_t port) {
  ConnectResult out;
  try {
    out.stream = co_await upstream::connect_shadowsocks(config, std::move(host), port);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

struct ExchangeResult {
  std::optional<std::string> write_error;
  std::optional<std::string> read_error;
  bool body_broke = false;  // the browser's body could not be read to its end
  std::uint64_t sent = 0;   // bytes of the request written
  upstream::RawHttpResponse answer;
};

asio::awaitable<ExchangeResult> exchange(upstream::UpstreamStream* stream, std::string head, PlainRequest* request,
                                         bool head_request) {
  ExchangeResult out;
  // Each write is one sealed chunk of the stream: the pieces of a chunk
  // frame go out joined.
  std::string joined;
  upstream::RequestWriter write = [stream, &joined](std::span<const asio::const_buffer> bufs) -> asio::awaitable<void> {
    if (bufs.size() == 1) {
      co_await stream->write_all(bufs[0]);
      co_return;
    }
    joined.clear();
    for (const auto& b : bufs) joined.append(static_cast<const char*>(b.data()), b.size());
    co_await stream->write_all(asio::buffer(joined));
  };
  try {
    out.sent = head.size() + co_await upstream::send_request(head, *request, write);
  } catch (const upstream::RequestBodyError&) {
    out.body_broke = true;
    co_return out;
  } catch (const std::exception& e) {
    out.write_error = e.what();
    co_return out;
  }
  try {
    out.answer = co_await upstream::read_raw_http_response(*stream, head_request);
  } catch (const std::exception& e) {
    out.read_error = e.what();
  }
  co_return out;
}

}  // namespace

asio::awaitable<FullResponse> forward_http_via_shadowsocks(PlainRequest request, url::Url upstream_url,
                                                          upstream::PlainTarget where) {
  std::string server_host = upstream_url.host.empty() ? std::string("127.0.0.1") : url::host_for_dial(upstream_url);
  const std::uint16_t server_port = upstream_url.port.value_or(8388);
  upstream::UpstreamCredentials creds = upstream::url_credentials(upstream_url);

  auto cipher = upstream::parse_shadowsocks_cipher(creds.username);
  // The user part is not echoed: it may hold the password.
  if (!cipher) co_return FullResponse::text(502, "Bad SS cipher");
  auto config = upstream::make_shadowsocks_config(server_host, server_port, *cipher, creds.password);
  std::fill(creds.password.begin(), creds.password.end(), '\0');
  if (!config.ok()) co_return FullResponse::text(502, fmt::format("SS config error: {}", config.error().text()));

  // The target travels as a name in the Shadowsocks address (at most 255 bytes).
  if (where.host.size() > 255) co_return FullResponse::text(400, "Invalid target host");

  const auto limits = plain_road_limits();
  auto connect = connect_server(std::move(config.value()), where.host, where.port);
  std::optional<ConnectResult> connected = co_await run_with_deadline(std::move(connect), limits->shadowsocks_connect);
  if (!connected) co_return FullResponse::text(502, "SS connect: connection timed out");
  ConnectResult conn = std::move(*connected);
  if (conn.error || !conn.stream) {
    co_return FullResponse::text(502, fmt::format("SS connect: {}", conn.error.value_or("no stream")));
  }

  std::string head = build_head(request, where);
  CountingStream counted(*conn.stream);
  const bool head_request = request.method == "HEAD";
  auto talk = exchange(&counted, std::move(head), &request, head_request);
  std::optional<ExchangeResult> exchanged = co_await run_with_deadline(std::move(talk), limits->shadowsocks_exchange);
  if (!exchanged) co_return FullResponse::text(504, "Upstream response timed out");
  ExchangeResult result = std::move(*exchanged);
  // The stream is dropped with the request unfinished.
  if (result.body_broke) co_return FullResponse::text(400, "Failed to read request body");
  if (result.write_error) co_return FullResponse::text(502, fmt::format("SS write: {}", *result.write_error));
  const std::uint64_t sent = result.sent;

  if (result.read_error) {
    if (!co_await upstream::call_abandoned()) {
      LOG_WARN(lt::proxy_server, "SS read error (may be partial): {}", *result.read_error);
    }
    co_return FullResponse::text(502, "Invalid upstream response");
  }
  upstream::RawHttpResponse& raw = result.answer;
  if (raw.too_large) co_return FullResponse::text(502, "Upstream response too large to buffer");
  if (raw.malformed) co_return FullResponse::text(502, "Invalid upstream response");
  // An answer that ends inside its head keeps the status of its first line
  // and has no body; one that ends inside its body is refused.
  if (raw.truncated && counted.saw_blank_line()) {
    // The body ended before its framing said: never hand out a cut body.
    if (!co_await upstream::call_abandoned()) {
      LOG_WARN(lt::proxy_server, "SS read error (may be partial): {}", "the stream ended inside the answer body");
    }
    co_return FullResponse::text(502, "Invalid upstream response");
  }

  if (auto tracker = traffic::current_traffic_stats()) {
    traffic::record_domain_request(*tracker, where.url_host, sent, counted.bytes_read());
  }
  FullResponse response;
  response.status = raw.has_status ? raw.status : 502;
  response.headers = std::move(raw.headers);
  response.body = std::move(raw.body);
  co_return response;
}

}  // namespace pelko::proxy_server
