#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "xray/xray_core.hpp"
#include "xray/xray_worker.hpp"

namespace pelko::app {
namespace {

// Runs the worker and leaves its outcome in `outcome`.
boost::asio::awaitable<void> serve_xray_worker(std::string config_path, std::optional<std::optional<Error>>* outcome) {
  outcome->emplace(co_await xray::run_xray_worker(std::move(config_path)));
}

}  // namespace

int run_xray_worker(const std::string& config_path) {
  set_process_priority();
  // The open-file limit first: under a limit too low the run would fail at
  // whichever step the descriptors ran out, or end without a word.
  std::optional<Error> missing = missing_xray_worker_descriptors();
  if (!missing) missing = build_runtime();
  if (missing) {
    LOG_ERROR(log::target::app, "Xray worker failed: {}", xray::xray_start_failed_json(*missing).text());
    return 1;
  }
  std::optional<std::optional<Error>> outcome;
  auto& ctx = runtime().main_context();
  // A run that ends by an exception is reported like one that fails.
  boost::asio::co_spawn(ctx, serve_xray_worker(config_path, &outcome),
                        [&outcome](const std::exception_ptr& thrown) {
                          if (thrown) outcome.emplace(xray::xray_start_failed_json(failure_error(thrown)));
                        });
  ctx.run();
  // Xray-core has been ended and reaped by now; what is left is the report.
  if (!outcome) {
    LOG_ERROR(log::target::app, "Xray worker failed: the run ended without an outcome");
    return 1;
  }
  if (*outcome) {
    LOG_ERROR(log::target::app, "Xray worker failed: {}", (*outcome)->text());
    return 1;
  }
  return 0;
}

}  // namespace pelko::app
