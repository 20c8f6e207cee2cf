#include "xray/xray_worker.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "direct_exit/direct_exit.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"
#include "proxy_storage/records.hpp"
#include "xray/client_config.hpp"
#include "xray/probe.hpp"
#include "xray/share_link.hpp"
#include "xray/worker_record.hpp"
#include "xray/xray_core.hpp"

namespace pelko::xray {
namespace {

namespace asio = boost::asio;
using proxy_storage::on_records_thread;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kReadinessDeadline{15000};
// At most what PELKO_PROXY_XRAY_READY_MS may set.
constexpr milliseconds kMostReadiness{600000};
constexpr milliseconds kProbePause{100};
constexpr milliseconds kSupervisePeriod{500};

// What one run owns. It lives outside the coroutine that starts and
// supervises Xray-core, so that a run ended from outside (SIGTERM, SIGINT)
// can still end Xray-core and remove the worker's files.
struct XrayRun {
  std::filesystem::path config_path;
  XrayWorkerConfig record;
  platform::OwnedChild child;
  // The record names this process: its first save went through.
  bool claimed = false;
  // Held while this process is the worker of the record's id.
  platform::FileLock id_lock;
  // This run wrote Xray-core's configuration (the inbound's password, the
  // share link): it never outlives the run.
  bool runtime_written = false;
  // How long Xray-core has to become ready, and where that came from.
  text::MillisecondSetting readiness{kReadinessDeadline, false, false};
};

// Record files, the records lock and process start times block with their
// short retries and waits: the event loop hands them to the records thread.

asio::awaitable<void> pause(milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

Error pin_error(const char* text) { return Error(ErrorKind::InvalidData, text); }

// Nothing while Xray-core runs; the failure once it has ended or cannot be
// checked. Before it was ready, how it ended is the cause the caller needs.
std::optional<Error> child_gone(platform::OwnedChild& child, bool starting = false) {
  auto state = child.try_wait();
  if (!state) return xray_start_failed_json(state.error());
  if (!*state) return std::nullopt;
  if (!starting) return xray_coded_error(kXrayStartFailed);
  const int status = **state;
  return xray_start_failed_json(Error::other(
      WIFSIGNALED(status) ? fmt::format("Xray-core was ended by signal {} before it was ready", WTERMSIG(status))
                          : fmt::format("Xray-core exited with code {} before it was ready", WEXITSTATUS(status))));
}

// Xray-core fails on an inbound port that another process listens on, and
// says so only in its own output: the worker looks first and names the cause.
std::optional<Error> inbound_port_taken(std::uint16_t port) {
  if (port == 0) return std::nullopt;
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;  // cannot tell: Xray-core will
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE) {
    return Error::os(EADDRINUSE, fmt::format("the inbound port 127.0.0.1:{} is taken", port));
  }
  return std::nullopt;
}

constexpr const char* kReadinessSetting = "PELKO_PROXY_XRAY_READY_MS";

// How long Xray-core has to let the worker into its inbound: 15 s, or what
// PELKO_PROXY_XRAY_READY_MS says (decimal milliseconds, 1 to 600000; a
// warning names a value that was ignored).
text::MillisecondSetting readiness_deadline() {
  return text::millisecond_setting(kReadinessSetting, std::getenv(kReadinessSetting), kReadinessDeadline,
                                   kMostReadiness, log::target::app);
}

std::string duration_text(milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

// Two successful probes in a row, 100 ms apart, each after a check that
// Xray-core still runs; the deadline is looked at only after a failed probe.
asio::awaitable<std::optional<Error>> wait_for_xray_ready(XrayRun* run) {
  const milliseconds limit = run->readiness.value;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    if (auto gone = child_gone(run->child, /*starting=*/true)) co_return gone;
    if (co_await probe_xray_socks_auth(run->record)) {
      co_await pause(kProbePause);
      if (auto gone = child_gone(run->child, /*starting=*/true)) co_return gone;
      if (co_await probe_xray_socks_auth(run->record)) co_return std::nullopt;
    }
    if (steady_clock::now() >= deadline) {
      co_return xray_start_failed_json(
          Error(ErrorKind::TimedOut, fmt::format("Xray-core did not open its inbound 127.0.0.1:{} to the worker's "
                                                 "credentials within {} {}",
                                                 run->record.local_port, duration_text(limit),
                                                 text::limit_source(kReadinessSetting, run->readiness))));
    }
    co_await pause(kProbePause);
  }
}

// Every 500 ms until a stop: nothing when the record or its browser was
// missing in two checks in a row, the failure when Xray-core ended.
asio::awaitable<std::optional<Error>> supervise_xray_child(XrayRun* run) {
  int missing_record = 0;
  int missing_browser = 0;
  bool unreadable = false;
  for (;;) {
    if (auto gone = child_gone(run->child)) co_return gone;
    auto check = [path = &run->config_path] { return look_at_xray_worker_record(*path); };
    const XrayRecordLook seen = co_await on_records_thread(std::move(check));
    if (seen.unreadable) {
      // Neither gone nor there: the two looks in a row that end the worker
      // are the next two that can be made. Said once for each such spell.
      if (!unreadable) {
        LOG_WARN(log::target::app, "Xray worker {} could not look at its record or browser: {}; it keeps running and "
                 "looks again", run->record.id, seen.unreadable->text());
      }
      unreadable = true;
    } else if (!seen.present) {
      unreadable = false;
      if (++missing_record >= 2) {
        LOG_INFO(log::target::app, "Xray worker record {} was removed; worker exiting",
                 text::utf8_lossy(run->config_path.string()));
        co_return std::nullopt;
      }
    } else {
      unreadable = false;
      missing_record = 0;
      if (!seen.browser_gone) {
        missing_browser = 0;
      } else if (++missing_browser >= 2) {
        LOG_INFO(log::target::app, "Browser PID {} for Xray worker {} is gone; worker exiting", seen.browser_pid,
                 run->record.id);
        co_return std::nullopt;
      }
    }
    co_await pause(kSupervisePeriod);
  }
}

// Names a live process in the record (its pid and start time, through the
// given fields) and saves the worker's fields, or claims the record.
std::optional<Error> record_process_and_save(XrayRun* run, std::optional<std::uint32_t> XrayWorkerConfig::*pid,
                                             std::optional<std::uint64_t> XrayWorkerConfig::*start_time,
                                             std::uint32_t process, std::optional<std::uint64_t> started,
                                             bool claim) {
  run->record.*pid = process;
  if (!started) started = platform::process_start_time_with_retries(process);
  if (!started) return xray_coded_error(kXrayStartFailed);
  run->record.*start_time = *started;
  auto saved = claim ? claim_xray_worker_record(run->record, run->config_path)
                     : save_xray_worker_state(run->record, run->config_path);
  if (!saved) return xray_start_failed_json(saved.error());
  if (claim) run->claimed = true;
  return std::nullopt;
}

// The run up to the start of Xray-core: a failure leaves the record as last
// saved, and the run's end removes the runtime configuration it wrote. On
// success the run's child is Xray-core and the record names it.
asio::awaitable<std::optional<Error>> start_xray(XrayRun* run) {
  XrayWorkerConfig& record = run->record;
  record.xray_pid.reset();
  record.xray_pid_start_time.reset();
  record.ready = false;
  auto claim = [run] {
    return record_process_and_save(run, &XrayWorkerConfig::pid, &XrayWorkerConfig::pid_start_time,
                                   static_cast<std::uint32_t>(::getpid()), std::nullopt, /*claim=*/true);
  };
  if (auto failed = co_await on_records_thread(std::move(claim))) co_return failed;

  auto link = parse_share_link(record.vless_uri);
  if (!link) co_return vless_error_into_cli_error(link.error());
  XrayInboundAuth auth{record.username, record.password, record.local_port};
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
  // Xray-core is looked for before its configuration, which holds the
  // inbound's password and the share link, is written: without it nothing
  // is. The version check (once per process) waits for its child here, for
  // at most PELKO_PROXY_VERSION_CHECK_MS.
  auto exe = locate_xray_executable();
  if (!exe) co_return exe.error();
  auto write = [id = &record.id, text = &bytes.value()] { return write_xray_runtime_config(*id, *text); };
  if (auto written = co_await on_records_thread(std::move(write)); !written) {
    co_return xray_start_failed_json(written.error());
  }
  run->runtime_written = true;
  const auto runtime_path = xray_runtime_config_path(record.id);
  // Started from this thread, which lives as long as the process: Xray-core's
  // parent-death signal follows the thread that started it.
  platform::OwnedChildSpawn spawn{*exe, {"run", "-c", runtime_path.string()},
                                  platform::clear_child_proxy_environment()};
  auto started = platform::OwnedChild::start(spawn);
  if (!started) co_return xray_start_failed_json(started.error());
  run->child = std::move(started).value();

  // Read at once: a child that ends at once soon has no start time to read.
  const auto child_pid = static_cast<std::uint32_t>(run->child.pid());
  const auto child_started = platform::process_start_time(child_pid);
  auto name_child = [run, child_pid, child_started] {
    return record_process_and_save(run, &XrayWorkerConfig::xray_pid, &XrayWorkerConfig::xray_pid_start_time,
                                   child_pid, child_started, /*claim=*/false);
  };
  co_return co_await on_records_thread(std::move(name_child));
}

// Ends Xray-core and removes the worker's files. A worker that has served
// leaves its stop marker in their place; one that never got ready leaves
// none, so that its id can be started again once the cause is mended. The
// failure: a stop marker that could not be left.
asio::awaitable<std::optional<Error>> stop_xray(XrayRun* run, bool leave_marker = true) {
  run->child.kill_and_reap();
  auto remove = [id = &run->record.id, leave_marker]() -> std::optional<Error> {
    if (!leave_marker) {
      remove_xray_worker_files(*id);
      return std::nullopt;
    }
    auto deleted = delete_xray_worker(*id);
    if (!deleted) return deleted.error();
    return std::nullopt;
  };
  co_return co_await on_records_thread(std::move(remove));
}

// The run from the record's load to its end: nothing on a normal stop, else
// the failure. From the readiness wait on, every end stops Xray-core and
// removes the worker's files.
asio::awaitable<std::optional<Error>> run_until_stopped(XrayRun* run) {
  // The record, then the id: one worker per id, wherever its record lies (a
  // second one would remove the first one's files when it ends).
  std::optional<Error> refused;
  auto load_and_hold = [run, &refused] {
    auto loaded = read_xray_worker_config(run->config_path);
    if (!loaded) {
      refused = loaded.error();
      return;
    }
    run->record = std::move(loaded).value();
    auto held = hold_xray_worker_id(run->record.id);
    if (!held) {
      refused = held.error();
      return;
    }
    run->id_lock = std::move(held).value();
  };
  co_await on_records_thread(std::move(load_and_hold));
  if (refused) co_return xray_start_failed_json(*refused);
  if (auto taken = inbound_port_taken(run->record.local_port)) co_return xray_start_failed_json(*taken);

  if (auto failed = co_await start_xray(run)) co_return failed;

  bool served = false;
  std::optional<Error> outcome = co_await wait_for_xray_ready(run);
  if (!outcome) {
    run->record.ready = true;
    auto save = [run] { return save_xray_worker_state(run->record, run->config_path); };
    if (auto saved = co_await on_records_thread(std::move(save)); !saved) {
      outcome = xray_start_failed_json(saved.error());
    } else {
      served = true;
      LOG_INFO(log::target::app, "Xray worker {} ready: Xray-core (pid {}) serves 127.0.0.1:{}", run->record.id,
               run->child.pid(), run->record.local_port);
      outcome = co_await supervise_xray_child(run);
    }
  }
  std::optional<Error> unmarked = co_await stop_xray(run, /*leave_marker=*/served);
  if (unmarked && outcome) {
    LOG_ERROR(log::target::app, "Xray worker {}: {}", run->record.id, unmarked->text());
  }
  if (unmarked && !outcome) outcome = xray_start_failed_json(*unmarked);
  co_return outcome;
}

// Once Xray-core is gone and the files are as the end leaves them, the id's
// lock file goes: removed while still locked, so that no second worker of
// the id can start before this one has let go. The runtime configuration
// this run wrote goes first, whatever the end: a start that failed before
// Xray-core was ready (Xray-core could not be started, its start could not
// be recorded, an exception) leaves the record but not the inbound's
// password and the share link.
asio::awaitable<void> free_xray_worker_id(XrayRun* run) {
  auto remove = [run] {
    if (run->runtime_written) remove_xray_runtime_config(run->record.id);
    run->id_lock.remove_and_release();
  };
  co_await on_records_thread(std::move(remove));
}

const char* signal_name(int number) { return number == SIGINT ? "SIGINT" : "SIGTERM"; }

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
  const auto executor = co_await asio::this_coro::executor;
  // From here on an end requested from outside is taken like the removal of
  // the record.
  asio::signal_set stop_signals(executor, SIGTERM, SIGINT);
  XrayRun run;
  run.config_path = std::move(config_path);
  // Read first, so that a setting that is ignored is named whatever follows.
  run.readiness = readiness_deadline();

  auto [order, failure, outcome, signal_error, signal_number] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, run_until_stopped(&run), asio::deferred),
                                                       stop_signals.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !signal_error) {
    LOG_INFO(log::target::app, "Received {}; Xray worker {} stopping", signal_name(signal_number),
             run.claimed ? run.record.id : std::string("(not started)"));
    // A run that never claimed its record leaves the files to the worker that did.
    std::optional<Error> unmarked;
    if (run.claimed) {
      unmarked = co_await stop_xray(&run);
    } else {
      run.child.kill_and_reap();
    }
    co_await free_xray_worker_id(&run);
    if (unmarked) co_return xray_start_failed_json(*unmarked);
    co_return std::nullopt;
  }
  run.child.kill_and_reap();
  if (failure) outcome = xray_start_failed_json(failure_error(failure));
  co_await free_xray_worker_id(&run);
  co_return std::move(outcome);
}

}  // namespace pelko::xray
