// Share links (vless://, vmess://, trojan://, ss://) from the host
// application, down to the Xray-core client configuration written for them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "xray/client_config.hpp"
#include "xray/share_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  const std::string_view link = fuzz::as_text(data, size);
  auto outbound = xray::parse_share_link(link);
  (void)xray::decode_base64_text(link);
  (void)xray::parse_uuid(link);
  if (!outbound.ok()) return 0;
  xray::XrayInboundAuth auth{"user", "secret", 10808};
  auto config = xray::build_xray_client_config(outbound.value(), auth);
  if (!config.ok()) return 0;
  auto text = xray::serialize_xray_client_config(config.value());
  if (text.ok() && !nlohmann::json::accept(text.value())) std::abort();
  return 0;
}
