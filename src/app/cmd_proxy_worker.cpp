#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/worker_entries.hpp"
#include "app/worker_signals.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "platform/memory_trim.hpp"
#include "proxy_runner/workers.hpp"
#include "relay/log_gate.hpp"
#include "relay/tunnel.hpp"
#include "proxy_server/run_loop.hpp"
#include "proxy_storage/proxy_config.hpp"

namespace pelko::app {

// The debug form of a failure: OS errors in their structured form, others as
// the quoted message.
std::string error_debug_form(const Error& e);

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

}  // namespace

int run_proxy_worker(const std::string& id) {
  const auto tgt = log::target::app;
  set_process_priority();
  LOG_INFO(tgt, "Proxy worker starting (pid {}, config id {})", ::getpid(), id);
  std::optional<proxy_storage::ProxyConfig> config;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    config = proxy_storage::load_proxy_config(id);
    if (config) break;
    if (attempt == 10) {
      LOG_ERROR(tgt, "Proxy configuration {} not found after {} attempts", id, 10);
      return 1;
    }
    LOG_DEBUG(tgt, "Config {} not found yet, retrying ({}/10)...", id, attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  LOG_INFO(tgt, "Found config: id={}, port={}, upstream={}", config->id,
           proxy_server::optional_number(config->local_port),
           relay::redact_url_for_log(config->upstream_url));
  LOG_INFO(tgt, "Starting proxy server for config id: {}", id);

  install_worker_entries();
  std::optional<Error> failure;
  auto& ctx = runtime().main_context();
  end_worker_on_terminate();
  boost::asio::co_spawn(ctx, check_heap_now_and_then(), boost::asio::detached);
  // The heap check runs for ever: the run's end stops the context.
  boost::asio::co_spawn(ctx, serve_worker(std::move(*config), &failure),
                        [&ctx](const std::exception_ptr&) { ctx.stop(); });
  ctx.run();
  if (failure) {
    LOG_ERROR(tgt, "Proxy server failed: {} ({})", failure->text(), error_debug_form(*failure));
  } else {
    LOG_ERROR(tgt, "Proxy server returned unexpectedly (this should never happen)");
  }
  return 1;
}

}  // namespace pelko::app
