#include "app/commands.hpp"
#include "common/log.hpp"

namespace pelko::app {

int run_vpn_worker(const std::string& /*id*/, std::uint16_t /*port*/, const std::optional<std::string>& /*config_path*/) {
  LOG_ERROR(log::target::app, "vpn-worker is not built yet");
  return 1;
}

}  // namespace pelko::app
