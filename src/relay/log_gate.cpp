/*
 * Rate-limits warnings per key: a mutex-guarded table maps each key to when it last logged and how
 * many calls were held back since then. should_log_throttled_at lets through the first call for a
 * key and then one per 30-second window, reporting the held-back count, and warn_throttled writes
 * through it. Once the table holds more than 2048 keys, each call first drops entries that have
 * not logged for 60 seconds.
 */
#include "relay/log_gate.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/log.hpp"
#include "common/url.hpp"

namespace pelko::relay {
namespace {

struct ThrottleEntry {
  std::chrono::steady_clock::time_point last_logged;
  std::uint64_t suppressed = 0;
};

constexpr auto kWindow = std::chrono::seconds(30);
constexpr auto kStale = std::chrono::seconds(60);
constexpr std::size_t kPruneAbove = 2048;

std::mutex g_mutex;
std::unordered_map<std::string, ThrottleEntry>& table() {
  // Allocated once and never deleted, so the table outlives static destruction.
  static auto* t = new std::unordered_map<std::string, ThrottleEntry>();
  return *t;
}

}  // namespace

std::pair<bool, std::uint64_t> should_log_throttled_at(std::string_view key,
                                                       std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(g_mutex);
  auto& map = table();
  // Below kPruneAbove stale keys stay; above it, every call scans the whole table.
  if (map.size() > kPruneAbove) {
    std::erase_if(map, [&](const auto& kv) { return now - kv.second.last_logged >= kStale; });
  }
  auto it = map.find(std::string(key));
  if (it != map.end()) {
    // Example: logged at t=0, calls at t=10 and t=29 are held back (counts 1, 2); at t=30 it logs
    // and returns 2.
    if (now - it->second.last_logged < kWindow) {
      ++it->second.suppressed;
      return {false, it->second.suppressed};
    }
    std::uint64_t held = it->second.suppressed;
    it->second.last_logged = now;
    it->second.suppressed = 0;
    return {true, held};
  }
  map.emplace(std::string(key), ThrottleEntry{now, 0});
  return {true, 0};
}

std::pair<bool, std::uint64_t> should_log_throttled(std::string_view key) {
  return should_log_throttled_at(key, std::chrono::steady_clock::now());
}

std::size_t log_gate_size() {
  std::lock_guard lock(g_mutex);
  return table().size();
}

void warn_throttled(std::string_view target, std::string_view key, std::string_view message) {
  auto [log_now, suppressed] = should_log_throttled(key);
  if (!log_now) return;
  if (suppressed > 0) {
    LOG_WARN(target, "{} ({} more suppressed in last 30s)", message, suppressed);
  } else {
    LOG_WARN(target, "{}", message);
  }
}

std::string redact_url_for_log(std::string_view text) {
  if (text.empty()) return "none";
  auto u = url::parse(text);
  if (!u || u->host.empty()) return "<redacted>";
  std::string out = u->scheme + "://" + u->host;
  // A port written but equal to the scheme's default is left out.
  if (u->port && u->port != url::default_port(u->scheme)) out += ":" + std::to_string(*u->port);
  return out;
}

}  // namespace pelko::relay
