#pragma once
// DNS messages (one-question A and AAAA queries, RFC 1035 wire format) of
// the DIRECT resolver and of the VPN worker's resolver, and the DIRECT
// resolver's short-lived answer cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "direct_exit/settings.hpp"

namespace pelko::direct_exit {

enum class DnsType : std::uint16_t { A = 1, AAAA = 28 };

// The query: header (id, flags 0x0100, one question, no other records), the
// host's labels after every trailing '.' is removed, QTYPE, QCLASS IN.
std::string build_dns_query(std::uint16_t id, std::string_view host, DnsType type = DnsType::A);

// What an answer says, as far as a stub resolver needs it.
struct DnsAnswer {
  bool response = false;   // the QR bit
  std::uint8_t rcode = 0;  // the low four bits of the flags
  // The first question as it stands in the answer (name, type and class);
  // empty when there is none or it runs past the end.
  std::string_view question;
  // The addresses of the records of the type asked for, in answer order.
  std::vector<IpAddress> addresses;
};
// Errors as for parse_dns_response. `question` is a view into `packet`.
Result<DnsAnswer> parse_dns_answer(std::string_view packet, std::uint16_t id, DnsType type);
// The question of a query built by build_dns_query: the part behind the header.
std::string_view dns_query_question(std::string_view query) noexcept;
// Whether two questions name the same host, type and class (names compared
// without regard to ASCII letter case).
bool same_dns_question(std::string_view a, std::string_view b) noexcept;

// The IPv4 addresses of the answer's A records in answer order. Errors (kind
// InvalidData): "short dns", "dns id mismatch", "dns question overrun",
// "dns name overrun", "dns name loop". A cut-off answer section gives the
// addresses read before the cut.
Result<std::vector<Ipv4>> parse_dns_response(std::string_view packet, std::uint16_t id);

// A name that may be put into a query: at most 253 bytes (trailing dots
// included), then, with every trailing '.' removed, labels of 1 to 63 bytes.
bool is_valid_dns_name(std::string_view host);

// A random query id.
std::uint16_t new_query_id();

// The answer cache: entries keyed by the ASCII-lower-cased host. A store that
// finds 256 or more hosts first empties the cache.
void dns_cache_store(std::string_view host, const std::vector<Ipv4>& addresses);
// The stored addresses when the entry is younger than 30 seconds.
std::optional<std::vector<Ipv4>> dns_cache_lookup(std::string_view host);
// Number of hosts held (tests).
std::size_t dns_cache_size();
void dns_cache_clear();

}  // namespace pelko::direct_exit
