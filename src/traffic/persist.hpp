#pragma once
// Moving the live counters into the statistics document, and the session
// snapshot. Both block on file work; the tasks in traffic_tasks.hpp run them
// on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "traffic/traffic_stats.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::traffic {

struct PersistOptions {
  // The traffic_stats folder; empty: <cache>/traffic_stats.
  std::filesystem::path dir;
  UnixClock clock = system_unix_now;
  // How long to keep trying a busy lock file before giving up (the lock is
  // polled without blocking; a snapshot of this process may hold it briefly).
  std::chrono::milliseconds lock_wait{100};
};

struct PersistOutcome {
  enum class Kind { NothingPending, Written, Failed };
  Kind kind = Kind::NothingPending;
  // What a written persist took from the tracker.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  Error error;  // when Failed

  bool written() const noexcept { return kind == Kind::Written; }
  bool failed() const noexcept { return kind == Kind::Failed; }
};

// The text of the error when the key's lock file is held elsewhere.
inline constexpr const char* kLockBusyText = "Failed to acquire file lock";

// Merges what the tracker counted since the last persist into <key>.json,
// under the exclusive <key>.lock: load (a corrupt file is moved aside to
// <key>.json.corrupt-<unix>), prune, add, save. On any failure nothing that
// was pending is lost: the counters stay in (or go back to) the tracker.
PersistOutcome persist_traffic_stats(TrafficTracker& tracker, const PersistOptions& options = {});

// One last persist of the installed tracker, trying for at most `budget`
// (used before the worker process ends). NothingPending without a tracker.
PersistOutcome final_traffic_flush(std::chrono::milliseconds budget = std::chrono::milliseconds(1500),
                                   std::filesystem::path dir = {});

enum class SnapshotOutcome {
  Written,     // <key>.session.json replaced
  SameSecond,  // a snapshot was written in this wall-clock second already
  Busy,        // the key's lock file is held (by a persist); try again later
};

// Writes <key>.session.json (proxy_id, profile_id, timestamp and the three
// totals) atomically under the key's lock file, at most once per second.
Result<SnapshotOutcome> write_session_snapshot(TrafficTracker& tracker, const std::filesystem::path& dir = {},
                                               const UnixClock& clock = system_unix_now);
// The same with the totals the caller read (the snapshot task compares them).
Result<SnapshotOutcome> write_session_snapshot(TrafficTracker& tracker, const TrafficTotals& totals,
                                               const std::filesystem::path& dir, const UnixClock& clock);
// The snapshot's text for given values (compact JSON, keys in order).
std::string serialize_session_snapshot(const TrafficTracker& tracker, std::uint64_t timestamp,
                                       const TrafficTotals& totals);

}  // namespace pelko::traffic
