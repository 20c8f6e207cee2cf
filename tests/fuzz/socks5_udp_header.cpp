// The header of a SOCKS5 UDP datagram from the browser or a SOCKS5 upstream,
// and the texts made from it for logs, the blocklist and statistics.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "socks5_local/socks5_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::socks5_local;
  auto header = parse_socks5_udp_header(std::span<const std::uint8_t>(data, size));
  if (!header) return 0;
  if (header->header_len > size) std::abort();
  static DatagramHost host;
  (void)host.set(*header);
  if (header->kind != Socks5UdpHeaderView::Kind::Domain) {
    const pelko::IpEndpoint ep = header->endpoint();
    TextBuffer text{};
    (void)endpoint_text(ep, text);
    (void)address_text(ep, text);
    // What the relay writes back in front of an answer must read back the same.
    std::uint8_t out[22];
    write_udp_header_in_place(out, ep);
    auto again = parse_socks5_udp_header(std::span<const std::uint8_t>(out, udp_header_size(ep)));
    if (!again || again->port != header->port || again->endpoint() != ep) std::abort();
  }
  return 0;
}
