#include "direct_exit/backoff.hpp"

#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "direct_exit/settings.hpp"

namespace pelko::direct_exit {
namespace {

constexpr std::size_t kPruneAbove = 2048;
constexpr auto kPruneAge = std::chrono::seconds(60);

struct DialFailure {
  TimePoint last_failure;
  std::uint32_t failures = 0;
};

struct Backoff {
  std::mutex mutex;
  std::unordered_map<std::string, DialFailure> hosts;
};

Backoff& backoff() {
  static Backoff* b = new Backoff();
  return *b;
}

std::chrono::seconds window(std::uint32_t failures) {
  std::uint32_t exp = failures < 5 ? failures : 5;
  auto secs = std::chrono::seconds(1LL << exp);
  return secs > std::chrono::seconds(30) ? std::chrono::seconds(30) : secs;
}

}  // namespace

std::optional<std::chrono::nanoseconds> direct_dial_backoff_remaining(std::string_view host) {
  auto& b = backoff();
  std::lock_guard lock(b.mutex);
  auto it = b.hosts.find(std::string(host));
  if (it == b.hosts.end()) return std::nullopt;
  auto elapsed = now() - it->second.last_failure;
  if (elapsed < std::chrono::nanoseconds::zero()) elapsed = std::chrono::nanoseconds::zero();
  auto w = window(it->second.failures);
  if (elapsed >= w) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(w - elapsed);
}

void record_direct_dial_failure(std::string_view host) {
  auto& b = backoff();
  std::lock_guard lock(b.mutex);
  auto t = now();
  if (b.hosts.size() > kPruneAbove) {
    std::erase_if(b.hosts, [&](const auto& kv) { return t - kv.second.last_failure >= kPruneAge; });
  }
  auto& entry = b.hosts[std::string(host)];
  entry.last_failure = t;
  if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
}

void clear_direct_dial_failure(std::string_view host) {
  auto& b = backoff();
  std::lock_guard lock(b.mutex);
  b.hosts.erase(std::string(host));
}

void clear_direct_dial_backoff() {
  auto& b = backoff();
  std::lock_guard lock(b.mutex);
  b.hosts.clear();
}

}  // namespace pelko::direct_exit
