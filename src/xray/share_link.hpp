#pragma once
// One proxy share link (vless://, trojan://, vmess:// or ss://) turned into
// the single Xray-core outbound that the Xray worker runs. Every value taken
// over is checked; anything not understood is refused, first problem first.

#include <optional>
#include <string>
#include <string_view>

#include "xray/config_error.hpp"
#include "xray/stream_settings.hpp"

namespace pelko::xray {

// Links longer than this are refused.
inline constexpr std::size_t kMaxShareLinkBytes = 65536;

LinkResult<ShareLinkOutbound> parse_share_link(std::string_view link);

// Base64 in four tries (standard alphabet padded, then unpadded, then the
// URL-safe alphabet padded, then unpadded); the first result that is UTF-8.
LinkResult<std::string> decode_base64_text(std::string_view text);
// %XX escapes decoded (any other '%' and '+' stay); the result must be UTF-8.
LinkResult<std::string> percent_decode_string(std::string_view text);
// Nothing for nothing, else percent_decode_string.
LinkResult<std::optional<std::string>> decode_optional_component(const std::optional<std::string>& text);
// A JSON string's text, a non-negative integer's digits, else the empty text.
std::string json_field_as_string(const Json& value, std::string_view key);
// A UUID in the simple, hyphenated, braced or URN form, written lower-case
// and hyphenated; nullopt for anything else.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace pelko::xray
