#include "xray/share_link.hpp"

#include <array>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "xray/text_checks.hpp"

namespace pelko::xray {
namespace {

constexpr const char* kSubscriptionField = "invalid subscription field";

// The query keys a vless or trojan link may carry.
constexpr std::array<std::string_view, 19> kLinkKeys = {
    "type", "security", "sni",  "serverName", "fp",          "alpn", "allowInsecure", "insecure",   "pbk",       "sid",
    "spx",  "path",     "host", "serviceName", "mode",       "extra", "headerType",   "flow",       "encryption",
};

constexpr std::array<std::string_view, 6> kShadowsocksMethods = {
    "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (s == value) return true;
  }
  return false;
}

// Every leading '[' and trailing ']' removed, so an IPv6 literal is bare.
std::string strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

Json server_entry(const std::string& address, std::uint16_t port) { return Json{{"address", address}, {"port", port}}; }

// The fragment as a display name: none when absent or empty.
LinkResult<std::optional<std::string>> display_name(const std::optional<std::string>& fragment) {
  if (!fragment || fragment->empty()) return std::optional<std::string>();
  return decode_optional_component(fragment);
}

LinkResult<ShareLinkOutbound> parse_vless_or_trojan(std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed) return VlessConfigError::invalid_uri();
  const url::Url& u = *parsed;
  const bool trojan = u.scheme == "trojan";
  if (!trojan && u.scheme != "vless") return VlessConfigError::wrong_scheme();
  if (!u.password.empty()) return VlessConfigError::invalid_uri();
  if (!u.path.empty() && u.path != "/") return VlessConfigError::invalid_uri();
  if (!u.has_authority) return VlessConfigError::missing_field("address");
  std::string host = strip_brackets(u.host);
  const std::uint16_t port = u.port.value_or(443);

  auto user = percent_decode_string(u.username);
  if (!user) return user.error();
  if (user.value().empty() || user.value().size() > 1024) return VlessConfigError::invalid_field("id", kSubscriptionField);

  LinkParams params;
  for (auto& [key, value] : url::parse_form_urlencoded(u.query)) {
    if (!one_of(key, kLinkKeys)) return VlessConfigError::unsupported_parameter(key);
    if (params.contains(key)) return VlessConfigError::duplicate_parameter(key);
    params.emplace(std::move(key), std::move(value));
  }

  auto stream = build_stream_settings(params, host, trojan ? "tls" : "none");
  if (!stream) return stream.error();
  auto name = display_name(u.fragment);
  if (!name) return name.error();

  Json settings;
  if (trojan) {
    Json server = server_entry(host, port);
    server["password"] = user.value();
    settings["servers"] = Json::array({std::move(server)});
  } else {
    auto id = parse_uuid(user.value());
    if (!id) return VlessConfigError::invalid_field("id", kSubscriptionField);
    if (auto it = params.find("encryption"); it != params.end() && it->second != "none") {
      return VlessConfigError::unsupported_value("encryption", "none");
    }
    std::string flow;
    if (auto it = params.find("flow"); it != params.end()) flow = it->second;
    if (!flow.empty()) {
      if (flow != "xtls-rprx-vision" && flow != "xtls-rprx-vision-udp443") {
        return VlessConfigError::unsupported_value("flow", "empty or XTLS Vision");
      }
      // Vision runs over plain TCP with TLS or REALITY only.
      if (stream.value()["network"] != "tcp" || stream.value()["security"] == "none") {
        return VlessConfigError::invalid_field("flow", kSubscriptionField);
      }
    }
    Json server = server_entry(host, port);
    server["users"] = Json::array({Json{{"id", *id}, {"encryption", "none"}, {"flow", flow}}});
    settings["vnext"] = Json::array({std::move(server)});
  }
  return build_outbound(std::move(name.value()), std::move(host), port, u.scheme, std::move(settings),
                        std::move(stream.value()));
}

LinkResult<ShareLinkOutbound> parse_vmess(std::string_view body) {
  auto decoded = decode_base64_text(body);
  if (!decoded) return VlessConfigError::invalid_uri();
  const std::string& text = decoded.value();
  if (text.starts_with("\xEF\xBB\xBF") || !json::nesting_within_limit(text)) return VlessConfigError::invalid_uri();
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return VlessConfigError::invalid_uri();

  std::string address = json_field_as_string(doc, "add");
  auto port = text::parse_u16(json_field_as_string(doc, "port"));
  if (!port) return VlessConfigError::invalid_field("port", kSubscriptionField);
  auto id = parse_uuid(json_field_as_string(doc, "id"));
  if (!id) return VlessConfigError::invalid_field("id", kSubscriptionField);
  std::string aid = json_field_as_string(doc, "aid");
  if (!aid.empty() && aid != "0") return VlessConfigError::unsupported_value("alterId", "0 (VMess AEAD)");
  std::string scy = json_field_as_string(doc, "scy");
  if (scy.empty()) scy = "auto";
  if (scy != "auto" && scy != "none" && scy != "zero" && scy != "aes-128-gcm" && scy != "chacha20-poly1305") {
    return VlessConfigError::invalid_field("security", kSubscriptionField);
  }

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFieldToParam = {{
      {"net", "type"},
      {"tls", "security"},
      {"sni", "sni"},
      {"host", "host"},
      {"path", "path"},
      {"alpn", "alpn"},
      {"fp", "fp"},
      {"type", "headerType"},
  }};
  LinkParams params;
  for (auto [field, param] : kFieldToParam) {
    std::string value = json_field_as_string(doc, field);
    if (!value.empty()) params.emplace(std::string(param), std::move(value));
  }
  if (auto it = params.find("type"); it != params.end() && it->second == "grpc") {
    params["serviceName"] = json_field_as_string(doc, "path");
    params.erase("headerType");
  }

  auto stream = build_stream_settings(params, address, "none");
  if (!stream) return stream.error();
  std::optional<std::string> name;
  if (std::string ps = json_field_as_string(doc, "ps"); !ps.empty()) name = std::move(ps);

  Json server = server_entry(address, *port);
  server["users"] = Json::array({Json{{"id", *id}, {"alterId", 0}, {"security", scy}}});
  Json settings = {{"vnext", Json::array({std::move(server)})}};
  return build_outbound(std::move(name), std::move(address), *port, "vmess", std::move(settings),
                        std::move(stream.value()));
}

LinkResult<ShareLinkOutbound> parse_shadowsocks(std::string_view rest) {
  const auto hash = rest.find('#');
  std::string_view before = rest.substr(0, hash);
  std::optional<std::string> fragment;
  if (hash != std::string_view::npos && hash + 1 < rest.size()) fragment = std::string(rest.substr(hash + 1));

  std::string url_text = "ss://";
  if (before.find('@') != std::string_view::npos) {
    url_text += before;
  } else {
    // The older form: everything before the name is base64.
    while (!before.empty() && before.back() == '/') before.remove_suffix(1);
    auto decoded = decode_base64_text(before);
    if (!decoded) return VlessConfigError::invalid_uri();
    url_text += decoded.value();
  }
  auto parsed = url::parse(url_text);
  if (!parsed) return VlessConfigError::invalid_uri();
  const url::Url& u = *parsed;
  for (const auto& [key, value] : url::parse_form_urlencoded(u.query)) {
    if (key == "plugin") return VlessConfigError::unsupported_parameter("plugin");
  }

  std::string userinfo;
  auto user = percent_decode_string(u.username);
  if (!user) return user.error();
  if (!u.password.empty()) {
    auto password = percent_decode_string(u.password);
    if (!password) return password.error();
    userinfo = user.value() + ":" + password.value();
  } else {
    auto decoded = decode_base64_text(user.value());
    if (!decoded) return VlessConfigError::invalid_uri();
    userinfo = std::move(decoded.value());
  }
  const auto colon = userinfo.find(':');
  if (colon == std::string::npos) return VlessConfigError::invalid_field("password", kSubscriptionField);
  std::string method = userinfo.substr(0, colon);
  std::string password = userinfo.substr(colon + 1);
  if (!one_of(method, kShadowsocksMethods)) return VlessConfigError::unsupported_value("method", "Shadowsocks AEAD");
  if (password.empty()) return VlessConfigError::invalid_field("password", kSubscriptionField);
  if (!u.has_authority) return VlessConfigError::invalid_field("address", kSubscriptionField);
  std::string host = strip_brackets(u.host);
  if (!u.port) return VlessConfigError::invalid_field("port", kSubscriptionField);
  auto name = decode_optional_component(fragment);
  if (!name) return name.error();

  Json server = server_entry(host, *u.port);
  server["method"] = std::move(method);
  server["password"] = std::move(password);
  Json settings = {{"servers", Json::array({std::move(server)})}};
  Json stream = {{"network", "tcp"}, {"security", "none"}};
  return build_outbound(std::move(name.value()), std::move(host), *u.port, "shadowsocks", std::move(settings),
                        std::move(stream));
}

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

LinkResult<ShareLinkOutbound> parse_share_link(std::string_view link) {
  if (link.size() > kMaxShareLinkBytes) return VlessConfigError::invalid_uri();
  // A link is UTF-8 text; other bytes cannot be a link.
  if (!text::is_valid_utf8(link)) return VlessConfigError::invalid_uri();
  // Surrounding white space is refused, not trimmed.
  if (detail::has_surrounding_white_space(link)) return VlessConfigError::invalid_uri();
  if (link.starts_with("vmess://")) return parse_vmess(link.substr(8));
  if (link.starts_with("ss://")) return parse_shadowsocks(link.substr(5));
  return parse_vless_or_trojan(link);
}

LinkResult<std::string> decode_base64_text(std::string_view text) {
  using base64::Alphabet;
  static constexpr std::array<std::pair<Alphabet, bool>, 4> kTries = {{
      {Alphabet::Standard, true},
      {Alphabet::Standard, false},
      {Alphabet::UrlSafe, true},
      {Alphabet::UrlSafe, false},
  }};
  for (auto [alphabet, padded] : kTries) {
    auto decoded = base64::decode(text, alphabet, padded);
    if (decoded && text::is_valid_utf8(*decoded)) return std::move(*decoded);
  }
  return VlessConfigError::invalid_uri();
}

LinkResult<std::string> percent_decode_string(std::string_view text) {
  std::string decoded = url::percent_decode(text);
  if (!text::is_valid_utf8(decoded)) return VlessConfigError::invalid_uri();
  return decoded;
}

LinkResult<std::optional<std::string>> decode_optional_component(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  auto decoded = percent_decode_string(*text);
  if (!decoded) return decoded.error();
  return std::optional<std::string>(std::move(decoded.value()));
}

std::string json_field_as_string(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
  return {};
}

std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) return std::nullopt;
      if (!dash_place) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (!is_hex(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace pelko::xray
