// The options of `proxy start`: the upstream text they give, and the checks
// that refuse, or warn about, options that cannot work as given.

#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "app/proxy_start.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "relay/blocklist.hpp"
#include "traffic/traffic_stats.hpp"
#include "upstream/upstream.hpp"

namespace pelko::app {
namespace {

constexpr std::string_view kUpstreamForms =
    "An upstream is DIRECT or SCHEME://HOST[:PORT] with the scheme http, https, socks4 or socks5 (any letter\n"
    "case) and no user name or password. A proxy that needs a user name and password, and every Shadowsocks\n"
    "server, is given as --type TYPE --host HOST --proxy-port PORT with the credentials in\n"
    "PELKO_PROXY_USERNAME and PELKO_PROXY_PASSWORD (for ss: the cipher and the password).\n";
constexpr std::string_view kProxyTypes = "Proxy types: http, https, socks4, socks5, ss or shadowsocks (any letter case).\n";
constexpr std::string_view kCiphers = "aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305 or none";

// The schemes the worker's connectors speak, lower-cased.
bool is_proxy_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks5";
}
bool is_shadowsocks_scheme(std::string_view scheme) { return scheme == "ss" || scheme == "shadowsocks"; }

Error usage(const std::string& message, std::string_view hint = {}) {
  return Error(ErrorKind::InvalidInput, "error: " + message + "\n" + std::string(hint));
}

// The options of the --host road that are missing when some are given.
std::vector<std::string> missing_upstream_parts(const ProxyStartOptions& o) {
  std::vector<std::string> missing;
  if (!o.host) missing.emplace_back("--host");
  if (!o.proxy_port) missing.emplace_back("--proxy-port");
  if (!o.type) missing.emplace_back("--type");
  return missing;
}

// The upstream of --host, --proxy-port and --type, or the usage error.
Result<std::string> composed_upstream(const ProxyStartOptions& o, const std::optional<std::string>& username,
                                      const std::optional<std::string>& password) {
  if (auto bad = check_upstream_parts(*o.type, *o.host)) return usage(*bad, kProxyTypes);
  if (*o.proxy_port == 0) return usage("invalid value '0' for '--proxy-port': no proxy listens on port 0");
  if (is_shadowsocks_scheme(text::to_lower_ascii(*o.type))) {
    // The cipher travels as the user name.
    if (!username || !password || password->empty() || !upstream::parse_shadowsocks_cipher(*username)) {
      return usage(fmt::format("--type {} needs the cipher in PELKO_PROXY_USERNAME ({}) and the server's password "
                               "in PELKO_PROXY_PASSWORD",
                               *o.type, kCiphers));
    }
  }
  std::string url = compose_upstream_url(*o.type, *o.host, *o.proxy_port, username, password);
  // The reason never shows the URL: it holds the credentials.
  if (auto parsed = url::parse_with_reason(url); !parsed) {
    return usage(fmt::format("invalid value '{}' for '--host': {}", *o.host, parsed.error().text()));
  }
  return url;
}

}  // namespace

std::string compose_upstream_url(const std::string& type, const std::string& host, std::uint16_t port,
                                 const std::optional<std::string>& username,
                                 const std::optional<std::string>& password) {
  std::string out = text::to_lower_unicode(type) + "://";
  if (username) {
    out += url::percent_encode(*username);
    if (password) out += ":" + url::percent_encode(*password);
    out += "@";
  }
  out += url_host(host) + ":" + std::to_string(port);
  return out;
}

std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    return "[" + host + "]";
  }
  return host;
}

std::optional<std::string> check_upstream_parts(const std::string& type, const std::string& host) {
  bool scheme_ok = !type.empty() && std::isalpha(static_cast<unsigned char>(type[0]));
  for (char c : type) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme_ok = false;
  }
  if (!scheme_ok) return "invalid value for '--type': not a URL scheme";
  const std::string scheme = text::to_lower_ascii(type);
  if (!is_proxy_scheme(scheme) && !is_shadowsocks_scheme(scheme)) {
    return fmt::format("invalid value '{}' for '--type': not a proxy type the worker speaks", type);
  }
  if (host.empty()) return "invalid value for '--host': empty";
  for (unsigned char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c <= 0x20 || c == 0x7F) {
      return "invalid value for '--host': it may hold a host name or address only";
    }
  }
  return std::nullopt;
}

bool url_has_credentials(const std::string& text) {
  auto u = url::parse(text);
  return u && (!u->username.empty() || !u->password.empty());
}

std::optional<std::string> check_upstream_url(const std::string& text) {
  if (text == "DIRECT") return std::nullopt;
  auto parsed = url::parse_with_reason(text);
  if (!parsed) return fmt::format("not a URL ({})", parsed.error().text());
  const url::Url& u = parsed.value();
  if (is_shadowsocks_scheme(u.scheme)) {
    return "a Shadowsocks upstream needs a cipher and a password, which a command line must not carry";
  }
  if (!is_proxy_scheme(u.scheme)) return fmt::format("the scheme '{}' is not one the worker speaks", u.scheme);
  if (u.port == 0) return "no proxy listens on port 0";
  return std::nullopt;
}

Result<std::string> upstream_from_options(const ProxyStartOptions& o, const std::optional<std::string>& username,
                                          const std::optional<std::string>& password) {
  auto missing = missing_upstream_parts(o);
  if (missing.empty()) return composed_upstream(o, username, password);
  // Some of the three without the others would silently go DIRECT.
  if (missing.size() < 3) {
    return usage(fmt::format("--host, --proxy-port and --type give an upstream only together; missing: {}",
                             fmt::join(missing, ", ")),
                 kUpstreamForms);
  }
  if (!o.upstream) return std::string("DIRECT");
  if (url_has_credentials(*o.upstream)) {
    return Error(ErrorKind::InvalidInput, "Credentialed upstream URLs are not accepted as process arguments\n");
  }
  if (auto bad = check_upstream_url(*o.upstream)) {
    return usage(fmt::format("invalid value '{}' for '--upstream': {}", *o.upstream, *bad), kUpstreamForms);
  }
  return *o.upstream;
}

std::optional<std::string> check_profile_id(const std::optional<std::string>& profile_id) {
  if (!profile_id || traffic::is_usable_key(*profile_id)) return std::nullopt;
  return fmt::format(
      "error: invalid value '{}' for '--profile-id': the profile id names the profile's statistics files, so it "
      "must be a single file name: any text without '/', '\\', ':' or NUL, other than '.' and '..', of at most {} "
      "bytes\n",
      text::utf8_lossy(*profile_id), traffic::max_key_bytes());
}

std::optional<std::vector<std::string>> parse_bypass_rules(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> rules;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return std::nullopt;
    rules.push_back(v.get<std::string>());
  }
  return rules;
}

std::vector<std::string> start_option_warnings(const ProxyStartOptions& o) {
  std::vector<std::string> warnings;
  if (o.bypass_rules && !parse_bypass_rules(*o.bypass_rules)) {
    warnings.emplace_back(
        R"(--bypass-rules is not a JSON array of strings (for example ["intranet.example", "^10\\."]); the worker uses no bypass rules)");
  }
  if (o.blocklist_file) {
    auto list = relay::read_dns_blocklist(*o.blocklist_file, o.dns_allowlist_mode);
    if (!list) {
      warnings.push_back(fmt::format(
          "[blocklist] Failed to load from {}: {}; {}", *o.blocklist_file, list.error().text(),
          o.dns_allowlist_mode ? "in allowlist mode the worker lets no name through until the file loads"
                               : "the worker blocks nothing"));
    }
  }
  return warnings;
}

}  // namespace pelko::app
