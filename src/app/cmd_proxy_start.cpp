#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <concepts>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/library_check.hpp"
#include "app/proxy_start.hpp"
#include "app/startup.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/sockets.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "platform/paths.hpp"
#include "platform/process_info.hpp"
#include "platform/spawn.hpp"
#include "proxy_runner/sidecar.hpp"
#include "proxy_runner/workers.hpp"
#include "relay/log_gate.hpp"
#include "proxy_storage/cache_dir.hpp"
#include "proxy_storage/proxy_config.hpp"

namespace pelko::app {
namespace {

const auto kTarget = log::target::proxy_runner;
constexpr std::size_t kLogsKept = 20;
bool g_sidecar_verified = false;

// A variable that is set counts even when empty; one that is not UTF-8 does not.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A free port on 127.0.0.1, held by a bound socket (address reuse on, never
// listening) until the worker serves there. Held, the port is not handed to
// another bind of port 0 nor taken as the source port of a connection, which
// could otherwise happen while the worker starts; the worker, which binds
// with address reuse too, can bind it and listen meanwhile.
// A port given with --port is not held: no socket.
struct HeldPort {
  UniqueFd socket{};
  std::uint16_t port = 0;
};

HeldPort free_local_port() {
  HeldPort held;
  try {
    held.socket = UniqueFd(open_cloexec_socket(AF_INET, SOCK_STREAM, 0));
  } catch (const Error& e) {
    panic_formatted(fmt::format("failed to create a socket: {}", e.text()));
  }
  const int one = 1;
  ::setsockopt(held.socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(held.socket.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(held.socket.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    panic_formatted(fmt::format("failed to find a free port: {}", os_error_text(errno)));
  }
  held.port = ntohs(sa.sin_port);
  return held;
}

// A TCP connect to 127.0.0.1:port that completes within `limit`.
bool connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = -1;
  try {
    fd = open_cloexec_socket(AF_INET, SOCK_STREAM, 0);
  } catch (const Error&) {
    return false;  // no socket: the port counts as not answering
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The once-per-process check that the worker executable is this version.
// Only an answer fails it: an exit code other than 0, or another version (or
// none) in the output of a run that ended by itself, also while a process it
// started holds that output open. A run that cannot be made, runs out of
// time (a busy machine) or is ended by a signal proves nothing about the
// file: a warning says why and the start goes on; the worker's own readiness
// deadline still bounds it. Whatever the run started ends with the check.
Result<void> verify_sidecar() {
  auto exe = proxy_runner::locate_sidecar_executable(proxy_runner::kWorkerName);
  if (!exe) {
    LOG_ERROR(kTarget, "Failed to locate pelko-proxy for version verification: {}", exe.error().text());
    return proxy_runner::sidecar_missing_json();
  }
  // The file this process runs is this version: nothing to ask.
  if (platform::is_own_executable_file(exe.value())) {
    g_sidecar_verified = true;
    return {};
  }
  const auto limit = proxy_runner::version_check_setting();
  auto run = platform::run_check(exe.value(), {"--version"}, limit.value);
  if (auto why = platform::check_gave_no_answer(run, proxy_runner::kVersionCheckSetting, limit)) {
    LOG_WARN(kTarget, "Version check gave no answer: {} --version {}; the start goes on without it",
             exe.value().string(), *why);
    return {};
  }
  auto version = proxy_runner::parse_sidecar_version_line(run->out);
  if (run->exit_code == 0 && version && *version == proxy_runner::kProgramVersion) {
    g_sidecar_verified = true;
    return {};
  }
  if (version && *version == proxy_runner::kProgramVersion) {
    LOG_ERROR(kTarget,
              "pelko-proxy version check failed: the version matched ({}), but the run failed with exit code {}; "
              "stdout={}, stderr={}",
              *version, run->exit_code, text::utf8_lossy(run->out), text::utf8_lossy(run->err));
  } else {
    LOG_ERROR(kTarget, "pelko-proxy version mismatch: expected {}, got {}; status=exit code: {}, stdout={}, stderr={}",
              proxy_runner::kProgramVersion, version ? *version : std::string("no version line"), run->exit_code,
              text::utf8_lossy(run->out), text::utf8_lossy(run->err));
  }
  return proxy_runner::sidecar_version_mismatch_json();
}

// The worker executable to start, checked once per process. Without a usable
// one the start fails: a worker inside this command would end with it.
Result<std::filesystem::path> usable_worker_executable() {
  auto found = proxy_runner::locate_sidecar_executable(proxy_runner::kWorkerName);
  if (!found) {
    LOG_ERROR(kTarget, "No worker executable: {}", found.error().text());
    return proxy_runner::sidecar_missing_json();
  }
  if (!g_sidecar_verified) {
    if (auto check = verify_sidecar(); !check) return check.error();
  }
  return found.value();
}

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "Failed to start proxy: " << text << "\n";
  exit_process(1);
}

// How long a worker that the start gives up on has to end by itself (it
// saves its statistics on SIGTERM) before it is killed.
constexpr auto kAbandonGrace = std::chrono::seconds(1);

// A start that fails once it has saved its record removes it, waiting for
// the records lock as its other record steps do. What it cannot remove (the
// lock held by another process all that time) it names, with what to do:
// without a pid in it, no `proxy stop` removes that record.
[[noreturn]] void fail_and_remove_record(const std::string& id, const std::string& text) {
  auto removed = proxy_storage::remove_proxy_config(id);
  if (!removed) fail(fmt::format("{}; the record stays: {} (delete that file)", text, removed.error().text()));
  fail(text);
}

// A start that fails once its worker runs leaves no worker behind: the
// process it spawned (known by the pid of the spawn, whatever the record
// says and whatever the process runs by now) ends with its group and is
// reaped, and the record goes, as after any other failed start.
[[noreturn]] void fail_with_worker(const std::string& id, pid_t pid, const std::string& text) {
  platform::end_child_group(pid, kAbandonGrace);
  fail_and_remove_record(id, fmt::format("{}; the worker process (pid {}) was ended", text, pid));
}

proxy_storage::ProxyConfig new_record(const ProxyStartOptions& o, std::string upstream, std::uint16_t port) {
  proxy_storage::ProxyConfig config;
  config.id = proxy_storage::generate_proxy_id();
  config.upstream_url = std::move(upstream);
  config.local_port = port;
  config.profile_id = o.profile_id;
  if (o.bypass_rules) config.bypass_rules = parse_bypass_rules(*o.bypass_rules).value_or(std::vector<std::string>{});
  config.blocklist_file = o.blocklist_file;
  config.dns_allowlist_mode = o.dns_allowlist_mode;
  config.local_protocol = o.local_protocol;
  return config;
}

// A detached worker as started: its process, its log, and the reading end
// (non-blocking) of the pipe through which it tells why its start failed.
struct LaunchedWorker {
  pid_t pid = -1;
  std::filesystem::path log_path;
  bool log_created = false;
  int report_fd = -1;
};

// Starts the detached worker of a saved record and writes its pid into the
// record. A worker that cannot be started takes its record with it.
LaunchedWorker launch_worker(const proxy_storage::ProxyConfig& config, const std::filesystem::path& exe) {
  LaunchedWorker worker;
  worker.log_path = platform::temp_dir() / fmt::format("pelko-proxy-{}.log", config.id);
  int log_fd = ::open(worker.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd >= 0) ::fchmod(log_fd, 0600);
  worker.log_created = log_fd >= 0;
  if (log_fd >= 0) LOG_INFO(kTarget, "Proxy worker stderr will be logged to: {}", worker.log_path.string());
  std::error_code abs_ec;
  auto cache = std::filesystem::absolute(proxy_storage::cache_dir(), abs_ec);
  if (abs_ec) cache = proxy_storage::cache_dir();
  int report[2] = {-1, -1};
  const bool with_report = ::pipe2(report, O_CLOEXEC | O_NONBLOCK) == 0;
  platform::EnvEdits env{{"VIVEZIVIVAZI_CACHE_DIR", cache.string()},
                         {"PELKO_PROXY_USERNAME", std::nullopt},
                         {"PELKO_PROXY_PASSWORD", std::nullopt},
                         {kStartReportFdVariable, with_report ? std::optional<std::string>("3") : std::nullopt}};
  env = platform::clear_child_proxy_environment(std::move(env));
  auto child = platform::spawn_detached(
      {exe, {"proxy-worker", "start", "--id", config.id}, std::move(env), log_fd, with_report ? report[1] : -1});
  if (log_fd >= 0) ::close(log_fd);
  if (with_report) {
    ::close(report[1]);
    worker.report_fd = report[0];
  }
  if (!child) {
    // A task limit reached (EAGAIN), or a worker file that cannot be run:
    // the caller learns what could not be started.
    fail_and_remove_record(config.id,
                           fmt::format("cannot start the worker process {}: {}", exe.string(), child.error().text()));
  }
  worker.pid = child.value();
  const auto pid = static_cast<std::uint32_t>(child.value());
  platform::set_process_nice(child.value(), -5);
  proxy_runner::register_worker_process(config.id, pid);
  // Only the pid changes: the worker may have published its address already.
  if (auto written = proxy_storage::patch_proxy_config(config.id, [&](proxy_storage::ProxyConfig& c) { c.pid = pid; });
      !written) {
    fail_with_worker(config.id, worker.pid,
                     "Failed to write the process id into the proxy config: " + written.error().text());
  }
  return worker;
}

// What the worker wrote into its report pipe before it ended.
std::string read_report(int fd) {
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > 16384) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text::utf8_lossy(text);
}

// A worker that has ended before it served: its record goes, and the start
// fails with the worker's own reason.
[[noreturn]] void worker_ended(const std::string& id, const LaunchedWorker& worker, int status) {
  std::string cause = worker.report_fd >= 0 ? read_report(worker.report_fd) : std::string();
  if (cause.empty()) {
    cause = WIFSIGNALED(status) ? fmt::format("it was ended by signal {}", WTERMSIG(status))
                                : fmt::format("it exited with code {}", WEXITSTATUS(status));
  }
  std::string text = "Proxy worker exited before it was ready: " + cause;
  if (worker.log_created) text += fmt::format(" (worker log: {})", worker.log_path.string());
  fail_and_remove_record(id, text);
}

// The record once the worker has published its address and accepts a
// connection there; nullopt when that does not happen in time. The first
// pause ends 100 ms after the worker was started, whatever the command did
// meanwhile. A worker that ends meanwhile fails the start at once.
std::optional<proxy_storage::ProxyConfig> wait_until_serving(const std::string& id, const LaunchedWorker& worker,
                                                             std::chrono::steady_clock::time_point started) {
  std::this_thread::sleep_until(started + std::chrono::milliseconds(100));
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto current = proxy_storage::load_proxy_config(id);
    if (current && current->local_url && !current->local_url->empty() && current->local_port &&
        connect_within(*current->local_port, std::chrono::milliseconds(100))) {
      return current;
    }
    int status = 0;
    if (::waitpid(worker.pid, &status, WNOHANG) == worker.pid) worker_ended(id, worker, status);
  }
  return std::nullopt;
}

void print_answer(const proxy_storage::ProxyConfig& record) {
  nlohmann::ordered_json answer;
  answer["id"] = record.id;
  answer["localPort"] = *record.local_port;
  answer["localUrl"] = *record.local_url;
  answer["upstreamUrl"] = relay::redact_url_for_log(record.upstream_url);
  std::cout << json::dump_compact(answer) << "\n";
}

// A field of the record as a diagnostic shows it: its value, or None. A text
// that is empty or holds white space or control characters is quoted, so
// that the line stays one line and says where the value ends.
template <std::integral T>
std::string shown(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("None");
}
std::string shown(const std::optional<std::string>& value) {
  if (!value) return "None";
  const bool plain = !value->empty() && !text::contains_unicode_white_space(*value) &&
                     std::none_of(value->begin(), value->end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return plain ? *value : text::debug_quoted(*value);
}

// Ends a worker that did not come up and says what the record showed (the
// process still running or not at that moment; it is then ended).
[[noreturn]] void give_up(const std::string& id, const LaunchedWorker& worker) {
  std::string diagnostic;
  auto last = proxy_storage::load_proxy_config(id);
  if (!last) {
    diagnostic = fmt::format("Config not found for id: {}", id);
  } else {
    bool running = last->pid && platform::process_start_time(*last->pid).has_value();
    diagnostic = fmt::format("Config: id={}, local_url={}, local_port={}, pid={}, process_running={}", last->id,
                             shown(last->local_url), shown(last->local_port), shown(last->pid), running);
  }
  fail_with_worker(id, worker.pid, "Proxy worker failed to start in time. " + diagnostic);
}

// Options the worker would drop without a word are named to the caller.
void warn_about_options(const ProxyStartOptions& o) {
  for (const auto& warning : start_option_warnings(o)) std::cerr << "Warning: " << warning << "\n";
}

}  // namespace

int run_proxy_start(const ProxyStartOptions& o) {
  auto upstream = upstream_from_options(o, env_text("PELKO_PROXY_USERNAME"), env_text("PELKO_PROXY_PASSWORD"));
  if (!upstream) {
    std::cerr << upstream.error().text();
    return 2;
  }
  if (auto bad = check_profile_id(o.profile_id)) {
    std::cerr << *bad;
    return 2;
  }
  warn_about_options(o);
  // The worker inherits this process's open-file limit: one it cannot start
  // under fails the start before anything is opened, run or written.
  if (auto missing = missing_worker_descriptors()) fail(missing->text());
  auto worker_exe = usable_worker_executable();
  if (!worker_exe) fail(worker_exe.error().text());
  // What the dynamic loader would have refused at the worker's start, the
  // worker would otherwise meet in the middle of a session. The worker may
  // be another file than this one: that file is checked.
  if (auto problem = libraries_problem(worker_exe.value(), library_check_limit())) fail(*problem);

  // Held until the wait below is over (the command ends with it).
  const HeldPort found = o.port ? HeldPort{UniqueFd(), *o.port} : free_local_port();
  auto config = new_record(o, std::move(upstream.value()), found.port);
  if (auto saved = proxy_storage::save_proxy_config(config); !saved) {
    // The folder is named: a permission or disk problem is then plain to see.
    fail(fmt::format("cannot save the proxy record in {}: {}", proxy_storage::proxy_workers_dir().string(),
                     saved.error().text()));
  }
  if (config.profile_id) {
    LOG_INFO(kTarget, "Saved proxy config {} with profile_id: {}", config.id, *config.profile_id);
  } else {
    LOG_INFO(kTarget, "Saved proxy config {} without profile_id", config.id);
  }
  const LaunchedWorker worker = launch_worker(config, worker_exe.value());
  const auto started = std::chrono::steady_clock::now();
  // Old worker logs go while the new worker starts: with many workers
  // running, telling their logs from stale ones reads every process's
  // command line, which would otherwise delay the start itself. The new
  // worker's log, the newest, is one of the logs kept; as the log of a
  // running worker the pruning passes over it, so one fewer of the others
  // is kept.
  proxy_runner::prune_stale_proxy_logs(platform::temp_dir(), worker.log_created ? kLogsKept - 1 : kLogsKept);

  auto serving = wait_until_serving(config.id, worker, started);
  if (!serving) give_up(config.id, worker);
  print_answer(*serving);
  return 0;
}

}  // namespace pelko::app
