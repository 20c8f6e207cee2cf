// The local proxy's HTTP/1 server connection: reads each request on the
// browser's connection, answers CONNECT on a reused connection with 501 and
// every other request through handle_http_request, one at a time, in order.

#include "proxy_server/http_service.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy_server/plain_request.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The read buffer must hold a whole request head.
constexpr std::size_t kReadBufferLimit = kMaxHttpHeadBytes + 65536;
// After an answer that ends the connection, unread bytes of the browser are
// drained for a moment so that closing does not reset the answer away.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{1000};

// The Date field, formatted once per second per thread.
std::string_view http_date() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[40] = {};
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = now;
  }
  return text;
}

// No CR, LF, NUL or other control byte (TAB allowed) may reach the browser.
bool writable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

struct Exchange {
  bool head_request = false;
  bool close = false;          // end the connection after this answer
  bool http10_keep_alive = false;
};

asio::awaitable<bool> write_answer(upstream::PrefixedStream& client, FullResponse answer, Exchange ex) {
  // A final interim status cannot carry this answer (no upgrades here).
  if (answer.status < 200 || answer.status > 999) answer = FullResponse::text(502, "Invalid upstream response");
  http::response<http::string_body> res;
  res.result(answer.status);
  res.version(11);
  bool has_date = false;
  std::optional<std::string> announced_length;
  for (auto& [name, value] : answer.headers) {
    if (!upstream::is_http_token(name) || !writable_value(value)) continue;
    std::string lower = text::to_lower_ascii(name);
    if (lower == "content-length") {
      announced_length = value;
      continue;
    }
    if (lower == "transfer-encoding" || lower == "connection" || lower == "keep-alive") continue;
    if (lower == "date") has_date = true;
    res.insert(lower, value);
  }
  if (!has_date) res.insert("date", http_date());
  const bool bodiless = answer.status == 204 || answer.status == 304;
  if (ex.head_request || bodiless) {
    // A HEAD or 304 answer tells the length it would have had.
    if ((ex.head_request || answer.status == 304) && announced_length) res.insert("content-length", *announced_length);
  } else {
    res.insert("content-length", std::to_string(answer.body.size()));
    res.body() = std::move(answer.body);
  }
  if (ex.close) res.insert("connection", "close");
  else if (ex.http10_keep_alive) res.insert("connection", "keep-alive");
  auto [ec, n] = co_await http::async_write(client, res, use_tuple);
  co_return !ec;
}

// The request body on the browser's connection, read through the engine's
// parser while a road sends it on. It counts what it hands out against the
// body cap and remembers why it broke off, if it did.
class BrowserBody final : public upstream::RequestBodyStream {
 public:
  enum class Failure { None, Ended, Malformed, TooLarge };

  BrowserBody(upstream::PrefixedStream& client, beast::flat_buffer& buffer,
              http::request_parser<http::buffer_body>& parser)
      : client_(&client), buffer_(&buffer), parser_(&parser), finished_signal_(client.get_executor()) {
    if (auto length = parser.content_length()) declared_ = *length;
  }

  std::optional<std::uint64_t> declared_length() const noexcept override { return declared_; }

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf) override {
    if (failure_ != Failure::None || !parser_) throw upstream::RequestBodyError("the request body is not readable");
    while (!done_ && buf.size() > 0) {
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      auto [ec, n] = co_await http::async_read_some(*client_, *buffer_, *parser_, use_tuple);
      const std::size_t got = buf.size() - parser_->get().body().size;
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == asio::error::operation_aborted) {
        // The road gave up waiting; the body is left unread, not broken.
        throw upstream::RequestBodyError("the read of the request body was cancelled");
      }
      if (ec) fail(ec == http::error::end_of_stream || ec == http::error::partial_message ||
                           ec.category() != http::make_error_code(http::error::end_of_stream).category()
                       ? Failure::Ended
                       : Failure::Malformed);
      read_ += got;
      if (read_ > kMaxPlainBodyBytes) fail(Failure::TooLarge);
      if (parser_->is_done()) finish();
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  // Reads into `out` until the body ends or `out` holds `window` bytes.
  // False when the body broke off.
  asio::awaitable<bool> read_into(std::string& out, std::size_t window) {
    if (declared_) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared_, window)));
    try {
      while (!done_ && out.size() < window) {
        const std::size_t old = out.size();
        out.resize(std::min(window, old + upstream::kRequestBodyPiece));
        std::size_t n = co_await read_some(asio::buffer(out.data() + old, out.size() - old));
        out.resize(old + n);
      }
    } catch (const upstream::RequestBodyError&) {
      co_return false;
    }
    co_return true;
  }

  bool done() const noexcept { return done_; }
  Failure failure() const noexcept { return failure_; }
  // No reads once the request is answered (the parser and the buffer
  // belong to the next request).
  void detach() noexcept {
    parser_ = nullptr;
    finish();
  }

  // Completes once the body has ended or broken off.
  asio::awaitable<void> wait_finished() {
    while (!finished_) {
      finished_signal_.expires_at(asio::steady_timer::time_point::max());
      co_await finished_signal_.async_wait(use_tuple);
    }
  }

 private:
  [[noreturn]] void fail(Failure why) {
    failure_ = why;
    finish();
    throw upstream::RequestBodyError("the request body broke off");
  }
  void finish() noexcept {
    if (parser_ && parser_->is_done()) done_ = true;
    finished_ = true;
    finished_signal_.cancel();
  }

  upstream::PrefixedStream* client_;
  beast::flat_buffer* buffer_;
  http::request_parser<http::buffer_body>* parser_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t read_ = 0;
  bool done_ = false;
  bool finished_ = false;
  Failure failure_ = Failure::None;
  asio::steady_timer finished_signal_;
};

// The answer to a request whose body broke off, or nullopt when the browser
// simply went away.
std::optional<FullResponse> answer_for_broken_body(BrowserBody::Failure why) {
  switch (why) {
    case BrowserBody::Failure::Malformed: return FullResponse::text(400, "Failed to read request body");
    case BrowserBody::Failure::TooLarge: return FullResponse::text(502, "Request body too large");
    default: return std::nullopt;
  }
}

// Waits until the browser closes its side (or the connection fails) while an
// answer is being prepared, once the request body has been read. Bytes of a
// pipelined next request end the watch without being read.
asio::awaitable<void> watch_for_close(tcp::socket* socket, BrowserBody* body) {
  // While the road reads the body, the body's reads see the browser leave.
  if (body) co_await body->wait_finished();
  for (;;) {
    auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return;
    char probe;
    ssize_t n = ::recv(socket->native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;
    }
    // A pipelined request: nothing more to learn until the answer is out.
    asio::steady_timer forever(socket->get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
    co_return;
  }
}

asio::awaitable<void> discard_input(tcp::socket* socket) {
  std::vector<char> buf(16384);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), use_tuple);
    if (ec || n == 0) co_return;
    total += n;
  }
}

// Ends the connection: our side first, then a short drain of what the
// browser still sends, then the close.
asio::awaitable<void> close_connection(tcp::socket* socket) {
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  co_await run_with_deadline(discard_input(socket), kLingerTime);
  socket->close(ignored);
}

// Empty lines before a request line are ignored. Reads until the buffer
// starts with something else; false when the browser is gone.
asio::awaitable<bool> skip_empty_lines(upstream::PrefixedStream& client, beast::flat_buffer& buffer) {
  for (;;) {
    auto data = buffer.data();
    const char* p = static_cast<const char*>(data.data());
    std::size_t skip = 0;
    while (skip < data.size() && (p[skip] == '\r' || p[skip] == '\n')) ++skip;
    buffer.consume(skip);
    if (buffer.size() > 0) co_return true;
    auto [ec, n] = co_await client.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
}

PlainRequest plain_request_of(const http::request<http::buffer_body>& req) {
  PlainRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  out.headers.reserve(std::distance(req.begin(), req.end()));
  for (const auto& field : req) {
    std::string name = text::to_lower_ascii(field.name_string());
    // An expectation of this hop is answered here.
    if (name == "expect" && text::iequals_ascii(text::trim(field.value()), "100-continue")) continue;
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return out;
}

bool wants_continue(const http::request<http::buffer_body>& req) {
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() && text::iequals_ascii(text::trim(it->value()), "100-continue");
}

// The answer to a request the engine could not read, or nullopt when the
// browser simply went away.
std::optional<FullResponse> answer_for_read_error(const boost::system::error_code& ec, bool in_body) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return FullResponse::text(431, "Request header fields too large");
  // A declared length over the cap is refused as soon as the head is read.
  if (ec == http::error::body_limit) return FullResponse::text(400, "Failed to read request body");
  if (in_body) return FullResponse::text(400, "Failed to read request body");
  return FullResponse::text(400, "Bad request");
}

// The answer to a request whose Transfer-Encoding cannot be passed on, or
// nullopt. Where such a body ends is unknown or disputed, and whatever
// follows it could be read as a request of its own, so the connection ends
// after this answer:
// - Content-Length beside Transfer-Encoding: the two framings may disagree,
//   the way a request is smuggled behind another (400);
// - Transfer-Encoding from an HTTP/1.0 client, which has no transfer
//   codings (400);
// - a coding list that does not end in chunked (xchunked, gzip): no length
//   can be known at all (400);
// - codings besides a final chunked (gzip, chunked): the body is chunk-framed
//   but coded in a way this proxy neither removes nor passes on (501).
std::optional<FullResponse> refusal_for_transfer_coding(const http::request_parser<http::buffer_body>& parser) {
  const auto& req = parser.get();
  std::string codings;
  bool present = false;
  for (const auto& field : req) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (present) codings += ", ";
    codings += field.value();
    present = true;
  }
  if (!present) return std::nullopt;
  const upstream::TransferCodings parsed = upstream::parse_transfer_codings(codings);
  // The engine must read the body by chunks as well, or it would take the
  // body's bytes for the next request.
  if (req.count(http::field::content_length) > 0 || req.version() < 11 || parsed.malformed || !parsed.chunked_last ||
      !parser.chunked()) {
    return FullResponse::text(400, "Bad request");
  }
  if (parsed.others) return FullResponse::text(501, "Unsupported transfer coding");
  return std::nullopt;
}

// Sends a plain request on its road, its body read from the browser while
// the road goes; the answer, or nullopt when the browser is gone (the
// connection then ends without another word). Sets `ex->close` when the
// connection cannot carry another request after this one.
asio::awaitable<std::optional<FullResponse>> forward_request(upstream::PrefixedStream* client,
                                                             beast::flat_buffer* buffer,
                                                             http::request_parser<http::buffer_body>* parser,
                                                             const relay::ConnectionSetup* setup, PlainRequest plain,
                                                             Exchange* ex) {
  const auto& req = parser->get();
  std::shared_ptr<BrowserBody> body;
  if (!parser->is_done()) {
    if (wants_continue(req)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(kContinue), use_tuple);
      if (wec) co_return std::nullopt;
    }
    body = std::make_shared<BrowserBody>(*client, *buffer, *parser);
    // A small body is read whole before the road starts; a larger one
    // streams to the target while the road sends the request. An HTTP/1.0
    // request cannot carry a chunked body on: an unannounced length is read
    // whole, up to the cap.
    const std::size_t window =
        req.version() < 11 && !body->declared_length() ? kMaxPlainBodyBytes + 1 : kBodyInHandBytes;
    const bool whole = co_await body->read_into(plain.body, window);
    if (!whole) {
      // A body that cannot be read whole is never forwarded.
      ex->close = true;
      co_return answer_for_broken_body(body->failure());
    }
    if (!body->done()) plain.body_stream = body;
  }
  auto road = handle_http_request(std::move(plain), setup->upstream, setup->blocklist, setup->bypass_rules);
  auto watch = watch_for_close(&client->next_layer(), body.get());
  auto outcome = co_await (std::move(road) || std::move(watch));
  if (outcome.index() == 1) co_return std::nullopt;  // the browser went away
  FullResponse answer = std::move(std::get<0>(outcome));
  if (body) {
    const bool complete = body->done();
    const auto broken = body->failure();
    body->detach();
    if (broken != BrowserBody::Failure::None) {
      // The target was left with a cut request; the browser is told why,
      // unless it is gone.
      ex->close = true;
      co_return answer_for_broken_body(broken);
    }
    // The rest of a body the road did not send is never read.
    if (!complete) ex->close = true;
  }
  co_return answer;
}

// The answer to one request whose head the parser holds, or nullopt when
// the browser is gone; `ex->close` as for forward_request.
asio::awaitable<std::optional<FullResponse>> answer_request(upstream::PrefixedStream* client,
                                                            beast::flat_buffer* buffer,
                                                            http::request_parser<http::buffer_body>* parser,
                                                            const relay::ConnectionSetup* setup, Exchange* ex) {
  const auto& req = parser->get();
  if (auto refusal = refusal_for_transfer_coding(*parser)) {
    // Nothing of the request is read or sent on.
    ex->close = true;
    co_return std::move(refusal);
  }
  if (req.method() == http::verb::connect) {
    // Tunnels are only set up as the first request of a connection.
    ex->close = true;
    co_return FullResponse::text(501, "CONNECT is not supported on a reused connection");
  }
  PlainRequest plain = plain_request_of(req);
  // The host, the port and the blocklist are checked before the body is
  // read: a refused request's body, or that of a request that names no
  // host, is never read (when there is one, the connection ends after the
  // answer).
  const RequestTarget target = parse_request_target(plain.target);
  const relay::JudgedHost judged = judge_request_target(setup->blocklist, target);
  if (judged.verdict != relay::JudgedHost::Verdict::Admitted || !target.names_host()) {
    auto refusal = handle_http_request(std::move(plain), setup->upstream, setup->blocklist, setup->bypass_rules);
    FullResponse answer = co_await std::move(refusal);
    if (!parser->is_done()) ex->close = true;
    co_return answer;
  }
  if (!parser->is_done() && parser->content_length() && *parser->content_length() > kMaxPlainBodyBytes) {
    // Too large to forward, known before anything is sent.
    ex->close = true;
    co_return FullResponse::text(502, "Request body too large");
  }
  auto forward = forward_request(client, buffer, parser, setup, std::move(plain), ex);
  co_return co_await std::move(forward);
}

}  // namespace

asio::awaitable<void> serve_http1_with_proxy_service(upstream::PrefixedStream client, relay::SharedSetup setup) {
  tcp::socket* socket = &client.next_layer();
  bool close_gracefully = false;
  try {
    beast::flat_buffer buffer(kReadBufferLimit);
    for (;;) {
      const bool request_follows = co_await skip_empty_lines(client, buffer);
      if (!request_follows) break;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kMaxHttpHeadBytes));
      // The cap is counted while the body streams (a declared length above
      // it is refused before the body is read).
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(client, buffer, parser, use_tuple);
      if (ec) {
        if (auto answer = answer_for_read_error(ec, false)) {
          auto write = write_answer(client, std::move(*answer), Exchange{false, true, false});
          co_await std::move(write);
          close_gracefully = true;
        }
        break;
      }
      const auto& req = parser.get();
      Exchange ex;
      ex.head_request = req.method() == http::verb::head;
      ex.close = !req.keep_alive();
      ex.http10_keep_alive = req.version() == 10 && req.keep_alive();
      auto turn = answer_request(&client, &buffer, &parser, setup.get(), &ex);
      std::optional<FullResponse> answer = co_await std::move(turn);
      if (!answer) break;
      auto write = write_answer(client, std::move(*answer), ex);
      const bool written = co_await std::move(write);
      if (!written) break;
      if (ex.close) {
        close_gracefully = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    // A failure ends this connection only.
    LOG_DEBUG(log::target::proxy_server, "HTTP/1 connection failed: {}", failure_text(e));
  }
  if (close_gracefully) {
    try {
      co_await close_connection(socket);
    } catch (const std::exception& e) {
      LOG_DEBUG(log::target::proxy_server, "HTTP/1 connection close failed: {}", failure_text(e));
    }
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

}  // namespace pelko::proxy_server
