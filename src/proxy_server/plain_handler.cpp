// handle_http_request: the blocklist and the choice of road for one plain
// request, plus the helpers the roads share.

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/snapshot.hpp"
#include "common/text.hpp"
#include "proxy_server/plain_request.hpp"
#include "upstream/upstream.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;
namespace lt = log::target;

namespace {
Snapshot<PlainRoadLimits> g_limits;
}  // namespace

std::shared_ptr<const PlainRoadLimits> plain_road_limits() { return g_limits.get(); }
void set_plain_road_limits_for_tests(PlainRoadLimits limits) { g_limits.set(std::move(limits)); }

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget out;
  auto parsed = url::parse_with_reason(target);
  if (parsed.ok()) {
    out.url = std::move(parsed).value();
  } else {
    out.unreadable_port = parsed.error().text() == url::kInvalidPortNumber;
  }
  if (out.url && !out.url->host.empty()) {
    out.host = out.url->host;
    std::string_view written = out.url->written_host;
    if (written.size() >= 2 && written.front() == '[' && written.back() == ']') {
      written = written.substr(1, written.size() - 2);
    }
    out.written_host = text::utf8_lossy(url::percent_decode(written));
  } else if (!out.url && target.find("://") != std::string_view::npos) {
    // An absolute target that is no URL (a host holding a line break, a port
    // above 65535) names nothing that may be dialled: the empty host is
    // refused, or the port when the URL was refused for it.
    out.host.clear();
  } else {
    out.host = out.written_host = "unknown";
  }

  if (out.url && out.url->has_authority) {
    // Path and query as the browser wrote them behind the authority that the
    // host was read from, dot segments and escapes untouched; a backslash in
    // an http URL's path, which the parser reads as a slash, goes out as one.
    std::string rest = out.url->written_path_and_query;
    if (url::is_special_scheme(out.url->scheme)) {
      const auto path_end = rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.find('?'), rest.size()));
      std::replace(rest.begin(), path_end, '\\', '/');
    }
    out.path_and_query = rest.empty() || rest.front() == '?' ? "/" + rest : std::move(rest);
  } else {
    // A target without an authority goes nowhere (handle_http_request).
    std::string_view rest = target.starts_with('/') ? target.substr(0, target.find('#')) : std::string_view();
    out.path_and_query = rest.empty() ? "/" : std::string(rest);
  }
  return out;
}

relay::JudgedHost judge_request_target(const relay::DnsBlocklist& blocklist, const RequestTarget& target) {
  // Port 0 is no destination (nothing listens there, and no road names it),
  // and a port above 65535 or that is no number is none.
  if (target.names_invalid_port()) return relay::JudgedHost{};
  return relay::judge_target_host(blocklist, target.host);
}

bool is_proxy_only_field(std::string_view name) noexcept {
  return name == "proxy-authorization" || name == "proxy-connection" || name == "proxy-authenticate";
}

bool is_hop_by_hop_field(std::string_view name) noexcept {
  // Expect is answered by this proxy itself, never passed on.
  return upstream::is_hop_by_hop_field(name) || name == "expect";
}

bool is_visible_ascii(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

std::string target_for_log(std::string_view target) {
  // The authority as the URL parser finds it: behind "scheme:" and any
  // slashes (for the special schemes also backslashes, and none needed:
  // "http:user:pass@host" has credentials too).
  auto parsed = url::parse(target);
  const bool special = parsed && url::is_special_scheme(parsed->scheme);
  auto scheme_end = target.find(special ? ":" : "://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  std::size_t auth_begin = target.find_first_not_of(special ? "/\\" : "/", scheme_end + 1);
  if (auth_begin == std::string_view::npos) return std::string(target);
  std::size_t auth_end = target.find_first_of(special ? "/\\?#" : "/?#", auth_begin);
  std::string_view authority = target.substr(auth_begin, auth_end == std::string_view::npos ? target.npos
                                                                                             : auth_end - auth_begin);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  return fmt::format("{}<redacted>@{}", target.substr(0, auth_begin), target.substr(auth_begin + at + 1));
}

namespace {

// What every road is told of the target: the reading of its URL host that the
// list judged, and the URL's own parts.
upstream::PlainTarget plain_target(const RequestTarget& target, relay::TargetHost reading) {
  upstream::PlainTarget where;
  where.scheme = target.url->scheme;
  where.host = std::move(reading.text);
  where.port = target.url->port.value_or(80);
  where.url_host = target.host;
  where.path_and_query = target.path_and_query;
  return where;
}

}  // namespace

asio::awaitable<FullResponse> handle_http_request(PlainRequest request, std::optional<std::string> upstream,
                                                  relay::DnsBlocklist blocklist, upstream::BypassRules bypass_rules) {
  RequestTarget target = parse_request_target(request.target);
  const std::string& host = target.host;

  // The list judges the host's one reading, and that reading is what the
  // roads dial or name to their upstream. A host that could break the
  // request line or an upstream's request, or that a peer could read
  // otherwise than the list, is never sent anywhere.
  relay::JudgedHost judged = judge_request_target(blocklist, target);
  if (judged.verdict == relay::JudgedHost::Verdict::Invalid) {
    co_return FullResponse::text(400, target.names_invalid_port() ? "Invalid target port" : "Invalid target host");
  }
  if (judged.verdict == relay::JudgedHost::Verdict::Blocked) {
    LOG_DEBUG(lt::proxy_server, "[blocklist] Blocked HTTP request to {}", host);
    co_return FullResponse::text(403, "Blocked by DNS blocklist");
  }

  LOG_TRACE(lt::proxy_server, "Handling HTTP request: {} {} (host: {})", request.method, target_for_log(request.target),
            target.names_host() ? fmt::format("Some(\"{}\")", host) : std::string("None"));

  // The rules see the host as the browser wrote it, as on a CONNECT.
  const bool direct = bypass_rules_match(bypass_rules, target.written_host) || !upstream || *upstream == "DIRECT";
  if (!target.names_host()) {
    // "/path" or "host:port" without a scheme: the lists judged no host of
    // it, so no road may send it anywhere (an upstream would read its own
    // host out of the text, or a default).
    LOG_DEBUG(lt::proxy_server, "HTTP request without a host in its target: {}", target_for_log(request.target));
    if (direct) co_return FullResponse::text(502, "Direct connection failed");
    co_return FullResponse::text(502, "Request failed: the request target names no host");
  }
  upstream::PlainTarget where = plain_target(target, std::move(judged.target));
  if (direct) co_return co_await forward_http_direct(std::move(request), std::move(where));
  auto parsed = upstream::parse_upstream_url(*upstream);
  if (parsed.ok()) {
    const std::string& scheme = parsed.value().scheme;
    if (scheme == "ss" || scheme == "shadowsocks") {
      co_return co_await forward_http_via_shadowsocks(std::move(request), std::move(parsed.value()), std::move(where));
    }
    if (scheme == "socks4") {
      co_return co_await upstream::forward_http_via_socks4(std::move(request), *upstream, std::move(where));
    }
  }
  // Every other text, one that is not a URL included: the client reports why
  // it cannot be used.
  co_return co_await forward_http_via_upstream_client(std::move(request), std::move(target), std::move(where),
                                                      std::move(*upstream));
}

}  // namespace pelko::proxy_server
