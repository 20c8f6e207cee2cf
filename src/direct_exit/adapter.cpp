#include "direct_exit/adapter.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_start.hpp"
#include "direct_exit/addresses.hpp"
#include "platform/socket_pin.hpp"

namespace pelko::direct_exit {
namespace {

constexpr auto kSnapshotMaxAge = std::chrono::seconds(5);

constexpr std::string_view kVirtualAdapterWords[] = {
    "wintun",  "wireguard", "tap-windows", "tap-win",   "hiddify",  "clash",   "mihomo",
    "sing-box", "singbox",  "cloudflare",  "warp",      "openvpn",  "tailscale", "zerotier",
    "netch",   "outline",   "tun2socks",   "hysteria",  "meta tun", "hiddify tun",
};

bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_private(const Ipv4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168) ||
         (ip[0] == 100 && ip[1] >= 64 && ip[1] <= 127);
}

bool is_candidate_address(const Ipv4& ip) {
  if (ip[0] == 127) return false;
  if (ip[0] == 169 && ip[1] == 254) return false;
  if (ip == Ipv4{0, 0, 0, 0}) return false;
  return !is_fake_ipv4(ip);
}

// The last choice and when it was taken. Readers copy the pointer under a
// lock held for nothing else; no lock is held while the kernel is asked.
struct Entry {
  TimePoint taken_at{};
  std::shared_ptr<const DirectExitSettings> settings;  // the settings it was taken under
  std::optional<PhysicalAdapter> adapter;
};

// A snapshot this old is taken again on a thread of its own, so that under
// steady use no caller finds it expired and scans on its own thread.
constexpr auto kRefreshAhead = std::chrono::seconds(4);

class SnapshotState {
 public:
  std::shared_ptr<const Entry> load() {
    std::lock_guard lock(mutex_);
    return entry_;
  }
  // Keeps the newer of the current entry and `e`.
  void publish(std::shared_ptr<const Entry> e) {
    std::lock_guard lock(mutex_);
    if (!entry_ || entry_->taken_at <= e->taken_at) entry_ = std::move(e);
  }
  // Takes a new snapshot on a short-lived thread of its own; requests while
  // one is under way are folded into it. The thread is started by the
  // requester, so it asks the kernel in the requester's network namespace.
  // The error says why no thread could be started.
  Result<void> request_refresh();

 private:
  std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
  bool refreshing_ = false;
};

SnapshotState& snapshot_state() {
  static SnapshotState* s = new SnapshotState();
  return *s;
}

std::atomic<std::uint64_t> g_enumerations{0};

// The adapter the kernel's interfaces give, or the error that kept the
// kernel from being asked for want of this process's own descriptors or
// memory (is_local_resource_error), which says nothing of the adapters.
Result<std::optional<PhysicalAdapter>> enumerate(const DirectExitSettings& s) {
  auto interfaces = platform::list_interfaces();
  if (!interfaces) {
    if (is_local_resource_error(interfaces.error())) return interfaces.error();
    return std::optional<PhysicalAdapter>();
  }
  if (s.adapter) {
    for (const auto& itf : *interfaces) {
      if (itf.name == *s.adapter && !itf.ipv4.empty()) {
        return std::optional<PhysicalAdapter>(PhysicalAdapter{itf.name, itf.ipv4.front(), itf.index});
      }
    }
    return std::optional<PhysicalAdapter>();
  }
  return select_physical_adapter(*interfaces);
}

// A new snapshot; nullptr when the kernel could not be asked for want of this
// process's own descriptors or memory: the last snapshot then stands.
std::shared_ptr<const Entry> take_snapshot() {
  auto e = std::make_shared<Entry>();
  e->taken_at = now();
  e->settings = settings();
  auto adapter = enumerate(*e->settings);
  if (!adapter) {
    LOG_DEBUG(log::target::direct_exit, "Adapter snapshot not taken: {}", adapter.error().text());
    return nullptr;
  }
  e->adapter = std::move(adapter).value();
  return e;
}

Result<void> SnapshotState::request_refresh() {
  {
    std::lock_guard lock(mutex_);
    if (refreshing_) return {};
    refreshing_ = true;
  }
  auto done = [this] {
    std::lock_guard lock(mutex_);
    refreshing_ = false;
  };
  auto thread = start_named_thread("adapters", [this, done] {
    bool taken = false;
    (void)run_round([&] {
      if (auto e = take_snapshot()) {
        publish(std::move(e));
        taken = true;
      }
    });
    // A failed refresh leaves the way open for the next one.
    done();
    // Counted once published, so that a test seeing the count sees the snapshot.
    if (taken) g_enumerations.fetch_add(1, std::memory_order_relaxed);
  });
  if (!thread) {
    // No thread now: the snapshot expires and its next reader takes it.
    LOG_WARN(log::target::direct_exit, "Adapter snapshot not refreshed: {}", thread.error().text());
    done();
    return thread.error();
  }
  // Detached: the process ends with _exit while one may run.
  thread->detach();
  return {};
}

}  // namespace

bool is_virtual_adapter_name(std::string_view name) {
  std::string lower = text::to_lower_ascii(name);
  for (auto word : kVirtualAdapterWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !is_alnum_ascii(lower[i])) ++i;
    std::size_t start = i;
    while (i < lower.size() && is_alnum_ascii(lower[i])) ++i;
    std::string_view word(lower.data() + start, i - start);
    if (word.empty()) continue;
    if (word == "meta" || word.starts_with("tun") || word.starts_with("tap")) return true;
    if (word.starts_with("wg") && word.size() <= 4) return true;
  }
  return false;
}

std::optional<PhysicalAdapter> select_physical_adapter(const std::vector<platform::NetInterface>& interfaces) {
  std::optional<PhysicalAdapter> with_gateway;
  std::optional<PhysicalAdapter> without_gateway;
  for (const auto& itf : interfaces) {
    if (itf.loopback || itf.tunnel || !itf.running) continue;
    if (is_virtual_adapter_name(itf.name) || is_virtual_adapter_name(itf.alias)) continue;
    auto& slot = itf.has_gateway ? with_gateway : without_gateway;
    for (const auto& ip : itf.ipv4) {
      if (!is_candidate_address(ip)) continue;
      if (!slot || is_private(ip)) slot = PhysicalAdapter{itf.name, ip, itf.index};
    }
  }
  return with_gateway ? with_gateway : without_gateway;
}

std::optional<PhysicalAdapter> physical_adapter_snapshot() {
  auto& state = snapshot_state();
  auto e = state.load();
  TimePoint t = now();
  // A snapshot taken under other settings (tests replace them) is not used.
  if (e && e->settings == settings() && t - e->taken_at < kSnapshotMaxAge) {
    if (t - e->taken_at >= kRefreshAhead) (void)state.request_refresh();
    return e->adapter;
  }
  // First use, or unused for a while: this caller asks the kernel itself,
  // holding no lock, so no other thread waits for it.
  auto fresh = take_snapshot();
  if (!fresh) {
    // Out of descriptors, say: the adapter chosen last is still the best
    // answer (one chosen under other settings is none).
    if (e && e->settings == settings()) return e->adapter;
    return std::nullopt;
  }
  state.publish(fresh);
  g_enumerations.fetch_add(1, std::memory_order_relaxed);
  return fresh->adapter;
}

Result<void> warm_physical_adapter_snapshot() { return snapshot_state().request_refresh(); }

Result<void> pin_socket_to_interface(int fd, std::uint32_t if_index, std::string_view label) {
  if (if_index == 0) return Error(ErrorKind::AddrNotAvailable, "Missing physical interface");
  auto pinned = platform::bind_socket_to_interface(fd, if_index);
  if (!pinned) return pinned;
  LOG_DEBUG(log::target::direct_exit, "DIRECT {} pinned to ifIndex {}", label, if_index);
  return {};
}

std::uint64_t adapter_enumerations() { return g_enumerations.load(std::memory_order_relaxed); }

}  // namespace pelko::direct_exit
