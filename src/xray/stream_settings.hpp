#pragma once
// Xray-core's streamSettings from a share link's transport and security
// parameters, the address and REALITY checks, and the outbound object.
// Pure functions: no I/O, no state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "xray/config_error.hpp"

namespace pelko::xray {

// JSON values of the Xray-core configuration. Objects keep their keys in
// ascending byte order, whatever order they were added in.
using Json = nlohmann::json;

// Transport and security parameters of one link, by name. A name present
// with an empty text counts as present.
using LinkParams = std::map<std::string, std::string, std::less<>>;

enum class TlsFingerprint { Chrome, Firefox, Safari, Edge, Ios, Android };
const char* fingerprint_text(TlsFingerprint fingerprint) noexcept;

struct RealityParams {
  std::string server_name;
  std::string public_key;  // "pbk"
  std::string short_id;    // "sid"
  TlsFingerprint fingerprint = TlsFingerprint::Chrome;
  std::string spider_x;  // "spx"
};

// The parser's result: what the outbound describes, and the outbound itself.
struct ShareLinkOutbound {
  std::optional<std::string> name;
  std::string protocol;  // "vless", "trojan", "vmess" or "shadowsocks"
  std::string address;
  std::uint16_t port = 0;
  Json outbound;
};

// `address` is the default TLS server name and transport host;
// `default_security` applies when the parameters carry no "security".
LinkResult<Json> build_stream_settings(const LinkParams& params, std::string_view address,
                                       std::string_view default_security);
LinkResult<TlsFingerprint> parse_fingerprint(std::string_view text);
LinkResult<void> validate_reality_settings(const RealityParams& reality);
LinkResult<void> validate_address(std::string_view address);
LinkResult<ShareLinkOutbound> build_outbound(std::optional<std::string> name, std::string address,
                                             std::uint16_t port, std::string protocol, Json settings,
                                             Json stream_settings);

}  // namespace pelko::xray
