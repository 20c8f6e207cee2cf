#include "app/worker_signals.hpp"

#include <signal.h>

#include <boost/asio/signal_set.hpp>

#include "app/startup.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "traffic/persist.hpp"

namespace pelko::app {

void end_worker_on_terminate() {
  // Kept for the rest of the process's life; the runtime's worker contexts
  // run until the process ends, whatever the main context does.
  auto* signals = new boost::asio::signal_set(runtime().next_context(), SIGTERM);
  signals->async_wait([](const boost::system::error_code& ec, int) {
    if (ec) return;
    LOG_INFO(log::target::app, "Received SIGTERM; saving traffic statistics and exiting");
    traffic::final_traffic_flush();
    exit_process(0);
  });
}

}  // namespace pelko::app
