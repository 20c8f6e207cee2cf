#pragma once
// The worker's DNS blocklist (or allowlist): a shared, read-only set of
// names plus the mode flag. Entries and looked-up hosts are compared in one
// form (url::comparable_host_name): international names mapped to ASCII,
// lower case, trailing dots removed; and a text that spells an IP address in
// any form the URL host parser reads (0x7f.1, 2130706433, [::ffff:7f00:1])
// as that address in dotted decimal, or RFC 5952 for IPv6 (no brackets).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"

namespace pelko::relay {

// An allowlist whose file has not loaded yet: it refuses every name until a
// later try loads the file.
class PendingAllowlist;

struct DnsBlocklist {
  std::shared_ptr<const std::unordered_set<std::string>> domains;
  bool allowlist = false;
  // Set only while an allowlist file could not be loaded.
  std::shared_ptr<const PendingAllowlist> pending;
};

// The largest blocklist file read: about ten million names, far beyond any
// published list.
inline constexpr std::size_t kMaxBlocklistBytes = std::size_t{256} << 20;

// Reads the file (a regular file of at most kMaxBlocklistBytes, UTF-8, one
// name per line, '#' in the first column for a comment). Fails with the read
// error. Logs nothing.
Result<DnsBlocklist> read_dns_blocklist(const std::string& path, bool allowlist);
// The same, and logs how many names it holds.
Result<DnsBlocklist> load_dns_blocklist(const std::string& path, bool allowlist);

inline constexpr std::chrono::milliseconds kAllowlistRetry{5000};
// The list a worker serves with: none configured gives the empty list. A file
// that cannot be loaded is logged; in block mode the worker then blocks
// nothing, while in allowlist mode it lets no name through, and a thread
// tries the file again every `retry` until it loads (or the list is gone);
// when that thread cannot be started, this throws an Error that says why.
DnsBlocklist open_dns_blocklist(const std::optional<std::string>& path, bool allowlist,
                                std::chrono::milliseconds retry = kAllowlistRetry);
// An empty set in block mode: refuses nothing.
DnsBlocklist empty_dns_blocklist();
// True when the host must be refused.
bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, std::string_view host);

}  // namespace pelko::relay
