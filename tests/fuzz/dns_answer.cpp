// Answers of the UDP resolvers (and the body of a DNS-over-HTTPS answer,
// which goes through the same reader): header, question, compressed names,
// A records. The query id is taken from the packet so that answers get past
// the id check. The same packet then reaches the VPN worker's resolver as
// the answer to its query for "a.test" (A, or AAAA when the id is odd),
// asked under that id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "direct_exit/dns_message.hpp"
#include "fuzz_support.hpp"
#include "vpn/netstack_dns.hpp"

namespace {

void vpn_resolver(const std::uint8_t* data, std::size_t size, std::uint16_t id) {
  using namespace pelko::vpn;
  using pelko::IpEndpoint;
  const IpEndpoint server{pelko::IpAddress::v4_from(10, 0, 0, 1), 53};
  DnsClient client({server, [id] { return id; }}, [](const IpEndpoint&, std::span<const std::uint8_t>) { return true; },
                   [](std::uint64_t) {});
  const DnsType type = (id & 1) ? DnsType::AAAA : DnsType::A;
  const auto started = client.start("a.test", type, 1, DnsClient::TimePoint{});
  if (!started.handle) std::abort();
  client.on_datagram(server, {data, size});
  const auto result = client.result(*started.handle);
  if (const auto* addresses = std::get_if<std::vector<pelko::IpAddress>>(&result)) {
    for (const auto& a : *addresses) {
      if (a.v6 != (type == DnsType::AAAA)) std::abort();
    }
  }
  if (client.in_use() > (std::holds_alternative<DnsClient::Pending>(result) ? 1u : 0u)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  const std::string_view packet = fuzz::as_text(data, size);
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  auto addresses = direct_exit::parse_dns_response(packet, id);
  (void)addresses;
  // A name from outside (a host the browser asked for) on its way into a query.
  if (direct_exit::is_valid_dns_name(packet)) {
    const std::string query = direct_exit::build_dns_query(id, packet);
    if (query.size() < 12) std::abort();
  }
  vpn_resolver(data, size, id);
  return 0;
}
