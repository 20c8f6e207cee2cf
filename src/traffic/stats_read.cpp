// Reading a statistics document: a typed SAX reader, so that a large
// document never becomes a JSON tree.
#include <array>
#include <exception>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "traffic/traffic_stats.hpp"

namespace pelko::traffic {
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

}  // namespace pelko::traffic
