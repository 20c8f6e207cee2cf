#include "xray/client_config.hpp"

namespace pelko::xray {
namespace {

// RFC 3986 unreserved characters only.
bool is_url_safe(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

LinkResult<void> check_credential(const std::string& value, const char* field) {
  if (value.empty() || value.size() > 255) {
    return VlessConfigError::invalid_field(field, "must contain between 1 and 255 URL-safe ASCII characters");
  }
  if (!is_url_safe(value)) return VlessConfigError::invalid_field(field, "must contain only URL-safe ASCII characters");
  return {};
}

}  // namespace

LinkResult<XrayClientConfig> build_xray_client_config(const ShareLinkOutbound& share_link,
                                                      const XrayInboundAuth& inbound_auth) {
  // Named as the worker record names the port.
  if (inbound_auth.listen_port == 0) return VlessConfigError::invalid_field("local_port", "must be between 1 and 65535");
  if (auto ok = check_credential(inbound_auth.username, "username"); !ok) return ok.error();
  if (auto ok = check_credential(inbound_auth.password, "password"); !ok) return ok.error();

  Json inbound = {
      {"listen", "127.0.0.1"},
      {"port", inbound_auth.listen_port},
      {"protocol", "socks"},
      {"settings",
       {{"accounts", Json::array({Json{{"user", inbound_auth.username}, {"pass", inbound_auth.password}}})},
        {"auth", "password"},
        {"ip", "127.0.0.1"},
        {"udp", true}}},
      {"tag", "local-socks"},
  };
  XrayClientConfig config;
  config.document = {
      {"inbounds", Json::array({std::move(inbound)})},
      {"log", {{"loglevel", "warning"}}},
      {"outbounds", Json::array({share_link.outbound})},
  };
  return config;
}

LinkResult<std::string> serialize_xray_client_config(const XrayClientConfig& config) {
  try {
    return config.document.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return VlessConfigError::serialize_failed();
  }
}

}  // namespace pelko::xray
