/*
 * Converts between Asio's UDP endpoints and the codec's IpEndpoint, copying the address bytes, the
 * port and, for IPv6, the scope id. It also formats an Asio address as text through the shared
 * IPv4 and IPv6 formatters.
 */
#include "socks5_local/endpoint_asio.hpp"

namespace pelko::socks5_local {

namespace ip = boost::asio::ip;

IpEndpoint to_ip_endpoint(const udp_endpoint& ep) noexcept {
  IpEndpoint out;
  const auto address = ep.address();
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    out.address = IpAddress::v4_from(b[0], b[1], b[2], b[3]);
  } else {
    const auto v6 = address.to_v6();
    out.address = IpAddress::v6_from(v6.to_bytes());
    // The scope id is carried so that to_udp_endpoint rebuilds a link-local address with its
    // interface.
    out.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  out.port = ep.port();
  return out;
}

udp_endpoint to_udp_endpoint(const IpEndpoint& ep) {
  const auto& b = ep.address.bytes;
  if (!ep.address.v6) return udp_endpoint(ip::address_v4({b[0], b[1], b[2], b[3]}), ep.port);
  return udp_endpoint(ip::address_v6(b, ep.scope_id), ep.port);
}

std::string ip_text(const ip::address& address) {
  char buf[48];
  // The formatter returns how many characters it wrote into buf, and that count sizes the string.
  if (address.is_v4()) return std::string(buf, format_ipv4(address.to_v4().to_bytes(), buf));
  return std::string(buf, format_ipv6(address.to_v6().to_bytes(), buf));
}

}  // namespace pelko::socks5_local
