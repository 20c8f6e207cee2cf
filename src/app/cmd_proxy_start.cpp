#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/proxy_start.hpp"
#include "app/startup.hpp"
#include "app/worker_entries.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/sockets.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/paths.hpp"
#include "platform/process_info.hpp"
#include "platform/spawn.hpp"
#include "proxy_runner/sidecar.hpp"
#include "proxy_runner/workers.hpp"
#include "relay/log_gate.hpp"
#include "proxy_server/run_loop.hpp"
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

std::uint16_t free_local_port() {
  int fd = -1;
  try {
    fd = open_cloexec_socket(AF_INET, SOCK_STREAM, 0);
  } catch (const Error& e) {
    panic_formatted(fmt::format("failed to create a socket: {}", e.text()));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    panic_formatted(fmt::format("failed to find a free port: {}", os_error_text(e)));
  }
  ::close(fd);
  return ntohs(sa.sin_port);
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

std::string exit_status_text(const platform::CaptureResult& r) {
  if (r.term_signal != 0) return fmt::format("signal: {}", r.term_signal);
  return fmt::format("exit code: {}", r.exit_code);
}

// The once-per-process check that the worker executable is this version.
Result<void> verify_sidecar() {
  auto exe = proxy_runner::locate_sidecar_executable(proxy_runner::kWorkerName);
  if (!exe) {
    LOG_ERROR(kTarget, "Failed to locate pelko-proxy for version verification: {}", exe.error().text());
    return proxy_runner::sidecar_missing_json();
  }
  auto run = platform::run_capture(exe.value(), {"--version"}, proxy_runner::version_check_limit());
  if (!run) {
    LOG_ERROR(kTarget, "Failed to run {} for version verification: {}", exe.value().string(), run.error().text());
    return proxy_runner::sidecar_version_mismatch_json();
  }
  auto version = proxy_runner::parse_sidecar_version_line(run->out);
  if (!run->timed_out && run->exit_code == 0 && version && *version == proxy_runner::kProgramVersion) {
    g_sidecar_verified = true;
    return {};
  }
  LOG_ERROR(kTarget, "pelko-proxy version mismatch: expected {}, got {}; status={}, stdout={}, stderr={}",
            proxy_runner::kProgramVersion, proxy_server::optional_text(version), exit_status_text(*run),
            text::utf8_lossy(run->out), text::utf8_lossy(run->err));
  return proxy_runner::sidecar_version_mismatch_json();
}

[[noreturn]] void fail(const std::string& text) {
  std::cerr << "Failed to start proxy: " << text << "\n";
  exit_process(1);
}

}  // namespace

std::string compose_upstream_url(const std::string& type, const std::string& host, std::uint16_t port,
                                 const std::optional<std::string>& username,
                                 const std::optional<std::string>& password) {
  std::string out = text::to_lower_unicode(type) + "://";
  if (username) {
    out += url::percent_encode(*username);
    if (password) out += ":" + url::percent_encode(*password);
    out += "@";
  }
  out += url_host(host) + ":" + std::to_string(port);
  return out;
}

std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    return "[" + host + "]";
  }
  return host;
}

std::optional<std::string> check_upstream_parts(const std::string& type, const std::string& host) {
  bool scheme_ok = !type.empty() && std::isalpha(static_cast<unsigned char>(type[0]));
  for (char c : type) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme_ok = false;
  }
  if (!scheme_ok) return "invalid value for '--type': not a URL scheme";
  if (host.empty()) return "invalid value for '--host': empty";
  for (unsigned char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c <= 0x20 || c == 0x7F) {
      return "invalid value for '--host': it may hold a host name or address only";
    }
  }
  return std::nullopt;
}

bool url_has_credentials(const std::string& text) {
  auto u = url::parse(text);
  return u && (!u->username.empty() || !u->password.empty());
}

std::vector<std::string> parse_bypass_rules(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> rules;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return {};
    rules.push_back(v.get<std::string>());
  }
  return rules;
}

int run_proxy_start(const ProxyStartOptions& o) {
  // The upstream text.
  std::optional<std::string> upstream;
  if (o.host && o.proxy_port && o.type) {
    if (auto bad = check_upstream_parts(*o.type, *o.host)) {
      std::cerr << "error: " << *bad << "\n";
      return 2;
    }
    auto user = env_text("PELKO_PROXY_USERNAME");
    auto pass = env_text("PELKO_PROXY_PASSWORD");
    upstream = compose_upstream_url(*o.type, *o.host, *o.proxy_port, user, pass);
  } else if (o.upstream) {
    if (url_has_credentials(*o.upstream)) {
      std::cerr << "Credentialed upstream URLs are not accepted as process arguments\n";
      return 2;
    }
    upstream = *o.upstream;
  }
  std::vector<std::string> bypass = o.bypass_rules ? parse_bypass_rules(*o.bypass_rules) : std::vector<std::string>{};

  // The worker executable, checked once per process.
  std::optional<std::filesystem::path> worker_exe;
  if (auto found = proxy_runner::locate_sidecar_executable(proxy_runner::kWorkerName)) worker_exe = found.value();
  if (worker_exe && !g_sidecar_verified) {
    auto check = verify_sidecar();
    if (!check) {
      LOG_WARN(kTarget, "vesk-proxy sidecar unusable ({}); running the local proxy inside Vesk.exe",
               check.error().text());
      worker_exe.reset();
    }
  }

  // A new record.
  proxy_storage::ProxyConfig config;
  config.id = proxy_storage::generate_proxy_id();
  config.upstream_url = upstream.value_or("DIRECT");
  config.local_port = o.port ? *o.port : free_local_port();
  config.profile_id = o.profile_id;
  config.bypass_rules = std::move(bypass);
  config.blocklist_file = o.blocklist_file;
  config.dns_allowlist_mode = o.dns_allowlist_mode;
  config.local_protocol = o.local_protocol;
  if (auto saved = proxy_storage::save_proxy_config(config); !saved) fail(saved.error().text());
  if (config.profile_id) {
    LOG_INFO(kTarget, "Saved proxy config {} with profile_id: {}", config.id, *config.profile_id);
  } else {
    LOG_INFO(kTarget, "Saved proxy config {} without profile_id", config.id);
  }

  if (worker_exe) {
    // A detached worker process.
    auto log_path = platform::temp_dir() / fmt::format("pelko-proxy-{}.log", config.id);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd >= 0) ::fchmod(log_fd, 0600);
    proxy_runner::prune_stale_proxy_logs(platform::temp_dir(), kLogsKept);
    if (log_fd >= 0) LOG_INFO(kTarget, "Proxy worker stderr will be logged to: {}", log_path.string());
    std::error_code abs_ec;
    auto cache = std::filesystem::absolute(proxy_storage::cache_dir(), abs_ec);
    if (abs_ec) cache = proxy_storage::cache_dir();
    platform::EnvEdits env{{"VIVEZIVIVAZI_CACHE_DIR", cache.string()},
                           {"PELKO_PROXY_USERNAME", std::nullopt},
                           {"PELKO_PROXY_PASSWORD", std::nullopt}};
    env = proxy_runner::clear_child_proxy_environment(std::move(env));
    auto child = platform::spawn_detached(
        {*worker_exe, {"proxy-worker", "start", "--id", config.id}, std::move(env), log_fd});
    if (log_fd >= 0) ::close(log_fd);
    if (!child) fail(child.error().text());
    const auto pid = static_cast<std::uint32_t>(child.value());
    platform::set_process_nice(child.value(), -5);
    proxy_runner::register_worker_process(config.id, pid);
    // Only the pid changes: the worker may have published its address already.
    if (!proxy_storage::patch_proxy_config(config.id, [&](proxy_storage::ProxyConfig& c) { c.pid = pid; })) {
      fail("Failed to write the process id into the proxy config");
    }
  } else {
    // The worker runs inside this process.
    LOG_INFO(kTarget, "vesk-proxy sidecar not found; running the local proxy inside Vesk.exe (single-file mode)");
    clear_proxy_environment();
    install_worker_entries();
    proxy_runner::spawn_in_process_proxy_worker(config);
  }

  // Wait until the worker has published its address and accepts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto current = proxy_storage::load_proxy_config(config.id);
    if (!current || !current->local_url || current->local_url->empty() || !current->local_port) continue;
    if (!connect_within(*current->local_port, std::chrono::milliseconds(100))) continue;
    nlohmann::ordered_json answer;
    answer["id"] = current->id;
    answer["localPort"] = *current->local_port;
    answer["localUrl"] = *current->local_url;
    answer["upstreamUrl"] = relay::redact_url_for_log(current->upstream_url);
    std::cout << json::dump_compact(answer) << "\n";
    exit_process(0);
  }

  // Give up.
  std::string diagnostic;
  auto last = proxy_storage::load_proxy_config(config.id);
  if (!last) {
    diagnostic = fmt::format("Config not found for id: {}", config.id);
  } else {
    bool running = last->pid && platform::process_start_time(*last->pid).has_value();
    diagnostic = fmt::format(
        "Config: id={}, local_url={}, local_port={}, pid={}, process_running={}", last->id,
        proxy_server::optional_text(last->local_url),
        proxy_server::optional_number(last->local_port),
        proxy_server::optional_number(last->pid), running);
  }
  proxy_runner::stop_proxy_worker(config.id);
  fail("Proxy worker failed to start in time. " + diagnostic);
}

}  // namespace pelko::app
