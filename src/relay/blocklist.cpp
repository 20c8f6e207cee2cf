#include "relay/blocklist.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "common/file_read.hpp"
#include "common/ip_address.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_start.hpp"
#include "common/url.hpp"

namespace pelko::relay {

using NameSet = std::unordered_set<std::string>;

namespace {

// True when a key (lower case, no trailing dots) may spell an IP address:
// an IPv6 literal holds a colon, and an IPv4 address in any of its number
// forms ends in a label that starts with a digit. A name costs two scans
// here; only what passes is parsed.
bool may_spell_address(std::string_view key) noexcept {
  if (key.find(':') != std::string_view::npos) return true;
  const std::size_t dot = key.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  return !last.empty() && last.front() >= '0' && last.front() <= '9';
}

}  // namespace

Result<DnsBlocklist> read_dns_blocklist(const std::string& path, bool allowlist) {
  auto content = fsx::read_regular_file(path, kMaxBlocklistBytes);
  if (!content) return content.error();
  const std::string& text = content.value();
  if (!text::is_valid_utf8(text)) {
    return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  auto set = std::make_shared<std::unordered_set<std::string>>();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    line = text::trim_unicode(line);
    if (line.empty()) continue;
    // Entries are kept in the form looked-up hosts are read in, so that
    // either spelling of an international name, or of an address, matches
    // either spelling. A line that reads as no host is kept as written
    // (lower case): no road lets such a host through.
    auto target = read_target_host(line);
    std::string name = target ? std::move(target->text) : url::comparable_host_name(line);
    if (!name.empty()) set->insert(std::move(name));
  }
  return DnsBlocklist{std::move(set), allowlist};
}

Result<DnsBlocklist> load_dns_blocklist(const std::string& path, bool allowlist) {
  auto list = read_dns_blocklist(path, allowlist);
  if (list) {
    LOG_INFO(log::target::proxy_server, "[blocklist] Loaded {} domains from {} (mode={})", list->domains->size(),
             path, allowlist ? "allow" : "block");
  }
  return list;
}

class PendingAllowlist {
 public:
  // Null until the file has loaded; written once, before `ready` turns true.
  const NameSet* names() const noexcept { return ready_.load(std::memory_order_acquire) ? names_.get() : nullptr; }
  void publish(std::shared_ptr<const NameSet> names) {
    names_ = std::move(names);
    ready_.store(true, std::memory_order_release);
  }

 private:
  std::shared_ptr<const NameSet> names_;
  std::atomic<bool> ready_{false};
};

namespace {

// Tries the file again every `period` for as long as some list holds `weak`.
void retry_allowlist(std::weak_ptr<PendingAllowlist> weak, std::string path, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    auto pending = weak.lock();
    if (!pending) return;
    bool published = false;
    (void)run_round([&] {
      if (auto loaded = load_dns_blocklist(path, true)) {
        pending->publish(loaded->domains);
        published = true;
      }
    });
    if (published) return;
  }
}

}  // namespace

DnsBlocklist open_dns_blocklist(const std::optional<std::string>& path, bool allowlist,
                                std::chrono::milliseconds retry) {
  if (!path) return empty_dns_blocklist();
  auto loaded = load_dns_blocklist(*path, allowlist);
  if (loaded) return loaded.value();
  LOG_ERROR(log::target::proxy_server, "[blocklist] Failed to load from {}: {}", *path, loaded.error().text());
  if (!allowlist) return empty_dns_blocklist();
  // An allowlist that cannot be read must not open every name.
  auto pending = std::make_shared<PendingAllowlist>();
  LOG_WARN(log::target::proxy_server,
           "[blocklist] Allowlist mode: every name is refused until {} loads (tried again every {} ms)", *path,
           retry.count());
  auto thread = start_named_thread(
      "blocklist", [weak = std::weak_ptr<PendingAllowlist>(pending), file = *path, retry] {
        retry_allowlist(weak, file, retry);
      });
  // A list that could never load would refuse every name for good.
  if (!thread) throw Error::other("cannot retry loading the allowlist " + *path + ": " + thread.error().text());
  thread->detach();
  return DnsBlocklist{std::make_shared<const NameSet>(), true, std::move(pending)};
}

DnsBlocklist empty_dns_blocklist() {
  return DnsBlocklist{std::make_shared<const std::unordered_set<std::string>>(), false};
}

namespace {

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The comparable form of a host text into `key`: for an ASCII text its lower
// case without trailing dots (the same name the resolver asks for); only a
// text with other characters goes through the international mapping.
void comparable_key(std::string_view host, std::string& key) {
  if (is_ascii(host)) {
    key.assign(url::strip_trailing_dots(host));
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    key = url::comparable_host_name(host);
  }
}

bool is_name_character(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// An address's reading; nullopt for the unspecified address, which is no
// destination.
std::optional<TargetHost> address_target(const IpAddress& address) {
  const IpAddress plain = address.unmapped();
  if (plain.is_unspecified()) return std::nullopt;
  char text[48];
  return TargetHost{std::string(text, format_ip(plain, text)), plain};
}

bool is_dotted_quad(const std::string& text) noexcept {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The names of the list in force: null while an allowlist still waits for
// its file.
const NameSet* names_in_force(const DnsBlocklist& blocklist) noexcept {
  if (blocklist.pending) return blocklist.pending->names();
  return blocklist.domains.get();
}

// True when `key` (a comparable name) or a name above it is listed: the key
// itself, then every suffix that starts after a dot, longest first, cut from
// the front of `key` in place. A suffix that is an address is no name above
// this one: an address entry matches that address only.
bool name_listed(const NameSet& domains, std::string& key) {
  if (domains.count(key) != 0) return true;
  for (;;) {
    const std::size_t dot = key.find('.');
    if (dot == std::string::npos) return false;
    key.erase(0, dot + 1);
    if (may_spell_address(key) && is_dotted_quad(key)) continue;
    if (domains.count(key) != 0) return true;
  }
}

}  // namespace

std::optional<TargetHost> read_target_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '/') return std::nullopt;
  }
  std::string_view inner = host;
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  if (const std::size_t zone = inner.find('%'); zone != std::string_view::npos) {
    // Only an IPv6 literal takes a zone, and the address is what the list
    // judges and what goes out; every other '%' may be an escape that some
    // peer decodes.
    const std::string_view base = inner.substr(0, zone);
    if (base.find(':') == std::string_view::npos) return std::nullopt;
    auto address = IpAddress::parse(base);
    if (!address || !address->v6) return std::nullopt;
    return address_target(*address);
  }
  std::string key;
  comparable_key(host, key);
  if (key.empty()) return std::nullopt;
  if (may_spell_address(key)) {
    if (auto address = url::host_address(key)) return address_target(*address);
  }
  for (char c : key) {
    if (!is_name_character(c)) return std::nullopt;
  }
  // What a resolver would take for an address, the lists must not take for
  // a name.
  if (may_spell_address(key)) {
    in_addr address{};
    if (::inet_aton(key.c_str(), &address) != 0) return std::nullopt;
  }
  return TargetHost{std::move(key), std::nullopt};
}

bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, const TargetHost& target) {
  const NameSet* domains = names_in_force(blocklist);
  if (domains == nullptr) return blocklist.pending != nullptr;
  if (domains->empty()) return false;
  bool listed = false;
  if (target.address) {
    listed = domains->count(target.text) != 0;
  } else {
    // One key buffer per thread, reused: a lookup allocates nothing once it
    // has grown to the longest name seen.
    thread_local std::string key;
    key.assign(target.text);
    listed = name_listed(*domains, key);
  }
  return listed != blocklist.allowlist;
}

JudgedHost judge_target_host(const DnsBlocklist& blocklist, std::string_view host) {
  JudgedHost judged;
  auto reading = read_target_host(host);
  if (!reading) return judged;
  judged.verdict =
      dns_blocklist_is_blocked(blocklist, *reading) ? JudgedHost::Verdict::Blocked : JudgedHost::Verdict::Admitted;
  judged.target = std::move(*reading);
  return judged;
}

bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, std::string_view host) {
  const NameSet* domains = names_in_force(blocklist);
  if (domains == nullptr) return blocklist.pending != nullptr;
  if (domains->empty()) return false;
  if (auto target = read_target_host(host)) return dns_blocklist_is_blocked(blocklist, *target);
  thread_local std::string key;
  comparable_key(host, key);
  return name_listed(*domains, key) != blocklist.allowlist;
}

}  // namespace pelko::relay
