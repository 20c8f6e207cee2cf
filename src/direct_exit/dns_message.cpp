/*
 * Builds one-question DNS queries and reads their answers in wire format, and keeps a process-wide
 * IPv4 answer cache keyed by the lower-cased host. build_dns_query writes the 12-byte header, the
 * labels and the question tail. parse_dns_answer checks the id, walks the question section with
 * skip_name, then reads answer records until the count is used up or a record is cut off;
 * parse_dns_response narrows the result to IPv4. The cache functions share one Cache object and
 * take its mutex on every call.
 */
#include "direct_exit/dns_message.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace pelko::direct_exit {
namespace {

// The fixed header: id, flags and four 16-bit counts.
constexpr std::size_t kHeaderLen = 12;
// A name with more labels than this is refused as malformed.
constexpr int kMaxLabels = 64;
constexpr std::size_t kMaxCachedHosts = 256;
// Entries at least this old are not returned by a lookup, but they stay in the map until a clear.
constexpr auto kCacheMaxAge = std::chrono::seconds(30);

Error invalid(const char* text) { return Error(ErrorKind::InvalidData, text); }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

std::uint16_t get16(std::string_view p, std::size_t at) {
  // Big-endian read; the caller must already know that both bytes exist.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[at]) << 8) | static_cast<std::uint8_t>(p[at + 1]));
}

// Skips one name (compression pointers end it without being followed).
Result<std::size_t> skip_name(std::string_view p, std::size_t pos) {
  int labels = 0;
  for (;;) {
    if (pos >= p.size()) return invalid("dns name overrun");
    auto b = static_cast<std::uint8_t>(p[pos]);
    // A byte of 0xC0 or above starts a two-byte compression pointer, which ends the name; the
    // returned position may lie past the end, so callers check it.
    if (b > 0xBF) return pos + 2;
    if (b == 0) return pos + 1;
    if (++labels > kMaxLabels) return invalid("dns name loop");
    // For the bytes 3 'w' 'w' 'w' 0, pos moves from 0 to 4, and the zero byte then returns 5.
    pos += 1 + static_cast<std::size_t>(b);
  }
}

struct CacheEntry {
  TimePoint stored_at;
  std::vector<Ipv4> addresses;
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;
};

Cache& cache() {
  // Never destroyed, so calls made while the program exits still find the cache.
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

std::string build_dns_query(std::uint16_t id, std::string_view host, DnsType type) {
  std::string out;
  out.reserve(64);
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);  // no EDNS record
  host = url::strip_trailing_dots(host);
  std::size_t pos = 0;
  while (pos < host.size()) {
    std::size_t dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    auto label = host.substr(pos, dot - pos);
    // The resolver validates names before asking; a label that could not be
    // encoded is never written with a length byte that misstates it: empty
    // labels are left out and over-long ones cut to the 63 bytes allowed.
    if (label.size() > 63) label = label.substr(0, 63);
    if (!label.empty()) {
      out.push_back(static_cast<char>(label.size()));
      out.append(label);
    }
    pos = dot + 1;
  }
  out.push_back('\0');
  put16(out, static_cast<std::uint16_t>(type));
  put16(out, 1);  // QCLASS IN
  return out;
}

Result<DnsAnswer> parse_dns_answer(std::string_view p, std::uint16_t id, DnsType type) {
  if (p.size() < kHeaderLen) return invalid("short dns");
  // The id is checked before anything else, so an answer to another query yields no fields at all.
  if (get16(p, 0) != id) return invalid("dns id mismatch");
  DnsAnswer out;
  const std::uint16_t flags = get16(p, 2);
  out.response = (flags & 0x8000) != 0;
  out.rcode = static_cast<std::uint8_t>(flags & 0x000F);
  std::uint16_t questions = get16(p, 4);
  std::uint16_t answers = get16(p, 6);
  std::size_t pos = kHeaderLen;
  for (std::uint16_t q = 0; q < questions; ++q) {
    auto next = skip_name(p, pos);
    if (!next) return next.error();
    // Guards the +4 below against size_t overflow.
    if (*next > std::numeric_limits<std::size_t>::max() - 4) return invalid("dns question overrun");
    // Only the first question is kept, and only when its type and class are inside the packet.
    if (q == 0 && *next + 4 <= p.size()) out.question = p.substr(pos, *next + 4 - pos);
    pos = *next + 4;  // type and class
  }
  const std::uint16_t want = static_cast<std::uint16_t>(type);
  const std::size_t want_len = type == DnsType::A ? 4 : 16;
  for (std::uint16_t a = 0; a < answers; ++a) {
    auto next = skip_name(p, pos);
    if (!next) return next.error();
    pos = *next;
    // A record header that is cut off ends the loop, and the addresses read so far are kept.
    if (pos > p.size() || p.size() - pos < 10) break;
    std::uint16_t rtype = get16(p, pos);
    std::uint16_t rdlen = get16(p, pos + 8);
    pos += 10;
    if (p.size() - pos < rdlen) break;
    // Other records, such as those of another type or length, are stepped over by rdlen.
    if (rtype == want && rdlen == want_len) {
      IpAddress address;
      address.v6 = type == DnsType::AAAA;
      std::memcpy(address.bytes.data(), p.data() + pos, want_len);
      out.addresses.push_back(address);
    }
    pos += rdlen;
  }
  return out;
}

Result<std::vector<Ipv4>> parse_dns_response(std::string_view p, std::uint16_t id) {
  auto answer = parse_dns_answer(p, id, DnsType::A);
  if (!answer) return answer.error();
  std::vector<Ipv4> out;
  out.reserve(answer.value().addresses.size());
  for (const auto& a : answer.value().addresses) out.push_back({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  return out;
}

std::string_view dns_query_question(std::string_view query) noexcept {
  // A query no longer than the header gives an empty view.
  return query.size() > kHeaderLen ? query.substr(kHeaderLen) : std::string_view();
}

bool same_dns_question(std::string_view a, std::string_view b) noexcept { return text::iequals_ascii(a, b); }

bool is_valid_dns_name(std::string_view host) {
  // The length is checked before trailing dots are removed, so they count toward 253.
  if (host.size() > 253) return false;
  host = url::strip_trailing_dots(host);
  if (host.empty()) return false;
  std::size_t pos = 0;
  // The <= lets a final label that runs to the end of the string be checked; "a..b" fails at its
  // empty middle label.
  while (pos <= host.size()) {
    std::size_t dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    std::size_t len = dot - pos;
    if (len < 1 || len > 63) return false;
    pos = dot + 1;
  }
  return true;
}

std::uint16_t new_query_id() { return random_value<std::uint16_t>(); }

void dns_cache_store(std::string_view host, const std::vector<Ipv4>& addresses) {
  auto& c = cache();
  std::string key = text::to_lower_ascii(host);
  std::lock_guard lock(c.mutex);
  // Full means the whole cache is dropped, even when the host is already stored; no single entry
  // is evicted.
  if (c.entries.size() >= kMaxCachedHosts) c.entries.clear();
  c.entries[std::move(key)] = CacheEntry{now(), addresses};
}

std::optional<std::vector<Ipv4>> dns_cache_lookup(std::string_view host) {
  auto& c = cache();
  std::string key = text::to_lower_ascii(host);
  std::lock_guard lock(c.mutex);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  if (now() - it->second.stored_at >= kCacheMaxAge) return std::nullopt;
  return it->second.addresses;
}

std::size_t dns_cache_size() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.entries.size();
}

void dns_cache_clear() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

}  // namespace pelko::direct_exit
