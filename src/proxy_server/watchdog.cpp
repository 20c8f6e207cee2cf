#include "proxy_server/watchdog.hpp"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/thread_start.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/process_info.hpp"
#include "proxy_storage/proxy_config.hpp"
#include "relay/log_gate.hpp"

namespace pelko::proxy_server {
namespace {

constexpr auto kDefaultPeriod = std::chrono::seconds(15);
constexpr auto kMinPeriod = std::chrono::milliseconds(100);
constexpr std::uint64_t kClaimWindowSecs = 300;
// A record that exists but does not parse is read again after this pause
// before it counts as removed (a writer may be replacing it right now).
constexpr auto kInvalidRecheck = std::chrono::milliseconds(100);

const auto kTarget = log::target::proxy_server;

}  // namespace

std::chrono::milliseconds parse_watchdog_interval(const char* value) {
  if (value == nullptr || !text::is_valid_utf8(value)) return kDefaultPeriod;
  std::string_view s = text::trim_unicode(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return kDefaultPeriod;
  std::uint64_t value_ms = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPeriod;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value_ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultPeriod;
    value_ms = value_ms * 10 + digit;
  }
  // Periods beyond what a duration holds are as good as "never".
  constexpr std::uint64_t kCap = std::uint64_t{1} << 52;
  auto period = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value_ms, kCap)));
  return std::max(period, std::chrono::milliseconds(kMinPeriod));
}

std::chrono::milliseconds watchdog_interval_from_env() {
  return parse_watchdog_interval(std::getenv("PELKO_PROXY_WATCHDOG_INTERVAL_MS"));
}

bool is_proxy_sidecar_path(const std::string& path) {
  std::string stem = text::to_lower_ascii(text::utf8_lossy(platform::file_stem(path)));
  return stem.find("proxy") != std::string::npos;
}

void exit_if_proxy_sidecar() {
  auto exe = platform::executable_path();
  if (!exe) return;
  if (is_proxy_sidecar_path(exe->string())) {
    std::fflush(stdout);
    ::_exit(0);
  }
}

void worker_watchdog_loop(const std::string& id, std::chrono::milliseconds period,
                          const std::function<void()>& before_exit) {
  auto end_worker = [&] {
    if (before_exit) {
      try {
        before_exit();
      } catch (const std::exception& e) {
        LOG_DEBUG(kTarget, "Watchdog: the last step before exit failed: {}", e.what());
      }
    }
    exit_if_proxy_sidecar();
  };
  bool browser_missed = false;
  // One look at the record; true when the worker is to end.
  auto round = [&] {
    auto lookup = proxy_storage::lookup_proxy_config(id);
    if (lookup.state == proxy_storage::RecordState::Invalid) {
      std::this_thread::sleep_for(kInvalidRecheck);
      lookup = proxy_storage::lookup_proxy_config(id);
      if (lookup.state == proxy_storage::RecordState::Invalid) lookup.state = proxy_storage::RecordState::Missing;
    }
    // A read this process could not make (out of descriptors while it serves
    // many connections, say) tells nothing of the record: the worker serves
    // on and the next round reads again.
    if (lookup.state == proxy_storage::RecordState::Unavailable) {
      relay::warn_throttled(kTarget, "watchdog-record",
                            fmt::format("Watchdog could not read proxy config {}: {}; the worker keeps serving and "
                                        "reads it again next period",
                                        id, lookup.failure->text()));
      return false;
    }
    if (lookup.state != proxy_storage::RecordState::Found) {
      LOG_INFO(kTarget, "Proxy config {} was removed; worker exiting", id);
      return true;
    }
    const auto& config = *lookup.config;
    std::uint64_t age = proxy_storage::proxy_id_age_secs(id);
    if (config.browser_pid && *config.browser_pid != 0) {
      auto look = platform::look_up_process_start_time(*config.browser_pid);
      if (!look) {
        // Neither alive nor gone: the two looks in a row that end the worker
        // are the next two that could be made.
        relay::warn_throttled(kTarget, "watchdog-browser",
                              fmt::format("Watchdog could not look up browser PID {} for config {}: {}; the worker "
                                          "keeps serving and looks again next period",
                                          *config.browser_pid, id, look.error().text()));
        return false;
      }
      const auto& started = *look;
      bool alive = started.has_value() &&
                   (!config.browser_pid_start_time || *started == *config.browser_pid_start_time);
      if (alive) {
        browser_missed = false;
        return false;
      }
      if (!browser_missed) {
        browser_missed = true;
        return false;
      }
      LOG_INFO(kTarget, "Browser PID {} for config {} is gone; worker exiting", *config.browser_pid, id);
      proxy_storage::delete_proxy_config(id);
      return true;
    }
    if (age >= kClaimWindowSecs) {
      LOG_INFO(kTarget, "Config {} was never claimed by a browser within the launch window; worker exiting", id);
      proxy_storage::delete_proxy_config(id);
      return true;
    }
    browser_missed = false;
    return false;
  };
  for (;;) {
    std::this_thread::sleep_for(period);
    bool ending = false;
    // A round that fails is logged; the next one looks again.
    if (run_round([&] { ending = round(); }) && ending) {
      end_worker();
      return;
    }
  }
}

}  // namespace pelko::proxy_server
