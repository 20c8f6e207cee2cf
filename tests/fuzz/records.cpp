// The records on disk that other programs (the host application) also
// write: the proxy worker's record, the VPN worker's record and the Xray
// worker's record. What reads back must write out and read back the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.hpp"
#include "proxy_storage/proxy_config.hpp"
#include "proxy_storage/vpn_worker_config.hpp"
#include "xray/worker_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto config = proxy_storage::deserialize_proxy_config(text);
      if (!config.ok()) break;
      auto written = proxy_storage::write_proxy_config_pretty(config.value());
      if (written.ok() && !proxy_storage::deserialize_proxy_config(written.value()).ok()) std::abort();
      (void)proxy_storage::write_proxy_config_list({config.value()});
      break;
    }
    case 1: {
      auto config = proxy_storage::deserialize_vpn_worker_config(text);
      if (!config.ok()) break;
      auto written = proxy_storage::write_vpn_worker_config_pretty(config.value());
      if (written.ok() && !proxy_storage::deserialize_vpn_worker_config(written.value()).ok()) std::abort();
      break;
    }
    default: {
      auto record = xray::parse_xray_worker_config(text);
      if (!record) break;
      if (!xray::parse_xray_worker_config(xray::serialize_xray_worker_config(*record))) std::abort();
      break;
    }
  }
  return 0;
}
