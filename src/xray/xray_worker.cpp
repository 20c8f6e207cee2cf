#include "xray/xray_worker.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "direct_exit/direct_exit.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"
#include "xray/client_config.hpp"
#include "xray/probe.hpp"
#include "xray/share_link.hpp"
#include "xray/worker_record.hpp"
#include "xray/xray_core.hpp"

namespace pelko::xray {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kReadinessDeadline = std::chrono::seconds(15);
constexpr milliseconds kProbePause{100};
constexpr milliseconds kSupervisePeriod{500};

asio::awaitable<void> pause(milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

Error pin_error(const char* text) { return Error(ErrorKind::InvalidData, text); }

// Nothing while Xray-core runs; the failure once it has ended or cannot be
// checked.
std::optional<Error> child_gone(platform::OwnedChild& child) {
  auto state = child.try_wait();
  if (!state) return xray_start_failed_json(state.error());
  if (*state) return xray_coded_error(kXrayStartFailed);
  return std::nullopt;
}

// Two successful probes in a row, 100 ms apart, each after a check that
// Xray-core still runs; the deadline is looked at only after a failed probe.
asio::awaitable<std::optional<Error>> wait_for_xray_ready(platform::OwnedChild* child,
                                                          const XrayWorkerConfig* record) {
  const auto deadline = steady_clock::now() + kReadinessDeadline;
  for (;;) {
    if (auto gone = child_gone(*child)) co_return gone;
    if (co_await probe_xray_socks_auth(*record)) {
      co_await pause(kProbePause);
      if (auto gone = child_gone(*child)) co_return gone;
      if (co_await probe_xray_socks_auth(*record)) co_return std::nullopt;
    }
    if (steady_clock::now() >= deadline) co_return xray_coded_error(kXrayStartFailed);
    co_await pause(kProbePause);
  }
}

// True when the record names a browser that is no longer there: a browser
// pid without a start time counts as gone.
bool browser_gone(const XrayWorkerConfig& record) {
  if (!record.browser_pid) return false;
  if (!record.browser_pid_start_time) return true;
  auto started = platform::process_start_time(*record.browser_pid);
  return !started || *started != *record.browser_pid_start_time;
}

// Every 500 ms until a stop: nothing when the record or its browser was
// missing in two checks in a row, the failure when Xray-core ended.
asio::awaitable<std::optional<Error>> supervise_xray_child(platform::OwnedChild* child,
                                                           const std::filesystem::path* config_path) {
  int missing_record = 0;
  int missing_browser = 0;
  for (;;) {
    if (auto gone = child_gone(*child)) co_return gone;
    auto current = load_xray_worker_config(*config_path);
    if (!current) {
      if (++missing_record >= 2) {
        LOG_INFO(log::target::app, "Xray worker record {} was removed; worker exiting",
                 text::utf8_lossy(config_path->string()));
        co_return std::nullopt;
      }
    } else {
      missing_record = 0;
      if (!browser_gone(*current)) {
        missing_browser = 0;
      } else if (++missing_browser >= 2) {
        LOG_INFO(log::target::app, "Browser PID {} for Xray worker {} is gone; worker exiting",
                 current->browser_pid.value_or(0), current->id);
        co_return std::nullopt;
      }
    }
    co_await pause(kSupervisePeriod);
  }
}

// Names a live process in the record (its pid and start time, through the
// given fields) and saves the record.
std::optional<Error> record_process_and_save(XrayWorkerConfig* record,
                                             std::optional<std::uint32_t> XrayWorkerConfig::*pid,
                                             std::optional<std::uint64_t> XrayWorkerConfig::*start_time,
                                             std::uint32_t process, const std::filesystem::path& config_path) {
  record->*pid = process;
  auto started = platform::process_start_time_with_retries(process);
  if (!started) return xray_coded_error(kXrayStartFailed);
  record->*start_time = *started;
  if (auto saved = save_xray_worker_state(*record, config_path); !saved) return xray_start_failed_json(saved.error());
  return std::nullopt;
}

// The run up to the start of Xray-core: every failure leaves the files as
// they are. On success `child` runs Xray-core and the record names it.
asio::awaitable<std::optional<Error>> start_xray(const std::filesystem::path* config_path, XrayWorkerConfig* record,
                                                 platform::OwnedChild* child) {
  record->xray_pid.reset();
  record->xray_pid_start_time.reset();
  record->ready = false;
  if (auto failed = record_process_and_save(record, &XrayWorkerConfig::pid, &XrayWorkerConfig::pid_start_time,
                                            static_cast<std::uint32_t>(::getpid()), *config_path)) {
    co_return failed;
  }

  auto link = parse_share_link(record->vless_uri);
  if (!link) co_return vless_error_into_cli_error(link.error());
  XrayInboundAuth auth{record->username, record->password, record->local_port};
  auto config = build_xray_client_config(link.value(), auth);
  if (!config) co_return vless_error_into_cli_error(config.error());

  std::optional<Error> pin_failure;
  try {
    co_await pin_xray_outbound(&config.value().document);
  } catch (const std::exception& e) {
    pin_failure = Error::other(failure_text(e));
  }
  if (pin_failure) co_return xray_start_failed_json(*pin_failure);

  auto bytes = serialize_xray_client_config(config.value());
  if (!bytes) co_return vless_error_into_cli_error(bytes.error());
  if (auto written = write_xray_runtime_config(record->id, bytes.value()); !written) {
    co_return xray_start_failed_json(written.error());
  }
  const auto runtime_path = xray_runtime_config_path(record->id);

  auto exe = locate_xray_executable();
  if (!exe) co_return exe.error();
  platform::OwnedChildSpawn spawn{*exe, {"run", "-c", runtime_path.string()},
                                  platform::clear_child_proxy_environment()};
  auto started = platform::OwnedChild::start(spawn);
  if (!started) co_return xray_start_failed_json(started.error());
  *child = std::move(started).value();

  co_return record_process_and_save(record, &XrayWorkerConfig::xray_pid, &XrayWorkerConfig::xray_pid_start_time,
                                    static_cast<std::uint32_t>(child->pid()), *config_path);
}

}  // namespace

asio::awaitable<void> pin_xray_outbound(Json* document) {
  Json* outbounds = document->is_object() && document->contains("outbounds") ? &(*document)["outbounds"] : nullptr;
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty() || !(*outbounds)[0].is_object()) {
    throw pin_error("Missing VLESS endpoint");
  }
  Json& outbound = (*outbounds)[0];
  Json* server = nullptr;
  if (outbound.contains("settings") && outbound["settings"].is_object()) {
    Json& settings = outbound["settings"];
    const char* key = settings.contains("vnext") ? "vnext" : "servers";
    if (settings.contains(key) && settings[key].is_array() && !settings[key].empty()) server = &settings[key][0];
  }
  if (server == nullptr || !server->is_object() || !server->contains("address") || !(*server)["address"].is_string()) {
    throw pin_error("Missing VLESS endpoint");
  }
  const Json* port_value = server->contains("port") ? &(*server)["port"] : nullptr;
  if (port_value == nullptr || !port_value->is_number_integer() || port_value->get<std::int64_t>() < 0 ||
      port_value->get<std::int64_t>() > 65535) {
    throw pin_error("Missing VLESS port");
  }
  std::string host = (*server)["address"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(port_value->get<std::int64_t>());

  auto endpoints = co_await direct_exit::resolve_direct(std::move(host), port);
  std::optional<asio::ip::address_v4> chosen;
  for (const auto& endpoint : endpoints) {
    if (endpoint.address().is_v4()) {
      chosen = endpoint.address().to_v4();
      break;
    }
  }
  if (!chosen) throw pin_error("No physical IPv4 endpoint");
  (*server)["address"] = chosen->to_string();
  if (chosen->to_bytes()[0] == 127) co_return;

  auto adapter = direct_exit::physical_adapter_snapshot();
  if (!adapter) throw pin_error("No physical network interface");
  Json& stream = outbound["streamSettings"];
  if (!stream.is_object()) stream = Json::object();
  Json& sockopt = stream["sockopt"];
  if (!sockopt.is_object()) sockopt = Json::object();
  sockopt["interface"] = adapter->name;
}

asio::awaitable<std::optional<Error>> run_xray_worker(std::string config_path) {
  const std::filesystem::path path(config_path);
  auto loaded = load_xray_worker_config(path);
  if (!loaded) co_return xray_coded_error(kXrayStartFailed);
  XrayWorkerConfig record = std::move(*loaded);

  platform::OwnedChild child;
  if (auto failed = co_await start_xray(&path, &record, &child)) co_return failed;

  std::optional<Error> outcome = co_await wait_for_xray_ready(&child, &record);
  if (!outcome) {
    record.ready = true;
    if (auto saved = save_xray_worker_state(record, path); !saved) {
      outcome = xray_start_failed_json(saved.error());
    } else {
      LOG_INFO(log::target::app, "Xray worker {} ready: Xray-core (pid {}) serves 127.0.0.1:{}", record.id,
               child.pid(), record.local_port);
      outcome = co_await supervise_xray_child(&child, &path);
    }
  }
  child.kill_and_reap();
  delete_xray_worker(record.id);
  co_return outcome;
}

}  // namespace pelko::xray
