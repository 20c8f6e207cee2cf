#pragma once
// Plain (non-CONNECT) requests of the local HTTP proxy: the handler that
// picks a road for each request and the roads that forward it (DIRECT,
// Shadowsocks, the upstream HTTP client; SOCKS4 lives with the upstream
// connectors). Every function here answers; none of them throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/url.hpp"
#include "relay/blocklist.hpp"
#include "upstream/bypass_rules.hpp"
#include "upstream/http_message.hpp"

namespace pelko::proxy_server {

using upstream::FullResponse;
using upstream::HeaderField;
using upstream::PlainRequest;

// Request bodies (streamed) and answer bodies (held in memory) are capped at
// this size.
inline constexpr std::size_t kMaxPlainBodyBytes = 10485760;
// A request body up to this size is read whole before its road starts (and
// goes out with a known length); a larger one streams to the target.
inline constexpr std::size_t kBodyInHandBytes = 65536;
// Largest request or response head accepted on the HTTP/1 connections.
inline constexpr std::size_t kMaxHttpHeadBytes = 417792;

// Deadlines of the plain roads.
struct PlainRoadLimits {
  // DIRECT: from the scheme check to the last byte of the answer.
  std::chrono::milliseconds direct_total{60000};
  // Shadowsocks: the TCP connect to the server, then writing the request and
  // reading the whole answer.
  std::chrono::milliseconds shadowsocks_connect{20000};
  std::chrono::milliseconds shadowsocks_exchange{60000};
};
// The process's deadlines: an immutable snapshot, read once per request.
std::shared_ptr<const PlainRoadLimits> plain_road_limits();
// Replaces the snapshot (tests scale the deadlines down).
void set_plain_road_limits_for_tests(PlainRoadLimits limits);

// The parts of a request target that the roads use.
struct RequestTarget {
  std::optional<url::Url> url;  // nullopt: not an absolute URL (origin form and the like)
  std::string host;             // url host ("unknown" when there is none); IPv6 in brackets
  // The host as the browser wrote it, as the bypass rules see a CONNECT's:
  // letter case, Unicode and trailing dots kept, an IPv6 literal without its
  // brackets; only the URL's percent escapes are decoded. "unknown" too.
  std::string written_host;
  std::string path_and_query;   // as written after the authority (parse_request_target)
  // Set when the target is an absolute URL refused for its port alone: one
  // above 65535, or not a number.
  bool unreadable_port = false;

  // True when the target is a URL with a host: only such a target goes out
  // on a road.
  bool names_host() const noexcept { return url && !url->host.empty(); }
  // True when the target names a port that no road dials: 0, or one that
  // the URL parser refused.
  bool names_invalid_port() const noexcept { return unreadable_port || (url && url->port == 0); }
};
// The target as the URL parser reads it: the host, and the path and query
// that follow the authority it found, as the browser wrote them (dot
// segments and escapes kept, the fragment dropped, an http URL's
// backslashes in the path as the slashes they read as, "/" when empty).
RequestTarget parse_request_target(std::string_view target);
// The lists' judgement of a request target: its host (RequestTarget::host,
// "unknown" without one) read once and judged. What the roads send is that
// reading; a target that names no host is judged but sent nowhere. A target
// on port 0, or on a port the URL parser refused, is Invalid, whatever its
// host.
relay::JudgedHost judge_request_target(const relay::DnsBlocklist& blocklist, const RequestTarget& target);

// Fields a proxy must not pass on: the proxy-* fields and the hop-by-hop and
// framing fields (the roads frame bodies themselves).
bool is_proxy_only_field(std::string_view lower_name) noexcept;
bool is_hop_by_hop_field(std::string_view lower_name) noexcept;
// True when every byte is TAB or visible ASCII (0x20..0x7E).
bool is_visible_ascii(std::string_view value) noexcept;
// The target text with any user information replaced by "<redacted>" (logs).
std::string target_for_log(std::string_view target);

// Answers one plain request: a port that is 0 or none (400 "Invalid target
// port"), a host that reads as none (400 "Invalid target host") or
// a host that the list refuses (403), then the road chosen by the bypass
// rules and the upstream text, which sends the host's one reading and the
// path and query as written; user information in the URL goes to no road. A
// target that names no host goes nowhere: 502 on every road. `upstream` is
// nullopt for DIRECT.
boost::asio::awaitable<FullResponse> handle_http_request(PlainRequest request, std::optional<std::string> upstream,
                                                         relay::DnsBlocklist blocklist, upstream::BypassRules bypass_rules);

// The roads. Each one dials, or names to its upstream, `where.host` only.

// DIRECT: an HTTP/1.1 exchange on a connection of the direct exit. Any
// failure, or the deadline, answers 502 "Direct connection failed".
boost::asio::awaitable<FullResponse> forward_http_direct(PlainRequest request, upstream::PlainTarget where);

// Shadowsocks: the request written on a Shadowsocks stream to the target,
// the answer read with its framing.
boost::asio::awaitable<FullResponse> forward_http_via_shadowsocks(PlainRequest request, url::Url upstream_url,
                                                                  upstream::PlainTarget where);

// http, https and socks5 upstreams (and every text no other road takes): the
// cached upstream HTTP client, given the URL with the reading as its host.
boost::asio::awaitable<FullResponse> forward_http_via_upstream_client(PlainRequest request, RequestTarget target,
                                                                      upstream::PlainTarget where,
                                                                      std::string upstream);

}  // namespace pelko::proxy_server
