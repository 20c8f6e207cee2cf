#include "traffic/traffic_tracker.hpp"

#include <algorithm>
#include <bit>
#include <shared_mutex>
#include <thread>

namespace pelko::traffic {
namespace {

// Threads numbered in the order they first count, so the runtime's threads
// rarely share a shard's cache line.
std::atomic<std::size_t> g_next_thread_index{0};

std::size_t totals_shard_count() {
  // Two per logical processor covers the runtime's threads plus the main
  // thread, the blocking pool and the watchdog.
  std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(std::bit_ceil(hw * 2), 8, 1024);
}

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<TrafficTracker> tracker;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

std::size_t detail::assign_thread_index() noexcept {
  std::size_t i = g_next_thread_index.fetch_add(1, std::memory_order_relaxed) & (~std::size_t{0} >> 1);
  t_thread_index = i;
  return i;
}

TrafficTracker::TrafficTracker(std::string proxy_id, std::optional<std::string> profile_id)
    : proxy_id_(std::move(proxy_id)),
      profile_id_(std::move(profile_id)),
      shard_mask_(totals_shard_count() - 1),
      totals_(new TotalsShard[shard_mask_ + 1]),
      domains_(new DomainShard[kDomainShards]) {}


std::uint64_t TrafficTracker::bytes_sent() const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i <= shard_mask_; ++i) sum += totals_[i].bytes_sent.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t TrafficTracker::bytes_received() const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i <= shard_mask_; ++i) sum += totals_[i].bytes_received.load(std::memory_order_relaxed);
  return sum;
}

std::uint64_t TrafficTracker::requests() const noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i <= shard_mask_; ++i) sum += totals_[i].requests.load(std::memory_order_relaxed);
  return sum;
}

TrafficTotals TrafficTracker::totals() const noexcept {
  TrafficTotals t;
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    t.bytes_sent += totals_[i].bytes_sent.load(std::memory_order_relaxed);
    t.bytes_received += totals_[i].bytes_received.load(std::memory_order_relaxed);
    t.requests += totals_[i].requests.load(std::memory_order_relaxed);
  }
  return t;
}

void TrafficTracker::add_to_domain(std::string_view domain, const DomainCounters& add) {
  HashedDomain key{DomainHash{}(domain), domain};
  DomainShard& s = domain_shard(key.hash);
  std::lock_guard lock(s.mutex);
  auto it = s.map.find(key);
  if (it == s.map.end()) it = s.map.emplace(std::string(domain), DomainCounters{}).first;
  it->second.request_count += add.request_count;
  it->second.bytes_sent += add.bytes_sent;
  it->second.bytes_received += add.bytes_received;
}

void TrafficTracker::record_domain_request(std::string_view domain, std::uint64_t sent, std::uint64_t received) {
  TotalsShard& t = shard();
  t.requests.fetch_add(1, std::memory_order_relaxed);
  t.bytes_sent.fetch_add(sent, std::memory_order_relaxed);
  t.bytes_received.fetch_add(received, std::memory_order_relaxed);
  add_to_domain(domain, DomainCounters{1, sent, received});
}

void TrafficTracker::add_domain_bytes(std::string_view domain, std::uint64_t sent, std::uint64_t received) {
  add_to_domain(domain, DomainCounters{0, sent, received});
}

std::size_t TrafficTracker::domain_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kDomainShards; ++i) {
    std::lock_guard lock(domains_[i].mutex);
    n += domains_[i].map.size();
  }
  return n;
}

std::optional<DomainCounters> TrafficTracker::domain(std::string_view domain) const {
  HashedDomain key{DomainHash{}(domain), domain};
  const DomainShard& s = domain_shard(key.hash);
  std::lock_guard lock(s.mutex);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

TrafficTotals TrafficTracker::take_totals() noexcept {
  TrafficTotals t;
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    t.bytes_sent += totals_[i].bytes_sent.exchange(0, std::memory_order_seq_cst);
  }
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    t.bytes_received += totals_[i].bytes_received.exchange(0, std::memory_order_seq_cst);
  }
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    t.requests += totals_[i].requests.exchange(0, std::memory_order_seq_cst);
  }
  return t;
}

void TrafficTracker::give_back_totals(const TrafficTotals& totals) noexcept {
  TotalsShard& t = shard();
  t.bytes_sent.fetch_add(totals.bytes_sent, std::memory_order_relaxed);
  t.bytes_received.fetch_add(totals.bytes_received, std::memory_order_relaxed);
  t.requests.fetch_add(totals.requests, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, DomainCounters>> TrafficTracker::take_domains() {
  std::vector<std::pair<std::string, DomainCounters>> out;
  DomainMap taken;
  for (std::size_t i = 0; i < kDomainShards; ++i) {
    {
      std::lock_guard lock(domains_[i].mutex);
      if (domains_[i].map.empty()) continue;
      taken.swap(domains_[i].map);
    }
    out.reserve(out.size() + taken.size());
    while (!taken.empty()) {
      auto node = taken.extract(taken.begin());
      out.emplace_back(std::move(node.key()), node.mapped());
    }
  }
  return out;
}

void TrafficTracker::give_back_domains(std::vector<std::pair<std::string, DomainCounters>>& entries) {
  for (auto& [name, counters] : entries) add_to_domain(name, counters);
  entries.clear();
}

void init_traffic_stats(std::string proxy_id, std::optional<std::string> profile_id) {
  auto tracker = std::make_shared<TrafficTracker>(std::move(proxy_id), std::move(profile_id));
  std::shared_ptr<TrafficTracker> old;
  {
    std::unique_lock lock(slot().mutex);
    old = std::exchange(slot().tracker, std::move(tracker));
  }
  // `old` is released here, outside the lock.
}

std::shared_ptr<TrafficTracker> current_traffic_stats() {
  std::shared_lock lock(slot().mutex);
  return slot().tracker;
}

void reset_traffic_stats_for_tests() {
  std::shared_ptr<TrafficTracker> old;
  std::unique_lock lock(slot().mutex);
  old = std::exchange(slot().tracker, nullptr);
}

}  // namespace pelko::traffic
