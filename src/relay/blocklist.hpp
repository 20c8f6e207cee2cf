#pragma once
// The worker's DNS blocklist (or allowlist): a shared, read-only set of
// lower-cased names plus the mode flag.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"

namespace pelko::relay {

struct DnsBlocklist {
  std::shared_ptr<const std::unordered_set<std::string>> domains;
  bool allowlist = false;
};

// Reads the file (UTF-8, one name per line, '#' in the first column for a
// comment) and logs how many names it holds. Fails with the read error.
Result<DnsBlocklist> load_dns_blocklist(const std::string& path, bool allowlist);
// An empty set in block mode: refuses nothing.
DnsBlocklist empty_dns_blocklist();
// True when the host must be refused.
bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, std::string_view host);

}  // namespace pelko::relay
