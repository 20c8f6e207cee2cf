#include "app/commands.hpp"
#include "common/log.hpp"

namespace pelko::app {

int run_proxy_stop(const std::optional<std::string>& /*id*/, const std::optional<std::string>& /*upstream*/) {
  LOG_ERROR(log::target::app, "proxy stop is not built yet");
  return 1;
}

}  // namespace pelko::app

namespace pelko::app {

int run_proxy_list() {
  LOG_ERROR(log::target::app, "proxy list is not built yet");
  return 1;
}

}  // namespace pelko::app
