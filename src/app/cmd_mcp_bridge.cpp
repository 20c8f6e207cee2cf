#include "app/commands.hpp"
#include "common/log.hpp"

namespace pelko::app {

int run_mcp_bridge(const std::string& /*url*/) {
  LOG_ERROR(log::target::app, "mcp-bridge is not built yet");
  return 1;
}

}  // namespace pelko::app
