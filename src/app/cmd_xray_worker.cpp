#include "app/commands.hpp"
#include "common/log.hpp"

namespace pelko::app {

int run_xray_worker(const std::string& /*config_path*/) {
  LOG_ERROR(log::target::app, "xray-worker is not built yet");
  return 1;
}

}  // namespace pelko::app
