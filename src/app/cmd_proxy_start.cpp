#include "app/commands.hpp"
#include "common/log.hpp"

namespace pelko::app {

int run_proxy_start(const ProxyStartOptions& /*options*/) {
  LOG_ERROR(log::target::app, "proxy start is not built yet");
  return 1;
}

}  // namespace pelko::app
