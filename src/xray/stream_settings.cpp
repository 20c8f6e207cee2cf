/*
 * Turns a link's parameter map into Xray-core streamSettings, then wraps them with the caller's
 * protocol settings into the single "proxy" outbound. build_stream_settings picks the network from
 * "type" and adds tlsSettings or realitySettings by "security". It then checks path and host and
 * adds the one settings block of that network. The first refused value ends the work with its
 * error. validate_address and validate_reality_settings are also called on their own, and
 * build_outbound checks address, port and name last.
 */
#include "xray/stream_settings.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "common/base64.hpp"
#include "common/url.hpp"
#include "xray/text_checks.hpp"

namespace pelko::xray {
namespace {

constexpr const char* kSubscriptionField = "invalid subscription field";
// Limits in bytes, except the name limit, which counts Unicode scalar values.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxHostBytes = 1024;
constexpr std::size_t kMaxSpiderXBytes = 2048;
constexpr std::size_t kMaxNameScalars = 200;

// The pointer points into params and is good only while the map is unchanged; the transparent
// comparator lets a string_view look up without building a string.
const std::string* find(const LinkParams& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

// A name present with empty text yields the empty text, not the fallback: "path=" gives "" rather
// than "/".
std::string value_or(const LinkParams& params, std::string_view name, std::string_view fallback) {
  const std::string* v = find(params, name);
  return v ? *v : std::string(fallback);
}

// A missing "type" means TCP. Each accepted alias is folded into the one name the rest of
// build_stream_settings compares against, e.g. "splithttp" becomes "xhttp".
LinkResult<std::string> network_of(const LinkParams& params) {
  const std::string* type = find(params, "type");
  if (type == nullptr || *type == "tcp" || *type == "raw") return std::string("tcp");
  if (*type == "ws" || *type == "websocket") return std::string("ws");
  if (*type == "grpc") return std::string("grpc");
  if (*type == "xhttp" || *type == "splithttp") return std::string("xhttp");
  if (*type == "httpupgrade") return std::string("httpupgrade");
  return VlessConfigError::unsupported_value("type", "TCP, WebSocket, gRPC, XHTTP or HTTPUpgrade");
}

// The server name comes from "sni", else "serverName", else the link's address, and must pass
// validate_address. The fingerprint is checked before the insecure flags, so a bad "fp" is
// reported before "allowInsecure=1".
LinkResult<Json> tls_settings(const LinkParams& params, std::string_view address) {
  const std::string* sni = find(params, "sni");
  if (sni == nullptr) sni = find(params, "serverName");
  std::string server_name = sni ? *sni : std::string(address);
  if (auto ok = validate_address(server_name); !ok) return ok.error();
  // allowInsecure is always written false; a link asking otherwise is refused below rather than
  // honoured.
  Json tls = {{"serverName", server_name}, {"allowInsecure", false}};
  // An empty "fp" is skipped here, while reality_settings parses any present "fp" and so refuses
  // an empty one.
  if (const std::string* fp = find(params, "fp"); fp != nullptr && !fp->empty()) {
    auto parsed = parse_fingerprint(*fp);
    if (!parsed) return parsed.error();
    tls["fingerprint"] = fingerprint_text(parsed.value());
  }
  if (const std::string* alpn = find(params, "alpn"); alpn != nullptr && !alpn->empty()) {
    Json pieces = Json::array();
    std::string_view rest = *alpn;
    // Splits on every comma and keeps empty pieces: "h2,,http/1.1" gives ["h2", "", "http/1.1"]; a
    // text with no comma gives one piece.
    for (;;) {
      auto comma = rest.find(',');
      pieces.push_back(std::string(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    tls["alpn"] = std::move(pieces);
  }
  // "allowInsecure" is used over "insecure" when both exist; only "1" or "true" refuse, and any
  // other value is ignored.
  const std::string* insecure = find(params, "allowInsecure");
  if (insecure == nullptr) insecure = find(params, "insecure");
  if (insecure != nullptr && (*insecure == "1" || *insecure == "true")) {
    return VlessConfigError::unsupported_value("security", "verified TLS certificates");
  }
  return tls;
}

// Unlike TLS there is no fallback, so "sni" and "pbk" must both be present. "sid" defaults to
// empty, "spx" to "/" and the fingerprint to Chrome.
LinkResult<Json> reality_settings(const LinkParams& params) {
  const std::string* sni = find(params, "sni");
  if (sni == nullptr) return VlessConfigError::missing_field("sni");
  const std::string* pbk = find(params, "pbk");
  if (pbk == nullptr) return VlessConfigError::missing_field("pbk");
  RealityParams reality{*sni, *pbk, value_or(params, "sid", ""), TlsFingerprint::Chrome, value_or(params, "spx", "/")};
  if (const std::string* fp = find(params, "fp")) {
    auto parsed = parse_fingerprint(*fp);
    if (!parsed) return parsed.error();
    reality.fingerprint = parsed.value();
  }
  if (auto ok = validate_reality_settings(reality); !ok) return ok.error();
  return Json{{"serverName", reality.server_name},
              {"publicKey", reality.public_key},
              {"shortId", reality.short_id},
              {"fingerprint", fingerprint_text(reality.fingerprint)},
              {"spiderX", reality.spider_x}};
}

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The return after the switch covers values outside the enumerators, which have no case.
const char* fingerprint_text(TlsFingerprint fingerprint) noexcept {
  switch (fingerprint) {
    case TlsFingerprint::Chrome: return "chrome";
    case TlsFingerprint::Firefox: return "firefox";
    case TlsFingerprint::Safari: return "safari";
    case TlsFingerprint::Edge: return "edge";
    case TlsFingerprint::Ios: return "ios";
    case TlsFingerprint::Android: return "android";
  }
  return "chrome";
}

// "qq", "random" and "randomized" all become Chrome, so fingerprint_text never writes them back.
LinkResult<TlsFingerprint> parse_fingerprint(std::string_view text) {
  if (text == "chrome" || text == "qq" || text == "random" || text == "randomized") return TlsFingerprint::Chrome;
  if (text == "firefox") return TlsFingerprint::Firefox;
  if (text == "safari") return TlsFingerprint::Safari;
  if (text == "edge") return TlsFingerprint::Edge;
  if (text == "ios") return TlsFingerprint::Ios;
  if (text == "android") return TlsFingerprint::Android;
  return VlessConfigError::unsupported_value("fp", "chrome, firefox, safari, edge, ios, or android");
}

// Bracketed IPv6 such as "[::1]" is refused, while the bare "::1" passes the IPv6 parse. Text that
// is neither IPv4 nor IPv6 must parse as a host under special-scheme URL rules.
LinkResult<void> validate_address(std::string_view address) {
  auto refuse = [] { return VlessConfigError::invalid_field("address", "must be a valid hostname or IP address"); };
  if (address.empty() || detail::has_surrounding_white_space(address) || address.front() == '[' ||
      address.back() == ']') {
    return refuse();
  }
  if (boost::urls::parse_ipv4_address(address) || boost::urls::parse_ipv6_address(address)) return {};
  if (!url::parse_host(address, /*special=*/true).ok()) return refuse();
  return {};
}

LinkResult<void> validate_reality_settings(const RealityParams& reality) {
  const std::string& sni = reality.server_name;
  bool sni_ok = !sni.empty() && !detail::has_surrounding_white_space(sni);
  if (sni_ok) {
    auto host = url::parse_host(sni, /*special=*/true);
    // Only a domain name passes; an IP address as the REALITY server name is refused.
    sni_ok = host.ok() && host.value().type == url::HostType::Domain;
  }
  if (!sni_ok) return VlessConfigError::invalid_field("sni", "must be a valid DNS name");

  auto key = base64::decode(reality.public_key, base64::Alphabet::UrlSafe, /*pad=*/false);
  // Re-encoding and comparing demands the canonical text: exactly 43 base64url characters for 32
  // bytes, no padding, and no last character that would decode to the same bytes.
  if (!key || key->size() != 32 || base64::encode(*key, base64::Alphabet::UrlSafe, false) != reality.public_key) {
    return VlessConfigError::invalid_field("pbk", "must be an unpadded base64url-encoded 32-byte key");
  }

  const std::string& sid = reality.short_id;
  // Even length of at most 16 hex digits, so "" and "0a1b" pass, while "abc" (odd) and 18 digits
  // fail.
  bool sid_ok = sid.size() <= 16 && sid.size() % 2 == 0;
  for (char c : sid) sid_ok = sid_ok && is_hex(c);
  if (!sid_ok) {
    return VlessConfigError::invalid_field("sid", "must be empty or contain up to 16 even-length hexadecimal characters");
  }

  const std::string& spx = reality.spider_x;
  // reality_settings defaults this to "/", so only an explicit empty or non-slash "spx" fails
  // here.
  if (spx.empty() || spx.front() != '/') return VlessConfigError::invalid_field("spx", "must start with /");
  if (spx.size() > kMaxSpiderXBytes || detail::has_control_character(spx)) {
    return VlessConfigError::invalid_field("spx", "must be a valid relative path no longer than 2048 bytes");
  }
  return {};
}

LinkResult<Json> build_stream_settings(const LinkParams& params, std::string_view address,
                                       std::string_view default_security) {
  auto network = network_of(params);
  if (!network) return network.error();
  // An explicit "security" overrides default_security even with empty text, which is then refused
  // as unsupported.
  const std::string security = value_or(params, "security", default_security);

  // tcpKeepAliveIdle 30 and tcpKeepAliveInterval 15 are set whatever the network and security.
  Json stream = {{"network", network.value()},
                 {"security", security},
                 {"sockopt", {{"tcpKeepAliveIdle", 30}, {"tcpKeepAliveInterval", 15}}}};
  if (security == "tls") {
    auto tls = tls_settings(params, address);
    if (!tls) return tls.error();
    stream["tlsSettings"] = std::move(tls.value());
  } else if (security == "reality") {
    auto reality = reality_settings(params);
    if (!reality) return reality.error();
    stream["realitySettings"] = std::move(reality.value());
  } else if (security != "none") {
    return VlessConfigError::unsupported_value("security", "TLS, REALITY or none");
  }

  // Path and host limits hold for every network, also those that do not use them.
  const std::string path = value_or(params, "path", "/");
  // The host defaults to the link's address; like the path, an explicit empty text stays empty.
  const std::string host = value_or(params, "host", address);
  if (path.size() > kMaxPathBytes || host.size() > kMaxHostBytes || detail::has_control_character(path) ||
      detail::has_control_character(host)) {
    return VlessConfigError::invalid_field("path", kSubscriptionField);
  }

  const std::string& net = network.value();
  if (net == "ws") {
    stream["wsSettings"] = {{"path", path}, {"headers", {{"Host", host}}}};
  } else if (net == "grpc") {
    // Only the exact text "multi" turns multiMode on; any other or missing mode gives false.
    const std::string* mode = find(params, "mode");
    stream["grpcSettings"] = {{"serviceName", value_or(params, "serviceName", "")},
                              {"multiMode", mode != nullptr && *mode == "multi"}};
  } else if (net == "xhttp") {
    const std::string mode = value_or(params, "mode", "auto");
    if (mode != "auto" && mode != "packet-up" && mode != "stream-up" && mode != "stream-one") {
      return VlessConfigError::invalid_field("mode", kSubscriptionField);
    }
    // An "extra" parameter is refused whatever its value, even empty.
    if (find(params, "extra") != nullptr) return VlessConfigError::unsupported_parameter("extra");
    stream["xhttpSettings"] = {{"path", path}, {"host", host}, {"mode", mode}};
  } else if (net == "httpupgrade") {
    stream["httpupgradeSettings"] = {{"path", path}, {"host", host}};
  } else {
    // This branch is TCP; with headerType "http" the path and the Host header are each wrapped in
    // a one-element array.
    const std::string header = value_or(params, "headerType", "none");
    if (header == "http") {
      stream["tcpSettings"] = {
          {"header",
           {{"type", "http"},
            {"request", {{"path", Json::array({path})}, {"headers", {{"Host", Json::array({host})}}}}}}}};
    } else if (header != "none") {
      return VlessConfigError::unsupported_value("headerType", "none or http");
    }
  }
  return stream;
}

// Checks run address, then port, then name, so the first fault in that order is reported. A
// missing name is allowed; an empty one is not.
LinkResult<ShareLinkOutbound> build_outbound(std::optional<std::string> name, std::string address,
                                             std::uint16_t port, std::string protocol, Json settings,
                                             Json stream_settings) {
  if (auto ok = validate_address(address); !ok) return ok.error();
  if (port == 0) return VlessConfigError::invalid_field("port", kSubscriptionField);
  if (name) {
    if (name->empty()) return VlessConfigError::invalid_field("name", "must not be empty");
    // Counts scalar values, not bytes: a name of 200 two-byte letters (400 bytes) passes, while
    // 201 letters fail.
    if (detail::scalar_count(*name) > kMaxNameScalars) {
      return VlessConfigError::invalid_field("name", "must not exceed 200 characters");
    }
    if (detail::has_control_character(*name)) {
      return VlessConfigError::invalid_field("name", "must not contain control characters");
    }
  }
  // The tag is always "proxy"; since Json sorts keys, the output order is protocol, settings,
  // streamSettings, tag.
  Json outbound = {{"tag", "proxy"},
                   {"protocol", protocol},
                   {"settings", std::move(settings)},
                   {"streamSettings", std::move(stream_settings)}};
  return ShareLinkOutbound{std::move(name), std::move(protocol), std::move(address), port, std::move(outbound)};
}

}  // namespace pelko::xray
