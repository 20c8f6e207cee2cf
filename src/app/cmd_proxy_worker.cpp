#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/worker_entries.hpp"
#include "app/worker_signals.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "platform/memory_trim.hpp"
#include "proxy_runner/workers.hpp"
#include "relay/log_gate.hpp"
#include "relay/relay_buffers.hpp"
#include "proxy_server/run_loop.hpp"
#include "proxy_storage/proxy_config.hpp"

namespace pelko::app {

namespace {

// Serves until start-up fails; the failure is left in `failure`.
boost::asio::awaitable<void> serve_worker(proxy_storage::ProxyConfig config, std::optional<Error>* failure) {
  *failure = co_await proxy_server::run_proxy_worker(std::move(config), proxy_runner::worker_entries());
}

// Every 10 s: a relay buffer that a thread kept but has not used for a while
// goes back with the heap's free memory, so that a worker shrinks after a
// peak. Runs on the main thread's context, which has nothing else to do
// once the worker listens.
boost::asio::awaitable<void> check_heap_now_and_then() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  platform::TrimPolicy policy;
  const std::function<bool()> release = [] {
    return relay::release_idle_relay_buffers(std::chrono::seconds(10)) > 0;
  };
  for (bool first = true;; first = false) {
    timer.expires_after(std::chrono::seconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // What start-up freed (records read and written, the adapter list, the
    // threads that did that work) goes back once, whatever the policy says:
    // most workers stay idle for a long time after they start.
    if (first) platform::trim_heap();
    platform::check_heap(policy, release);
  }
}

// Workers of one profile add to one statistics file. That is allowed, but a
// second one is often a mistake of the caller: the log names the others.
void warn_about_workers_of_same_profile(const proxy_storage::ProxyConfig& config) {
  if (!config.profile_id) return;
  for (const auto& other : proxy_storage::list_proxy_configs()) {
    if (other.id == config.id || other.profile_id != config.profile_id || !other.pid) continue;
    if (!proxy_runner::is_worker_process_for(*other.pid, other.id)) continue;
    LOG_WARN(log::target::app,
             "Profile {} already has a running proxy worker: config {} (pid {}); both add their traffic to the "
             "profile's statistics file",
             text::debug_quoted(*config.profile_id), other.id, *other.pid);
  }
}

}  // namespace

int run_proxy_worker(const std::string& id) {
  const auto tgt = log::target::app;
  const int report_fd = start_report_fd();
  set_process_priority();
  LOG_INFO(tgt, "Proxy worker starting (pid {}, config id {})", ::getpid(), id);
  // The open-file limit first: under a limit too low the start would fail
  // at whichever step the descriptors ran out, the event loops among the first.
  std::optional<Error> missing = missing_worker_descriptors();
  // Every event loop is a thread the start needs.
  if (!missing) missing = build_runtime();
  if (!missing) missing = runtime().loop_failure();
  if (missing) {
    LOG_ERROR(tgt, "Proxy server failed: {}", missing->text());
    report_start_failure(report_fd, missing->text());
    return 1;
  }
  std::optional<proxy_storage::ProxyConfig> config;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    config = proxy_storage::load_proxy_config(id);
    if (config) break;
    if (attempt == 10) {
      LOG_ERROR(tgt, "Proxy configuration {} not found after {} attempts", id, 10);
      report_start_failure(report_fd, fmt::format("Proxy configuration {} not found after 10 attempts", id));
      return 1;
    }
    LOG_DEBUG(tgt, "Config {} not found yet, retrying ({}/10)...", id, attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  LOG_INFO(tgt, "Found config: id={}, port={}, upstream={}", config->id,
           proxy_server::optional_number(config->local_port),
           relay::redact_url_for_log(config->upstream_url));
  LOG_INFO(tgt, "Starting proxy server for config id: {}", id);
  warn_about_workers_of_same_profile(*config);

  install_worker_entries();
  std::optional<Error> failure;
  auto& ctx = runtime().main_context();
  end_worker_on_terminate();
  boost::asio::co_spawn(ctx, check_heap_now_and_then(), boost::asio::detached);
  // The heap check runs for ever: the run's end stops the context. A run
  // that ends by an exception (a panic, a thread that cannot be started)
  // is reported like one that gives up.
  boost::asio::co_spawn(ctx, serve_worker(std::move(*config), &failure),
                        [&ctx, &failure](const std::exception_ptr& thrown) {
                          if (thrown) failure = failure_error(thrown);
                          ctx.stop();
                        });
  ctx.run();
  if (failure) {
    LOG_ERROR(tgt, "Proxy server failed: {}", failure->text());
    report_start_failure(report_fd, failure->text());
  } else {
    LOG_ERROR(tgt, "Proxy server returned unexpectedly (this should never happen)");
  }
  return 1;
}

}  // namespace pelko::app
