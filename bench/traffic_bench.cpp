// Cost of the traffic counters on the connection path: the per-write total
// update and the per-request domain update, with one thread and with every
// logical processor writing at once, each beside a naive baseline (one
// shared atomic; one map behind one lock). Also the cost of one persist of a
// large statistics document.
//
//   build/release/bench/traffic_bench

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "traffic/persist.hpp"
#include "traffic/traffic_tracker.hpp"

namespace {

using pelko::traffic::TrafficTracker;

// hardware_concurrency may return 0, so the clamp keeps the thread count at least 1.
const int kAllThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// One tracker for all tracker benchmarks. Threads of a multi-threaded run update the same
// counters, and the first call constructs it once.
TrafficTracker& tracker() {
  static TrafficTracker t("proxy_1_1", std::nullopt);
  return t;
}

// Exactly 64 names, so indexing with & 63 wraps over them.
const std::vector<std::string>& domains() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 64; ++i) v.push_back(fmt::format("host{}.cdn.example.com", i));
    return v;
  }();
  return names;
}

// --- per write ----------------------------------------------------------------

void BM_TotalUpdate(benchmark::State& state) {
  TrafficTracker& t = tracker();
  for (auto _ : state) t.add_bytes_sent(1400);
  // Reads the total once after the loop so the updates have a visible use.
  benchmark::DoNotOptimize(t.bytes_sent());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TotalUpdate)->Threads(1)->Threads(kAllThreads)->UseRealTime();

std::atomic<std::uint64_t> g_single_total{0};

void BM_TotalUpdate_SingleAtomicBaseline(benchmark::State& state) {
  for (auto _ : state) g_single_total.fetch_add(1400, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TotalUpdate_SingleAtomicBaseline)->Threads(1)->Threads(kAllThreads)->UseRealTime();

// --- per request ----------------------------------------------------------------

void BM_RecordDomainRequest(benchmark::State& state) {
  TrafficTracker& t = tracker();
  const auto& names = domains();
  // Each thread starts 7 names further along (thread 1 at 7, thread 2 at 14), so concurrent
  // threads tend to update different domains.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    pelko::traffic::record_domain_request(t, names[i++ & 63], 0, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDomainRequest)->Threads(1)->Threads(kAllThreads)->UseRealTime();

struct SingleLockMap {
  std::shared_mutex mutex;
  std::unordered_map<std::string, pelko::traffic::DomainCounters> map;
};

void BM_RecordDomainRequest_SingleLockBaseline(benchmark::State& state) {
  static SingleLockMap m;
  static std::atomic<std::uint64_t> requests{0};
  const auto& names = domains();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    // Pairs a shared atomic add with the locked map update, one of each per request.
    requests.fetch_add(1, std::memory_order_relaxed);
    // Exclusive lock despite the shared_mutex, because every request writes to the map.
    std::unique_lock lock(m.mutex);
    auto& c = m.map[names[i++ & 63]];
    c.request_count += 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDomainRequest_SingleLockBaseline)->Threads(1)->Threads(kAllThreads)->UseRealTime();

// --- one persist of a large document ---------------------------------------------

void BM_PersistLargeDocument(benchmark::State& state) {
  const std::size_t points = static_cast<std::size_t>(state.range(0));
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("pelko-traffic-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  // A fixed time makes the seeded document the same on every run.
  const std::uint64_t now = 2'000'000'000;
  pelko::traffic::TrafficStats doc;
  doc.proxy_id = "proxy_1_1";
  doc.profile_id = "bench";
  doc.session_start = now - 1000;
  doc.last_update = now;
  for (std::size_t i = 0; i < points; ++i) {
    // For up to 600000 points, ts runs from now - 600000 upward in steps of 1, so all points lie
    // before now.
    std::uint64_t ts = now - 600000 + i % 600000;
    const std::string& d = domains()[i & 63];
    doc.bandwidth_history.push_back({ts, 1400, 90000});
    doc.domain_access_history.push_back({ts, d, 1400, 90000});
    pelko::traffic::record_domain_access(doc, d, 0, 0, ts);
  }
  doc.domain_access_history.resize(points);
  if (!pelko::traffic::save_traffic_stats_as(dir, "bench", doc)) {
    state.SkipWithError("seeding failed");
    return;
  }
  // The seeded file's size, measured once. Bytes processed below assume each persist writes about
  // this much.
  std::uintmax_t size = std::filesystem::file_size(dir / "bench.json");
  TrafficTracker t("proxy_1_1", "bench");
  pelko::traffic::PersistOptions options;
  options.dir = dir;
  std::uint64_t tick = now;
  // The clock reads tick by reference, and the loop advances it by one per iteration. tick must
  // therefore outlive options, which holds because both are locals.
  options.clock = [&tick] { return tick; };
  for (auto _ : state) {
    ++tick;
    // One request per iteration gives each persist new data.
    t.record_domain_request(domains()[tick & 63], 1400, 90000);
    auto out = pelko::traffic::persist_traffic_stats(t, options);
    if (!out.written()) {
      state.SkipWithError("persist failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["document_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  std::filesystem::remove_all(dir);
}
// The argument is the number of history points seeded.
BENCHMARK(BM_PersistLargeDocument)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
