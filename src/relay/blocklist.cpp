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

// A key that spells an IP address, in any form the URL host parser reads
// (2130706433, 0x7f.1, 0177.0.0.1, [::1], ::ffff:7f00:1 and the like),
// becomes that address's own text: dotted decimal for IPv4 and for an
// IPv4-mapped IPv6 address, RFC 5952 for any other IPv6 address. Every
// spelling of an address then finds the entry, which went through the same.
void spell_address_canonically(std::string& key) {
  if (!may_spell_address(key)) return;
  // The usual spelling, plain dotted decimal (no leading zeros), is already
  // the address's own text: no parse.
  in_addr dotted{};
  if (::inet_pton(AF_INET, key.c_str(), &dotted) == 1) return;
  auto address = url::host_address(key);
  if (!address) return;
  char text[48];
  key.assign(text, format_ip(address->unmapped(), text));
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
    // Entries are kept in the form looked-up hosts are brought to, so that
    // either spelling of an international name, or of an address, matches
    // either spelling.
    std::string name = url::comparable_host_name(line);
    spell_address_canonically(name);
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

bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, std::string_view host) {
  const NameSet* domains = blocklist.domains.get();
  if (blocklist.pending) {
    domains = blocklist.pending->names();
    if (domains == nullptr) return true;
  }
  if (domains == nullptr || domains->empty()) return false;
  // One key buffer per thread, reused: a lookup of an ASCII name allocates
  // nothing once it has grown to the longest host seen. The key is the form
  // the entries were brought to: for an ASCII host that is its lower case
  // without trailing dots (the same name the resolver asks for); only a host
  // with other characters goes through the international mapping. A host
  // that spells an address is then compared as that address.
  thread_local std::string key;
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    key.assign(url::strip_trailing_dots(host));
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    key = url::comparable_host_name(host);
  }
  spell_address_canonically(key);
  bool listed = domains->count(key) != 0;
  // Then every suffix that starts after a dot, longest first; the key is cut
  // from the front in place.
  while (!listed) {
    std::size_t dot = key.find('.');
    if (dot == std::string::npos) break;
    key.erase(0, dot + 1);
    listed = domains->count(key) != 0;
  }
  return listed != blocklist.allowlist;
}

}  // namespace pelko::relay
