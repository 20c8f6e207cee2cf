// handle_http_request: the blocklist and the choice of road for one plain
// request, plus the helpers the roads share.

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy_server/plain_request.hpp"
#include "upstream/upstream.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;
namespace lt = log::target;

PlainRoadLimits& plain_road_limits() noexcept {
  static PlainRoadLimits limits;
  return limits;
}

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget out;
  out.url = url::parse(target);
  if (out.url && !out.url->host.empty()) out.host = out.url->host;
  else out.host = "unknown";

  // Path and query exactly as the browser wrote them.
  std::string_view rest = target;
  if (auto scheme_end = rest.find("://"); out.url && scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_of("/?#")));
  } else if (!rest.starts_with('/')) {
    rest = {};
  }
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) out.path_and_query = "/";
  else if (rest.front() == '?') out.path_and_query = "/" + std::string(rest);
  else out.path_and_query = std::string(rest);
  return out;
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
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  std::size_t auth_begin = scheme_end + 3;
  std::size_t auth_end = target.find_first_of("/?#", auth_begin);
  std::string_view authority = target.substr(auth_begin, auth_end == std::string_view::npos ? target.npos
                                                                                             : auth_end - auth_begin);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  return fmt::format("{}<redacted>@{}", target.substr(0, auth_begin), target.substr(auth_begin + at + 1));
}

bool is_safe_request_host(std::string_view host) noexcept {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f || c == '/';
  });
}

asio::awaitable<FullResponse> handle_http_request(PlainRequest request, std::optional<std::string> upstream,
                                                  DnsBlocklist blocklist, upstream::BypassRules bypass_rules) {
  RequestTarget target = parse_request_target(request.target);
  const std::string& host = target.host;

  if (dns_blocklist_is_blocked(blocklist, host)) {
    LOG_DEBUG(lt::proxy_server, "[blocklist] Blocked HTTP request to {}", host);
    co_return FullResponse::text(403, "Blocked by DNS blocklist");
  }
  // A host that could break the request line or an upstream's request is
  // never sent anywhere.
  if (!is_safe_request_host(host)) co_return FullResponse::text(400, "Invalid target host");

  LOG_TRACE(lt::proxy_server, "Handling HTTP request: {} {} (host: {})", request.method, target_for_log(request.target),
            target.url && !target.url->host.empty() ? fmt::format("Some(\"{}\")", host) : std::string("None"));

  if (!request.body_complete) co_return FullResponse::text(400, "Failed to read request body");

  // Each road is called first and awaited after, so that no argument
  // temporary lives across the suspension.
  if (bypass_rules_match(bypass_rules, host) || !upstream || *upstream == "DIRECT") {
    auto road = forward_http_direct(std::move(request), host);
    co_return co_await std::move(road);
  }
  auto parsed = upstream::parse_upstream_url(*upstream);
  if (parsed.ok()) {
    const std::string& scheme = parsed.value().scheme;
    if (scheme == "ss" || scheme == "shadowsocks") {
      auto road = forward_http_via_shadowsocks(std::move(request), std::move(parsed.value()));
      co_return co_await std::move(road);
    }
    if (scheme == "socks4") {
      auto road = upstream::forward_http_via_socks4(std::move(request), *upstream);
      co_return co_await std::move(road);
    }
  }
  // Every other text, one that is not a URL included: the client reports why
  // it cannot be used.
  auto road = forward_http_via_upstream_client(std::move(request), host, std::move(*upstream));
  co_return co_await std::move(road);
}

}  // namespace pelko::proxy_server
