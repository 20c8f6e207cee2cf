// Answers of the UDP resolvers (and the body of a DNS-over-HTTPS answer,
// which goes through the same reader): header, question, compressed names,
// A records. The query id is taken from the packet so that answers get past
// the id check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "direct_exit/dns_message.hpp"
#include "fuzz_support.hpp"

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
  return 0;
}
