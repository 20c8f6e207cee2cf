#pragma once
// Live traffic counters of one proxy worker: the byte and request totals not
// yet persisted, and per-domain counters, held by the process-wide tracker.
//
// The totals are updated on every tunnel write: each thread adds to its own
// cache-line-sized shard with relaxed atomics and readers sum the shards.
// The per-domain map is split into shards by the domain's hash, each with its
// own small lock, touched once per request or tunnel end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelko::traffic {

namespace detail {
// A small number per thread, given on its first count; trackers map it onto
// their shards. Constant-initialised, so reading it is one TLS load.
inline thread_local std::size_t t_thread_index = static_cast<std::size_t>(-1);
std::size_t assign_thread_index() noexcept;
}  // namespace detail

struct DomainCounters {
  std::uint64_t request_count = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  friend bool operator==(const DomainCounters&, const DomainCounters&) = default;
};

// A reading of the three totals (sums over all shards).
struct TrafficTotals {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t requests = 0;
  friend bool operator==(const TrafficTotals&, const TrafficTotals&) = default;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A domain with its hash computed once (for the shard and the map lookup).
struct HashedDomain {
  std::size_t hash;
  std::string_view text;
};
struct DomainHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const HashedDomain& d) const noexcept { return d.hash; }
};
struct DomainEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const HashedDomain& a, std::string_view b) const noexcept { return a.text == b; }
  bool operator()(std::string_view a, const HashedDomain& b) const noexcept { return a == b.text; }
};
using DomainMap = std::unordered_map<std::string, DomainCounters, DomainHash, DomainEqual>;

class TrafficTracker {
 public:
  TrafficTracker(std::string proxy_id, std::optional<std::string> profile_id);
  TrafficTracker(const TrafficTracker&) = delete;
  TrafficTracker& operator=(const TrafficTracker&) = delete;

  const std::string& proxy_id() const noexcept { return proxy_id_; }
  const std::optional<std::string>& profile_id() const noexcept { return profile_id_; }
  // Names the traffic files: the profile id when present (even empty), else the proxy id.
  const std::string& key() const noexcept { return profile_id_ ? *profile_id_ : proxy_id_; }

  // Hot path: one relaxed atomic addition on this thread's shard, no lock.
  void add_bytes_sent(std::uint64_t n) noexcept { shard().bytes_sent.fetch_add(n, std::memory_order_relaxed); }
  void add_bytes_received(std::uint64_t n) noexcept {
    shard().bytes_received.fetch_add(n, std::memory_order_relaxed);
  }
  void add_requests(std::uint64_t n) noexcept { shard().requests.fetch_add(n, std::memory_order_relaxed); }

  // Sums of the shards (wrapping at 2^64). Readers may see a moment's mix.
  std::uint64_t bytes_sent() const noexcept;
  std::uint64_t bytes_received() const noexcept;
  std::uint64_t requests() const noexcept;
  TrafficTotals totals() const noexcept;

  // One request for `domain` plus its bytes: totals and the domain's entry.
  void record_domain_request(std::string_view domain, std::uint64_t sent, std::uint64_t received);
  // Bytes for `domain` only: no request counted, totals untouched.
  void add_domain_bytes(std::string_view domain, std::uint64_t sent, std::uint64_t received);

  // Number of pending per-domain entries.
  std::size_t domain_count() const;
  // The pending counters of one domain (copy), if it has an entry.
  std::optional<DomainCounters> domain(std::string_view domain) const;

  // Used by the persist: takes the totals (each shard exchanged with 0) and
  // the per-domain entries (each shard emptied under its lock). What a failed
  // persist took is handed back with the give_back_* functions, so nothing is
  // lost and nothing is counted twice.
  TrafficTotals take_totals() noexcept;
  void give_back_totals(const TrafficTotals& totals) noexcept;
  std::vector<std::pair<std::string, DomainCounters>> take_domains();
  void give_back_domains(std::vector<std::pair<std::string, DomainCounters>>& entries);

  // Unix second of the last session snapshot written; 0 at creation.
  std::atomic<std::uint64_t> last_snapshot_sec{0};
  // Held by a persist of this tracker from before it takes the counters
  // until its write is done: one persist at a time, and the flush at exit
  // waits for one under way instead of finding the counters already taken.
  std::mutex persist_gate;

 private:
  struct alignas(64) TotalsShard {
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> requests{0};
  };
  struct alignas(64) DomainShard {
    mutable std::mutex mutex;
    DomainMap map;
  };
  static constexpr std::size_t kDomainShards = 64;

  TotalsShard& shard() noexcept {
    std::size_t i = detail::t_thread_index;
    if (i == static_cast<std::size_t>(-1)) [[unlikely]] i = detail::assign_thread_index();
    return totals_[i & shard_mask_];
  }
  DomainShard& domain_shard(std::size_t hash) noexcept { return domains_[(hash >> 7) % kDomainShards]; }
  const DomainShard& domain_shard(std::size_t hash) const noexcept { return domains_[(hash >> 7) % kDomainShards]; }
  void add_to_domain(std::string_view domain, const DomainCounters& add);

  const std::string proxy_id_;
  const std::optional<std::string> profile_id_;
  std::size_t shard_mask_;
  std::unique_ptr<TotalsShard[]> totals_;
  std::unique_ptr<DomainShard[]> domains_;
};

// Creates a tracker for this worker and installs it as the process's
// current one, replacing (and releasing) the one installed before.
void init_traffic_stats(std::string proxy_id, std::optional<std::string> profile_id);
// The installed tracker, or null when none is installed.
std::shared_ptr<TrafficTracker> current_traffic_stats();
// Test hook: empties the slot again.
void reset_traffic_stats_for_tests();

// One request for the domain with its bytes (totals and the domain's entry).
inline void record_domain_request(TrafficTracker& tracker, std::string_view domain, std::uint64_t sent,
                                  std::uint64_t received) {
  tracker.record_domain_request(domain, sent, received);
}
// Bytes for the domain without a request; the totals are left alone (the
// tunnel already added each write to them).
inline void add_domain_bytes(TrafficTracker& tracker, std::string_view domain, std::uint64_t sent,
                             std::uint64_t received) {
  tracker.add_domain_bytes(domain, sent, received);
}

}  // namespace pelko::traffic
