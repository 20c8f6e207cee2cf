#include "app/commands.hpp"
#include "common/log.hpp"

namespace pelko::app {

int run_proxy_worker(const std::string& /*id*/) {
  LOG_ERROR(log::target::app, "proxy-worker is not built yet");
  return 1;
}

}  // namespace pelko::app
