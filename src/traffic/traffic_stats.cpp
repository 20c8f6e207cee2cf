#include "traffic/traffic_stats.hpp"

#include <climits>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/text.hpp"
#include "proxy_storage/cache_dir.hpp"

namespace pelko::traffic {

std::uint64_t system_unix_now() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void TrafficStats::add_unique_ip(std::string_view address) {
  if (std::find(unique_ips.begin(), unique_ips.end(), address) == unique_ips.end()) {
    unique_ips.emplace_back(address);
  }
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

void put_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Texts from outside (domains, ids) may hold bytes that are not UTF-8; the
// document must stay readable, so those are written with U+FFFD.
void put_string(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) {
    put_escaped(out, s);
  } else {
    put_escaped(out, text::utf8_lossy(s));
  }
}

void put_key(std::string& out, std::string_view k) {
  out.push_back('"');
  out.append(k);
  out += "\":";
}

// ,"key":value for a field after an object's first.
void put_u64_field(std::string& out, std::string_view k, std::uint64_t v) {
  out.push_back(',');
  put_key(out, k);
  put_u64(out, v);
}

// The byte counts every record of the document has.
void put_byte_counts(std::string& out, std::uint64_t sent, std::uint64_t received) {
  put_u64_field(out, "bytes_sent", sent);
  put_u64_field(out, "bytes_received", received);
}

// The items between `open` and `close`, comma-separated, each written by
// `put_item`.
template <typename Items, typename PutItem>
void put_list(std::string& out, char open, char close, const Items& items, PutItem put_item) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    put_item(item);
  }
  out.push_back(close);
}

}  // namespace

std::string serialize_traffic_stats(const TrafficStats& s) {
  std::string out;
  std::size_t estimate = 256 + s.bandwidth_history.size() * 64 + s.domain_access_history.size() * 96 +
                         s.domains.size() * 160 + s.unique_ips.size() * 24;
  out.reserve(estimate);
  out += "{";
  put_key(out, "proxy_id");
  put_string(out, s.proxy_id);
  out += ",";
  put_key(out, "profile_id");
  if (s.profile_id) put_string(out, *s.profile_id);
  else out += "null";
  put_u64_field(out, "session_start", s.session_start);
  put_u64_field(out, "last_update", s.last_update);
  put_u64_field(out, "last_flush_timestamp", s.last_flush_timestamp);
  put_u64_field(out, "total_bytes_sent", s.total_bytes_sent);
  put_u64_field(out, "total_bytes_received", s.total_bytes_received);
  put_u64_field(out, "total_requests", s.total_requests);
  out += ",\"bandwidth_history\":";
  put_list(out, '[', ']', s.bandwidth_history, [&out](const BandwidthDataPoint& p) {
    out += "{\"timestamp\":";
    put_u64(out, p.timestamp);
    put_byte_counts(out, p.bytes_sent, p.bytes_received);
    out += "}";
  });
  out += ",\"domains\":";
  put_list(out, '{', '}', s.domains, [&out](const auto& entry) {
    const auto& [name, d] = entry;
    put_string(out, name);
    out += ":{\"domain\":";
    put_string(out, d.domain);
    put_u64_field(out, "request_count", d.request_count);
    put_byte_counts(out, d.bytes_sent, d.bytes_received);
    put_u64_field(out, "first_access", d.first_access);
    put_u64_field(out, "last_access", d.last_access);
    out += "}";
  });
  out += ",\"domain_access_history\":";
  put_list(out, '[', ']', s.domain_access_history, [&out](const DomainAccessPoint& p) {
    out += "{\"timestamp\":";
    put_u64(out, p.timestamp);
    out += ",\"domain\":";
    put_string(out, p.domain);
    put_byte_counts(out, p.bytes_sent, p.bytes_received);
    out += "}";
  });
  out += ",\"unique_ips\":";
  put_list(out, '[', ']', s.unique_ips, [&out](const std::string& ip) { put_string(out, ip); });
  out += "}";
  return out;
}

// ---------------------------------------------------------------------------
// Document operations.

void prune_traffic_history(TrafficStats& stats, std::uint64_t now) {
  std::uint64_t cutoff = now >= kRetentionSecs ? now - kRetentionSecs : 0;
  std::erase_if(stats.bandwidth_history, [&](const BandwidthDataPoint& p) { return p.timestamp < cutoff; });
  std::erase_if(stats.domain_access_history, [&](const DomainAccessPoint& p) { return p.timestamp < cutoff; });
  std::unordered_set<std::string_view> recent;
  recent.reserve(stats.domain_access_history.size());
  for (const auto& p : stats.domain_access_history) recent.insert(p.domain);
  std::erase_if(stats.domains, [&](const auto& entry) {
    const DomainAccess& d = entry.second;
    return !recent.contains(entry.first) && d.last_access < cutoff &&
           d.bytes_sent + d.bytes_received <= kLargeDomainBytes &&
           // The sum must not wrap into a small number.
           d.bytes_sent <= kLargeDomainBytes && d.bytes_received <= kLargeDomainBytes;
  });
}

void prune_traffic_history(TrafficStats& stats) { prune_traffic_history(stats, system_unix_now()); }

void record_domain_access(TrafficStats& stats, std::string_view domain, std::uint64_t sent,
                          std::uint64_t received, std::uint64_t now, std::uint64_t requests) {
  stats.total_requests += requests;
  auto it = stats.domains.find(domain);
  if (it == stats.domains.end()) {
    DomainAccess fresh;
    fresh.domain = std::string(domain);
    fresh.first_access = now;
    fresh.last_access = now;
    it = stats.domains.emplace(std::string(domain), std::move(fresh)).first;
  }
  DomainAccess& d = it->second;
  d.request_count += requests;
  d.bytes_sent += sent;
  d.bytes_received += received;
  d.last_access = now;
  stats.domain_access_history.push_back(DomainAccessPoint{now, std::string(domain), sent, received});
}

void record_domain_access(TrafficStats& stats, std::string_view domain, std::uint64_t sent,
                          std::uint64_t received) {
  record_domain_access(stats, domain, sent, received, system_unix_now());
}

namespace {

constexpr std::string_view kStatsSuffix = ".json";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kSnapshotSuffix = ".session.json";
constexpr std::string_view kCorruptInfix = ".corrupt-";

constexpr std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// What the longest name made for a key adds to it: the temporary file of the
// session snapshot, or a corrupt document kept aside with the widest time
// and counter.
constexpr std::size_t longest_suffix_bytes() {
  const std::size_t corrupt = kStatsSuffix.size() + kCorruptInfix.size() +
                              decimal_digits(std::numeric_limits<std::uint64_t>::max()) + 1 +
                              decimal_digits(kMaxCorruptNameTries - 1);
  return std::max({kStatsSuffix.size() + fsx::kMaxTempSuffixBytes, kLockSuffix.size(),
                   kSnapshotSuffix.size() + fsx::kMaxTempSuffixBytes, corrupt});
}

}  // namespace

std::string stats_file_name(std::string_view key) { return std::string(key) + std::string(kStatsSuffix); }
std::string lock_file_name(std::string_view key) { return std::string(key) + std::string(kLockSuffix); }
std::string snapshot_file_name(std::string_view key) { return std::string(key) + std::string(kSnapshotSuffix); }

std::string corrupt_file_name(std::string_view key, std::uint64_t unix_time, unsigned n) {
  std::string name = stats_file_name(key) + std::string(kCorruptInfix) + std::to_string(unix_time);
  if (n != 0) name += "-" + std::to_string(n);
  return name;
}

std::size_t max_key_bytes() noexcept { return NAME_MAX - longest_suffix_bytes(); }

bool is_usable_key(std::string_view key) noexcept {
  return text::is_single_component(key) && key.size() <= max_key_bytes();
}

Error invalid_key_error(std::string_view key) {
  std::string shown;
  put_string(shown, key);
  const std::string why = text::is_single_component(key)
                              ? "longer than " + std::to_string(max_key_bytes()) + " bytes"
                              : std::string("not a single file name");
  return Error(ErrorKind::InvalidInput, "Invalid traffic stats key " + shown + ": " + why);
}

LoadResult read_traffic_stats(const std::filesystem::path& dir, std::string_view key) {
  LoadResult result;
  if (!is_usable_key(key)) {
    result.status = LoadStatus::Unreadable;
    result.error = invalid_key_error(key);
    return result;
  }
  auto text = fsx::read_regular_file(dir / stats_file_name(key), kMaxDocumentBytes, fsx::Links::Refuse);
  if (!text) {
    const Error& e = text.error();
    if (e.kind() == ErrorKind::Os && e.os_code() == ENOENT) {
      result.status = LoadStatus::Missing;
    } else if (e.kind() == ErrorKind::InvalidData ||
               (e.kind() == ErrorKind::Os && (e.os_code() == ELOOP || e.os_code() == EISDIR))) {
      // A link, a folder, a FIFO or an oversized file is not a document.
      result.status = LoadStatus::Invalid;
    } else {
      result.status = LoadStatus::Unreadable;
      result.error = e;
    }
    return result;
  }
  result.stats = parse_traffic_stats(*text);
  result.status = result.stats ? LoadStatus::Loaded : LoadStatus::Invalid;
  return result;
}

std::optional<TrafficStats> load_traffic_stats(const std::filesystem::path& dir, std::string_view key) {
  LoadResult r = read_traffic_stats(dir, key);
  return std::move(r.stats);
}

std::optional<TrafficStats> load_traffic_stats(std::string_view key) {
  if (!is_usable_key(key)) return std::nullopt;
  try {
    return load_traffic_stats(proxy_storage::traffic_stats_dir(), key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<void> save_traffic_stats_as(const std::filesystem::path& dir, std::string_view key,
                                   const TrafficStats& stats) {
  if (!is_usable_key(key)) return invalid_key_error(key);
  if (auto r = fsx::create_private_dirs(dir); !r) return r;
  std::string bytes = serialize_traffic_stats(stats);
  return fsx::write_file_atomic(dir / stats_file_name(key), bytes, fsx::AtomicWriteOptions{0600, true});
}

Result<void> save_traffic_stats(const std::filesystem::path& dir, const TrafficStats& stats) {
  return save_traffic_stats_as(dir, stats.key(), stats);
}

Result<void> save_traffic_stats(const TrafficStats& stats) {
  if (!is_usable_key(stats.key())) return invalid_key_error(stats.key());
  std::filesystem::path dir;
  try {
    dir = proxy_storage::traffic_stats_dir();
  } catch (const std::exception& e) {
    return Error::other(e.what());
  }
  return save_traffic_stats(dir, stats);
}

}  // namespace pelko::traffic
