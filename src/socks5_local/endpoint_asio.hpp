#pragma once
// The SOCKS5 codec's endpoint functions for Asio's UDP endpoints, as the
// proxy worker's SOCKS5 server holds its addresses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "common/ip_address.hpp"
#include "socks5_local/socks5_codec.hpp"

namespace pelko::socks5_local {

using udp_endpoint = boost::asio::ip::udp::endpoint;

IpEndpoint to_ip_endpoint(const udp_endpoint& ep) noexcept;
udp_endpoint to_udp_endpoint(const IpEndpoint& ep);
// The address text of an IP address (IPv6 without brackets or scope).
std::string ip_text(const boost::asio::ip::address& address);

inline Socks5ReplyBytes encode_socks5_reply(std::uint8_t rep, const udp_endpoint& bound) noexcept {
  return encode_socks5_reply(rep, to_ip_endpoint(bound));
}
inline std::string_view endpoint_text(const udp_endpoint& ep, TextBuffer& out) noexcept {
  return endpoint_text(to_ip_endpoint(ep), out);
}
inline std::string_view address_text(const udp_endpoint& ep, TextBuffer& out) noexcept {
  return address_text(to_ip_endpoint(ep), out);
}
inline std::size_t udp_header_size(const udp_endpoint& source) noexcept {
  return source.address().is_v4() ? 10 : 22;
}
inline void write_udp_header_in_place(std::uint8_t* out, const udp_endpoint& source) noexcept {
  write_udp_header_in_place(out, to_ip_endpoint(source));
}

}  // namespace pelko::socks5_local
