#include "traffic/persist.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/file_lock.hpp"
#include "proxy_storage/cache_dir.hpp"

namespace pelko::traffic {
namespace {

Result<std::filesystem::path> resolve_dir(const std::filesystem::path& dir) {
  if (!dir.empty()) return dir;
  try {
    return proxy_storage::traffic_stats_dir();
  } catch (const std::exception& e) {
    return Error::other(e.what());
  }
}

// Polls the key's lock without blocking until it is free or `wait` passed.
Result<std::optional<platform::FileLock>> lock_key(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto lock = platform::FileLock::try_acquire(path);
    if (!lock || lock->has_value()) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Keeps an unreadable document for inspection: <key>.json.corrupt-<unix>
// (with a counter when that name is taken).
Result<std::filesystem::path> move_aside(const std::filesystem::path& dir, std::string_view key, std::uint64_t now) {
  std::filesystem::path from = dir / stats_file_name(key);
  for (unsigned n = 0; n < kMaxCorruptNameTries; ++n) {
    std::filesystem::path to = dir / corrupt_file_name(key, now, n);
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::os(errno);
    return to;
  }
  return Error::other("No free name to keep the unreadable traffic stats file");
}

TrafficStats new_document(const TrafficTracker& tracker, std::uint64_t now) {
  TrafficStats doc;
  doc.proxy_id = tracker.proxy_id();
  doc.profile_id = tracker.profile_id();
  doc.session_start = now;
  doc.last_update = now;
  return doc;
}

PersistOutcome failed(Error error) {
  PersistOutcome out;
  out.kind = PersistOutcome::Kind::Failed;
  out.error = std::move(error);
  return out;
}

// Takes `gate` within `wait`, polling: it is rarely contended, and a timed
// lock of std::timed_mutex is not understood by ThreadSanitizer.
bool lock_within(std::mutex& gate, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!gate.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

PersistOutcome persist_traffic_stats(TrafficTracker& tracker, const PersistOptions& options) {
  const UnixClock& clock = options.clock ? options.clock : UnixClock(system_unix_now);

  if (!lock_within(tracker.persist_gate, options.lock_wait)) return failed(Error::other(kLockBusyText));
  std::unique_lock gate(tracker.persist_gate, std::adopt_lock);

  // Nothing pending: no file is touched. The request total alone does not count.
  if (tracker.bytes_sent() == 0 && tracker.bytes_received() == 0 && tracker.domain_count() == 0) {
    return PersistOutcome{};
  }

  const std::string& key = tracker.key();
  if (!is_usable_key(key)) return failed(invalid_key_error(key));

  auto dir = resolve_dir(options.dir);
  if (!dir) return failed(dir.error());
  if (auto r = fsx::create_private_dirs(*dir); !r) return failed(r.error());

  // Until the save succeeded nothing leaves the tracker for good.
  auto lock = lock_key(*dir / lock_file_name(key), options.lock_wait);
  if (!lock) return failed(lock.error());
  if (!lock->has_value()) return failed(Error::other(kLockBusyText));

  LoadResult loaded = read_traffic_stats(*dir, key);
  TrafficStats doc;
  switch (loaded.status) {
    case LoadStatus::Loaded: doc = std::move(*loaded.stats); break;
    case LoadStatus::Missing: doc = new_document(tracker, clock()); break;
    case LoadStatus::Invalid: {
      auto aside = move_aside(*dir, key, clock());
      if (!aside) return failed(aside.error().wrapped("Failed to move the unreadable traffic stats file aside: "));
      LOG_WARN(log::target::proxy_server, "Traffic stats file was not valid; kept it as {} and started a new one",
               aside->string());
      doc = new_document(tracker, clock());
      break;
    }
    case LoadStatus::Unreadable: return failed(loaded.error);
  }

  if (!doc.profile_id && tracker.profile_id()) doc.profile_id = tracker.profile_id();
  doc.proxy_id = tracker.proxy_id();

  prune_traffic_history(doc, clock());
  std::uint64_t started = clock();
  doc.last_flush_timestamp = started;
  doc.last_update = started;

  TrafficTotals taken = tracker.take_totals();
  std::vector<std::pair<std::string, DomainCounters>> domains;
  try {
    std::uint64_t t = clock();
    doc.last_update = t;
    doc.total_bytes_sent += taken.bytes_sent;
    doc.total_bytes_received += taken.bytes_received;
    if (!doc.bandwidth_history.empty() && doc.bandwidth_history.back().timestamp == t) {
      doc.bandwidth_history.back().bytes_sent += taken.bytes_sent;
      doc.bandwidth_history.back().bytes_received += taken.bytes_received;
    } else {
      doc.bandwidth_history.push_back(BandwidthDataPoint{t, taken.bytes_sent, taken.bytes_received});
    }

    domains = tracker.take_domains();
    std::uint64_t now = clock();
    for (const auto& [name, counters] : domains) {
      // Both the domain's count and the document's total grow by the
      // requests really counted for it.
      record_domain_access(doc, name, counters.bytes_sent, counters.bytes_received, now, counters.request_count);
    }

    auto saved = save_traffic_stats_as(*dir, key, doc);
    if (!saved) {
      tracker.give_back_totals(taken);
      tracker.give_back_domains(domains);
      return failed(saved.error());
    }
  } catch (const std::exception& e) {
    tracker.give_back_totals(taken);
    tracker.give_back_domains(domains);
    return failed(Error::other(e.what()));
  }

  PersistOutcome out;
  out.kind = PersistOutcome::Kind::Written;
  out.bytes_sent = taken.bytes_sent;
  out.bytes_received = taken.bytes_received;
  return out;
}

PersistOutcome final_traffic_flush(std::chrono::milliseconds budget, std::filesystem::path dir) {
  auto tracker = current_traffic_stats();
  if (!tracker) return PersistOutcome{};
  PersistOptions options;
  options.dir = std::move(dir);
  options.lock_wait = budget;
  PersistOutcome out = persist_traffic_stats(*tracker, options);
  if (out.failed()) LOG_ERROR(log::target::proxy_server, "Failed to flush traffic stats: {}", out.error.text());
  return out;
}

std::string serialize_session_snapshot(const TrafficTracker& tracker, std::uint64_t timestamp,
                                       const TrafficTotals& totals) {
  // Reuses the document writer's escaping through a small document.
  TrafficStats ids;
  ids.proxy_id = tracker.proxy_id();
  ids.profile_id = tracker.profile_id();
  std::string doc = serialize_traffic_stats(ids);
  // The document starts {"proxy_id":<s>,"profile_id":<s|null>,"session_start":...
  std::size_t cut = doc.find(",\"session_start\":");
  std::string out = doc.substr(0, cut);
  out += fmt::format(",\"timestamp\":{},\"bytes_sent\":{},\"bytes_received\":{},\"requests\":{}}}", timestamp,
                     totals.bytes_sent, totals.bytes_received, totals.requests);
  return out;
}

Result<SnapshotOutcome> write_session_snapshot(TrafficTracker& tracker, const std::filesystem::path& dir,
                                               const UnixClock& clock) {
  return write_session_snapshot(tracker, tracker.totals(), dir, clock);
}

Result<SnapshotOutcome> write_session_snapshot(TrafficTracker& tracker, const TrafficTotals& totals,
                                               const std::filesystem::path& dir_in, const UnixClock& clock) {
  std::uint64_t now = clock ? clock() : system_unix_now();
  if (now <= tracker.last_snapshot_sec.load(std::memory_order_relaxed)) return SnapshotOutcome::SameSecond;
  const std::string& key = tracker.key();
  if (!is_usable_key(key)) return invalid_key_error(key);

  auto dir = resolve_dir(dir_in);
  if (!dir) return dir.error();
  if (auto r = fsx::create_private_dirs(*dir); !r) return r.error();

  // The same lock as the persist, so writers of one key never interleave.
  auto lock = platform::FileLock::try_acquire(*dir / lock_file_name(key));
  if (!lock) return lock.error();
  if (!lock->has_value()) return SnapshotOutcome::Busy;

  std::string bytes = serialize_session_snapshot(tracker, now, totals);
  auto written = fsx::write_file_atomic(*dir / snapshot_file_name(key), bytes, fsx::AtomicWriteOptions{0600, false});
  if (!written) return written.error();
  tracker.last_snapshot_sec.store(now, std::memory_order_relaxed);
  return SnapshotOutcome::Written;
}

}  // namespace pelko::traffic
