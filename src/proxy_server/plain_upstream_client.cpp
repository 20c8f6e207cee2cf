// The plain-request road through the cached upstream HTTP client (http,
// https and socks5 upstreams).

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "proxy_server/plain_request.hpp"
#include "proxy_server/upstream_client.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;
namespace lt = log::target;

namespace {

bool is_forwarded_method(std::string_view m) {
  static constexpr std::string_view methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  return std::find(std::begin(methods), std::end(methods), m) != std::end(methods);
}

// The host as it stands in a URL: an IPv6 address in brackets.
std::string url_host_text(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The request URL as the client is given it: the URL's scheme and written
// port, the host's one reading as its host (never the browser's text, which
// libcurl would read again: a target without a scheme would get one guessed),
// and the path and query as the browser wrote them. User information is
// left out, as on every road: libcurl would send it to the target as Basic
// credentials, which a browser never gives a proxy in a URL.
std::string client_url(const RequestTarget& target, const upstream::PlainTarget& where) {
  const url::Url& u = *target.url;
  std::string out = u.scheme + "://";
  out += url_host_text(where.host);
  if (u.port) out += ":" + std::to_string(*u.port);
  out += where.path_and_query;
  return out;
}

bool has_host_field(const std::vector<upstream::HeaderField>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "host"; });
}

}  // namespace

asio::awaitable<FullResponse> forward_http_via_upstream_client(PlainRequest request, RequestTarget target,
                                                               upstream::PlainTarget where, std::string upstream) {
  const std::string& host = where.url_host;
  auto client = upstream_http_client(upstream);
  if (!client.ok()) {
    co_return FullResponse::text(502, fmt::format("Proxy configuration error: {}", client.error().text()));
  }
  if (!is_forwarded_method(request.method)) co_return FullResponse::text(405, "Unsupported method");

  UpstreamHttpRequest out;
  out.method = request.method;
  out.url = client_url(target, where);
  out.host = url_host_text(where.host);
  out.path_and_query = where.path_and_query;
  if (!has_host_field(request.headers)) {
    // The Host field the URL's own host would have given (an HTTP/1.0
    // request may have none): the target sees what the browser meant.
    std::string field = target.host;
    const auto port = target.url->port;
    if (port && port != url::default_port(target.url->scheme)) field += ":" + std::to_string(*port);
    out.headers.emplace_back("host", std::move(field));
  }
  for (auto& [name, value] : request.headers) {
    // The client frames the body and manages its own connection to the
    // upstream; what was meant for this proxy stays here.
    if (is_hop_by_hop_field(name)) continue;
    if (!is_visible_ascii(value)) continue;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = std::move(request.body);
  out.body_stream = std::move(request.body_stream);

  auto transfer = client.value()->execute(std::move(out));
  UpstreamHttpOutcome answer = co_await std::move(transfer);
  switch (answer.stage) {
    case UpstreamHttpOutcome::Stage::Done: break;
    case UpstreamHttpOutcome::Stage::Send:
      LOG_ERROR(lt::proxy_server, "Request failed: {}", answer.error);
      co_return FullResponse::text(502, fmt::format("Request failed: {}", answer.error));
    case UpstreamHttpOutcome::Stage::Body:
      LOG_WARN(lt::proxy_server, "Failed to read response body from {}: {}", host, answer.error);
      co_return FullResponse::text(502, fmt::format("Response body failed: {}", answer.error));
    case UpstreamHttpOutcome::Stage::Aborted: co_return FullResponse::text(502, "Request cancelled");
  }
  const std::uint64_t sent = answer.body_sent;

  if (auto tracker = traffic::current_traffic_stats()) {
    traffic::record_domain_request(*tracker, host, sent, answer.body.size());
  }
  FullResponse response;
  response.status = answer.status;
  const bool keep_length = request.method == "HEAD" || answer.status == 304;
  for (auto& [name, value] : answer.headers) {
    // The body arrives decoded from its transfer coding and is framed anew;
    // a HEAD or 304 answer keeps the length it announced.
    if (is_hop_by_hop_field(name) && !(keep_length && name == "content-length")) continue;
    if (!is_visible_ascii(value)) continue;
    response.headers.emplace_back(std::move(name), std::move(value));
  }
  response.body = std::move(answer.body);
  co_return response;
}

}  // namespace pelko::proxy_server
