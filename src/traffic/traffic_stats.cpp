#include "traffic/traffic_stats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"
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
// Reading: a typed SAX reader, so a large document never becomes a DOM.

namespace {

enum class Rec : std::uint8_t { Stats, Bandwidth, Access, AccessPoint };
enum class FrameKind : std::uint8_t { Record, BandwidthList, DomainMap, AccessList, IpList, Skip };

constexpr std::array<std::string_view, 12> kStatsKeys = {
    "proxy_id",         "profile_id",         "session_start",  "last_update",
    "last_flush_timestamp", "total_bytes_sent", "total_bytes_received", "total_requests",
    "bandwidth_history", "domains",           "domain_access_history", "unique_ips"};
constexpr std::array<std::string_view, 3> kBandwidthKeys = {"timestamp", "bytes_sent", "bytes_received"};
constexpr std::array<std::string_view, 6> kAccessKeys = {"domain",     "request_count", "bytes_sent",
                                                         "bytes_received", "first_access", "last_access"};
constexpr std::array<std::string_view, 4> kAccessPointKeys = {"timestamp", "domain", "bytes_sent", "bytes_received"};

// proxy_id, session_start, last_update and the three totals.
constexpr std::uint32_t kStatsRequired = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7);
// The array form of the document holds at least the first eight values.
constexpr std::uint32_t kStatsMinArray = 8;

std::size_t field_count(Rec r) {
  switch (r) {
    case Rec::Stats: return kStatsKeys.size();
    case Rec::Bandwidth: return kBandwidthKeys.size();
    case Rec::Access: return kAccessKeys.size();
    case Rec::AccessPoint: return kAccessPointKeys.size();
  }
  return 0;
}

int field_index(Rec r, std::string_view key) {
  auto find = [&](const auto& keys) -> int {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  };
  switch (r) {
    case Rec::Stats: return find(kStatsKeys);
    case Rec::Bandwidth: return find(kBandwidthKeys);
    case Rec::Access: return find(kAccessKeys);
    case Rec::AccessPoint: return find(kAccessPointKeys);
  }
  return -1;
}

struct Frame {
  FrameKind kind;
  Rec rec = Rec::Stats;
  bool array_form = false;
  int field = -1;           // object form: the field named by the last key (-1: unknown key)
  std::uint32_t seen = 0;   // fields given so far
  std::uint32_t count = 0;  // array form: values given so far
  std::uint32_t depth = 0;  // Skip: nesting depth
};

class StatsReader {
 public:
  using json = nlohmann::json;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  TrafficStats stats;
  bool done = false;

  bool null() { return scalar_null(); }
  bool boolean(bool) { return scalar_other(); }
  bool number_integer(json::number_integer_t) { return scalar_other(); }  // negative
  bool number_unsigned(json::number_unsigned_t v) { return scalar_u64(v); }
  bool number_float(json::number_float_t, const string_t&) { return scalar_other(); }
  bool string(string_t& v) { return scalar_string(v); }
  bool binary(binary_t&) { return false; }

  // Nesting at the limit is refused like any other invalid document.
  bool start_object(std::size_t) { return ++depth_ < pelko::json::kDepthLimit && start_container(false); }
  bool start_array(std::size_t) { return ++depth_ < pelko::json::kDepthLimit && start_container(true); }
  bool end_object() {
    --depth_;
    return end_container();
  }
  bool end_array() {
    --depth_;
    return end_container();
  }

  bool key(string_t& k) {
    if (stack_.empty()) return false;
    Frame& f = stack_.back();
    switch (f.kind) {
      case FrameKind::Skip: return true;
      case FrameKind::DomainMap: map_key_ = std::move(k); return true;
      case FrameKind::Record: {
        int idx = field_index(f.rec, k);
        f.field = idx;
        if (idx >= 0) {
          std::uint32_t bit = 1u << idx;
          if (f.seen & bit) return false;  // a known key given twice
          f.seen |= bit;
        }
        return true;
      }
      default: return false;
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The field the next value belongs to: >= 0 a field, -1 skip the value,
  // -2 invalid here. Array forms consume a position.
  int next_field() {
    if (stack_.empty()) return -2;
    Frame& f = stack_.back();
    if (f.kind != FrameKind::Record) return -2;
    if (!f.array_form) return f.field;
    if (f.count >= field_count(f.rec)) return -2;  // too many values
    int idx = static_cast<int>(f.count++);
    f.seen |= 1u << idx;
    return idx;
  }

  bool in_skip() const { return !stack_.empty() && stack_.back().kind == FrameKind::Skip; }

  bool scalar_null() {
    if (in_skip()) return true;
    int idx = next_field();
    if (idx == -1) return true;
    if (idx == 1 && stack_.back().rec == Rec::Stats) {
      stats.profile_id.reset();
      return true;
    }
    return false;
  }

  bool scalar_other() {
    if (in_skip()) return true;
    return next_field() == -1;
  }

  bool scalar_string(string_t& v) {
    if (in_skip()) return true;
    if (!stack_.empty() && stack_.back().kind == FrameKind::IpList) {
      stats.unique_ips.push_back(std::move(v));
      return true;
    }
    int idx = next_field();
    if (idx == -1) return true;
    if (idx < 0) return false;
    switch (stack_.back().rec) {
      case Rec::Stats:
        if (idx == 0) stats.proxy_id = std::move(v);
        else if (idx == 1) stats.profile_id = std::move(v);
        else return false;
        return true;
      case Rec::Access:
        if (idx != 0) return false;
        access_.domain = std::move(v);
        return true;
      case Rec::AccessPoint:
        if (idx != 1) return false;
        point_.domain = std::move(v);
        return true;
      case Rec::Bandwidth: return false;
    }
    return false;
  }

  bool scalar_u64(std::uint64_t v) {
    if (in_skip()) return true;
    int idx = next_field();
    if (idx == -1) return true;
    if (idx < 0) return false;
    switch (stack_.back().rec) {
      case Rec::Stats: {
        std::uint64_t* fields[] = {nullptr,
                                   nullptr,
                                   &stats.session_start,
                                   &stats.last_update,
                                   &stats.last_flush_timestamp,
                                   &stats.total_bytes_sent,
                                   &stats.total_bytes_received,
                                   &stats.total_requests};
        if (idx >= 8 || fields[idx] == nullptr) return false;
        *fields[idx] = v;
        return true;
      }
      case Rec::Bandwidth: {
        std::uint64_t* fields[] = {&bandwidth_.timestamp, &bandwidth_.bytes_sent, &bandwidth_.bytes_received};
        *fields[idx] = v;
        return true;
      }
      case Rec::Access: {
        std::uint64_t* fields[] = {nullptr,
                                   &access_.request_count,
                                   &access_.bytes_sent,
                                   &access_.bytes_received,
                                   &access_.first_access,
                                   &access_.last_access};
        if (fields[idx] == nullptr) return false;
        *fields[idx] = v;
        return true;
      }
      case Rec::AccessPoint: {
        std::uint64_t* fields[] = {&point_.timestamp, nullptr, &point_.bytes_sent, &point_.bytes_received};
        if (fields[idx] == nullptr) return false;
        *fields[idx] = v;
        return true;
      }
    }
    return false;
  }

  void push_record(Rec rec, bool array_form) { stack_.push_back(Frame{FrameKind::Record, rec, array_form}); }

  bool start_container(bool is_array) {
    if (stack_.empty()) {
      if (done) return false;
      push_record(Rec::Stats, is_array);
      return true;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case FrameKind::Skip: ++f.depth; return true;
      case FrameKind::BandwidthList:
        bandwidth_ = {};
        push_record(Rec::Bandwidth, is_array);
        return true;
      case FrameKind::AccessList:
        point_ = {};
        push_record(Rec::AccessPoint, is_array);
        return true;
      case FrameKind::DomainMap:
        access_ = {};
        push_record(Rec::Access, is_array);
        return true;
      case FrameKind::IpList: return false;
      case FrameKind::Record: break;
    }
    int idx = next_field();
    if (idx == -1) {
      stack_.push_back(Frame{FrameKind::Skip, Rec::Stats, false, -1, 0, 0, 1});
      return true;
    }
    if (f.rec != Rec::Stats) return false;
    switch (idx) {
      case 8: if (!is_array) return false; stats.bandwidth_history.clear(); stack_.push_back(Frame{FrameKind::BandwidthList}); return true;
      case 9: if (is_array) return false; stats.domains.clear(); stack_.push_back(Frame{FrameKind::DomainMap}); return true;
      case 10: if (!is_array) return false; stats.domain_access_history.clear(); stack_.push_back(Frame{FrameKind::AccessList}); return true;
      case 11: if (!is_array) return false; stats.unique_ips.clear(); stack_.push_back(Frame{FrameKind::IpList}); return true;
      default: return false;
    }
  }

  bool end_container() {
    if (stack_.empty()) return false;
    Frame& f = stack_.back();
    if (f.kind == FrameKind::Skip) {
      if (--f.depth == 0) stack_.pop_back();
      return true;
    }
    if (f.kind != FrameKind::Record) {
      stack_.pop_back();
      return true;
    }
    std::size_t n = field_count(f.rec);
    std::uint32_t all = (1u << n) - 1;
    if (f.rec == Rec::Stats) {
      if (f.array_form ? f.count < kStatsMinArray : (f.seen & kStatsRequired) != kStatsRequired) return false;
      stack_.pop_back();
      done = true;
      return true;
    }
    if (f.array_form ? f.count != n : f.seen != all) return false;
    Rec rec = f.rec;
    stack_.pop_back();
    switch (rec) {
      case Rec::Bandwidth: stats.bandwidth_history.push_back(bandwidth_); break;
      case Rec::AccessPoint: stats.domain_access_history.push_back(std::move(point_)); break;
      case Rec::Access: stats.domains.insert_or_assign(std::move(map_key_), std::move(access_)); break;
      case Rec::Stats: break;
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  BandwidthDataPoint bandwidth_;
  DomainAccess access_;
  DomainAccessPoint point_;
  std::string map_key_;
};

// ---------------------------------------------------------------------------
// Writing.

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

std::optional<TrafficStats> parse_traffic_stats(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  StatsReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !reader.done) return std::nullopt;
  return std::move(reader.stats);
}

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

std::string stats_file_name(std::string_view key) { return std::string(key) + ".json"; }
std::string lock_file_name(std::string_view key) { return std::string(key) + ".lock"; }
std::string snapshot_file_name(std::string_view key) { return std::string(key) + ".session.json"; }

Error invalid_key_error(std::string_view key) {
  std::string shown;
  put_string(shown, key);
  return Error(ErrorKind::InvalidInput, "Invalid traffic stats key " + shown + ": not a single file name");
}

LoadResult read_traffic_stats(const std::filesystem::path& dir, std::string_view key) {
  LoadResult result;
  if (!text::is_single_component(key)) {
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
  if (!text::is_single_component(key)) return std::nullopt;
  try {
    return load_traffic_stats(proxy_storage::traffic_stats_dir(), key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<void> save_traffic_stats_as(const std::filesystem::path& dir, std::string_view key,
                                   const TrafficStats& stats) {
  if (!text::is_single_component(key)) return invalid_key_error(key);
  if (auto r = fsx::create_private_dirs(dir); !r) return r;
  std::string bytes = serialize_traffic_stats(stats);
  return fsx::write_file_atomic(dir / stats_file_name(key), bytes, fsx::AtomicWriteOptions{0600, true});
}

Result<void> save_traffic_stats(const std::filesystem::path& dir, const TrafficStats& stats) {
  return save_traffic_stats_as(dir, stats.key(), stats);
}

Result<void> save_traffic_stats(const TrafficStats& stats) {
  if (!text::is_single_component(stats.key())) return invalid_key_error(stats.key());
  std::filesystem::path dir;
  try {
    dir = proxy_storage::traffic_stats_dir();
  } catch (const std::exception& e) {
    return Error::other(e.what());
  }
  return save_traffic_stats(dir, stats);
}

}  // namespace pelko::traffic
