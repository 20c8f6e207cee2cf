// The DIRECT plain-request road: an HTTP/1.1 exchange with the target on a
// connection of the direct exit. The request body streams through; the whole
// answer is collected in memory.

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "direct_exit/direct_exit.hpp"
#include "proxy_server/plain_request.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What the exchange gives: the answer, or no answer with whether the
// target's answer was over the body cap (every other cause is not shown).
struct DirectOutcome {
  std::optional<FullResponse> response;
  bool too_large = false;
};

bool is_body_limit(const std::exception& e) {
  const auto* failure = dynamic_cast<const boost::system::system_error*>(&e);
  return failure != nullptr && failure->code() == http::error::body_limit;
}

asio::awaitable<DirectOutcome> direct_exchange(PlainRequest request, std::string dial_host, std::uint16_t port,
                                               std::string path) {
  try {
    tcp::socket socket = co_await direct_exit::connect_direct_tcp(std::move(dial_host), port);

    // The head is written as text: the browser's fields as the service parsed
    // them, without what was meant for this proxy or for the browser's own
    // connection; the body is framed anew and the connection is ours.
    std::string head;
    head.reserve(256);
    head += request.method;
    head += ' ';
    head += path;
    head += request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
      if (is_hop_by_hop_field(name)) continue;
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "connection: close\r\n";
    head += upstream::request_body_framing(request);
    head += "\r\n";
    upstream::RequestWriter write = [&socket](std::span<const asio::const_buffer> bufs) -> asio::awaitable<void> {
      co_await asio::async_write(socket, bufs, asio::use_awaitable);
    };
    // The body streams in as it is sent; the target's pace reaches the browser.
    co_await upstream::send_request(head, request, write);

    const bool head_request = request.method == "HEAD";
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(kMaxHttpHeadBytes));
      parser->body_limit(kMaxPlainBodyBytes);
      if (head_request) parser->skip(true);
      co_await http::async_read(socket, buffer, *parser, asio::use_awaitable);
      unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;  // interim answer
      break;
    }
    http::response<http::string_body> res = parser->release();

    FullResponse out;
    out.status = res.result_int();
    out.version = res.version();
    const bool keep_length = head_request || out.status == 304;
    auto listed = upstream::connection_tokens(res[http::field::connection]);
    for (const auto& field : res) {
      std::string name = text::to_lower_ascii(field.name_string());
      if (is_hop_by_hop_field(name) && !(keep_length && name == "content-length")) continue;
      if (std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
      out.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    out.body = std::move(res.body());
    co_return DirectOutcome{std::move(out)};
  } catch (const std::exception& e) {
    if (is_body_limit(e)) co_return DirectOutcome{std::nullopt, true};
    LOG_DEBUG(log::target::proxy_server, "Direct HTTP exchange failed: {}", failure_text(e));
  }
  co_return DirectOutcome{};
}

}  // namespace

asio::awaitable<FullResponse> forward_http_direct(PlainRequest request, upstream::PlainTarget where) {
  static const std::string kFailed = "Direct connection failed";
  // Plain http only: https goes through CONNECT.
  if (where.scheme != "http") co_return FullResponse::text(502, kFailed);

  const auto limits = plain_road_limits();
  auto exchange = direct_exchange(std::move(request), where.host, where.port, where.path_and_query);
  std::optional<DirectOutcome> answer = co_await run_with_deadline(std::move(exchange), limits->direct_total);
  if (answer && answer->too_large) {
    LOG_WARN(log::target::proxy_server, "Direct answer from {} is larger than {} bytes, refused", where.url_host,
             kMaxPlainBodyBytes);
    co_return FullResponse::text(502, fmt::format("Direct answer larger than {} bytes", kMaxPlainBodyBytes));
  }
  if (!answer || !answer->response) co_return FullResponse::text(502, kFailed);
  FullResponse response = std::move(*answer->response);
  if (auto tracker = traffic::current_traffic_stats()) {
    traffic::record_domain_request(*tracker, where.url_host, 0, response.body.size());
  }
  co_return response;
}

}  // namespace pelko::proxy_server
