#pragma once
// The traffic statistics document (<key>.json in traffic_stats): grand
// totals, bandwidth history, per-domain totals and access history. Written
// compact with keys in a fixed order; read strictly (no byte-order mark, no
// repeated known key, unsigned 64-bit numbers only), objects also accepted in
// their array form.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::traffic {

// Whole Unix seconds, 0 when the clock reads earlier than 1970.
using UnixClock = std::function<std::uint64_t()>;
std::uint64_t system_unix_now() noexcept;

// Seven days: history older than this is pruned.
inline constexpr std::uint64_t kRetentionSecs = 604800;
// A domain with more bytes than this is never pruned.
inline constexpr std::uint64_t kLargeDomainBytes = 1000000;
// A stored document larger than this is not read (treated as invalid).
inline constexpr std::size_t kMaxDocumentBytes = 256u * 1024 * 1024;

struct BandwidthDataPoint {
  std::uint64_t timestamp = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  friend bool operator==(const BandwidthDataPoint&, const BandwidthDataPoint&) = default;
};

struct DomainAccessPoint {
  std::uint64_t timestamp = 0;
  std::string domain;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  friend bool operator==(const DomainAccessPoint&, const DomainAccessPoint&) = default;
};

struct DomainAccess {
  std::string domain;
  std::uint64_t request_count = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t first_access = 0;
  std::uint64_t last_access = 0;
  friend bool operator==(const DomainAccess&, const DomainAccess&) = default;
};

struct TrafficStats {
  std::string proxy_id;
  std::optional<std::string> profile_id;
  std::uint64_t session_start = 0;
  std::uint64_t last_update = 0;
  std::uint64_t last_flush_timestamp = 0;
  std::uint64_t total_bytes_sent = 0;
  std::uint64_t total_bytes_received = 0;
  std::uint64_t total_requests = 0;
  std::vector<BandwidthDataPoint> bandwidth_history;
  std::unordered_map<std::string, DomainAccess, StringHash, std::equal_to<>> domains;
  std::vector<DomainAccessPoint> domain_access_history;
  std::vector<std::string> unique_ips;

  // The file key: profile id when present (even empty), else proxy id.
  const std::string& key() const noexcept { return profile_id ? *profile_id : proxy_id; }
  // Appends the address unless an equal text is already listed.
  void add_unique_ip(std::string_view address);
};

// Strict reading of a document's text; nullopt when it is not a valid document.
std::optional<TrafficStats> parse_traffic_stats(std::string_view text);
// The written form: compact, keys in order, texts as valid UTF-8.
std::string serialize_traffic_stats(const TrafficStats& stats);

// Drops history entries older than seven days before `now` and domains that
// are neither recent, named in the remaining history, nor large.
void prune_traffic_history(TrafficStats& stats, std::uint64_t now);
void prune_traffic_history(TrafficStats& stats);
// Counts `requests` accesses of `domain` with the given bytes: totals, the
// domain's entry (created on first use) and one access-history point.
void record_domain_access(TrafficStats& stats, std::string_view domain, std::uint64_t sent,
                          std::uint64_t received, std::uint64_t now, std::uint64_t requests = 1);
void record_domain_access(TrafficStats& stats, std::string_view domain, std::uint64_t sent,
                          std::uint64_t received);

// File names below the traffic_stats folder. Beside these, the documents
// and snapshots have their temporary files while they are written
// (fsx::write_file_atomic), and an unreadable document is kept aside.
std::string stats_file_name(std::string_view key);     // <key>.json
std::string lock_file_name(std::string_view key);      // <key>.lock
std::string snapshot_file_name(std::string_view key);  // <key>.session.json
// <key>.json.corrupt-<unix>, and -<n> behind it for n = 1 to 999 when that
// name is taken.
std::string corrupt_file_name(std::string_view key, std::uint64_t unix_time, unsigned n);
inline constexpr unsigned kMaxCorruptNameTries = 1000;

// The longest key, in bytes, each of whose file names above (temporary ones
// included) fits in one file-name component (NAME_MAX, 255 bytes).
std::size_t max_key_bytes() noexcept;
// A key the statistics files can be named after: a single file-name
// component (no '/', '\', ':' or NUL; not "." or "..") of at most
// max_key_bytes() bytes.
bool is_usable_key(std::string_view key) noexcept;
// The error for a key that is not usable.
Error invalid_key_error(std::string_view key);

// How reading a stored document went.
enum class LoadStatus { Loaded, Missing, Invalid, Unreadable };
struct LoadResult {
  LoadStatus status = LoadStatus::Missing;
  std::optional<TrafficStats> stats;  // when Loaded
  Error error;                        // when Unreadable
};
LoadResult read_traffic_stats(const std::filesystem::path& dir, std::string_view key);

// The stored document for `key` in `dir` (default: the cache's traffic_stats
// folder), or nullopt when it is missing, unreadable or invalid, or the key
// is not usable. Never creates anything.
std::optional<TrafficStats> load_traffic_stats(const std::filesystem::path& dir, std::string_view key);
std::optional<TrafficStats> load_traffic_stats(std::string_view key);

// Writes the document atomically (fsync, rename) under the key the document
// names, creating the folder. Callers serialise writers of one key with the
// key's lock file.
Result<void> save_traffic_stats(const std::filesystem::path& dir, const TrafficStats& stats);
Result<void> save_traffic_stats(const TrafficStats& stats);
// The same under an explicit key (the one the caller locked).
Result<void> save_traffic_stats_as(const std::filesystem::path& dir, std::string_view key,
                                   const TrafficStats& stats);

}  // namespace pelko::traffic
