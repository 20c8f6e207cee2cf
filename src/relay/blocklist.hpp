#pragma once
// The worker's DNS blocklist (or allowlist): a shared, read-only set of
// names plus the mode flag. Entries and looked-up hosts are compared in the
// one reading of a target host (read_target_host) that the roads then use:
// international names mapped to ASCII, lower case, trailing dots removed;
// and a text that spells an IP address in any form the URL host parser reads
// (0x7f.1, 2130706433, [::ffff:7f00:1], an IPv6 literal with a zone) as that
// address in dotted decimal, or RFC 5952 for IPv6 (no brackets).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"
#include "common/ip_address.hpp"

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

// The one reading of a target host that both the lists and the road out
// use: the list judges `text`, and `text` is what is dialled, resolved or
// written to an upstream.
struct TargetHost {
  // A name: ASCII, lower case, international labels in their ASCII form,
  // no trailing dots. An address: dotted decimal, or RFC 5952 for IPv6 (no
  // brackets, no zone; an IPv4-mapped address as the IPv4 address).
  std::string text;
  // Set when the host spells an IP address.
  std::optional<IpAddress> address;
};

// Reads a target host as a browser or SOCKS client sent it. A text that
// spells an IP address in any form (2130706433, 0x7f.1, 127.1,
// [::ffff:7f00:1], an IPv6 literal with a zone) reads as that address. A
// name reads as its comparable form. Nullopt, for "invalid target host", when
// some peer could read the text otherwise than the lists would: control bytes
// (NUL included), white space, '/', '%' outside an IPv6 zone, ':' or any
// other character outside letters, digits, '-', '_' and '.' in a name, a name
// the international mapping refuses, or a name the C library reads as an
// address. The unspecified address (0.0.0.0 or ::, in any spelling: 0, 0x0,
// ::ffff:0.0.0.0, [::]) is no destination either: connect() reads it as
// this machine, which no list entry for a loopback address would match.
std::optional<TargetHost> read_target_host(std::string_view host);

// A target host read once and judged by the list: what a road may do with it.
struct JudgedHost {
  enum class Verdict {
    Invalid,   // reads as no host: refused as "invalid target host"
    Blocked,   // the list refuses the reading
    Admitted,  // `target` is what the road dials, resolves or writes out, and nothing else
  };
  Verdict verdict = Verdict::Invalid;
  TargetHost target;  // the reading; empty when Invalid
};
// Reads `host` (read_target_host) and judges that reading
// (dns_blocklist_is_blocked). Every road takes its target through here.
JudgedHost judge_target_host(const DnsBlocklist& blocklist, std::string_view host);

// True when the target must be refused. An address entry matches that
// address only; a name entry matches the name and every name under it.
bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, const TargetHost& target);
// The same for a host text: read as above first. A text that does not read
// is compared as written (lower case, no trailing dots) with the names; the
// roads refuse such a host anyway.
bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, std::string_view host);

}  // namespace pelko::relay
