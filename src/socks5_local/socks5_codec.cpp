/*
 * Encodes and decodes SOCKS5 address fields: a reply to a request, and the header before each UDP
 * datagram (type 0x01 IPv4, 0x03 name, 0x04 IPv6, then the port with its high byte first). It also
 * renders endpoints as text. A parsed header is a view into the datagram's bytes, so it is valid
 * only while they are. DatagramHost copies or formats the host into its own storage so that the
 * returned text outlives them.
 */
#include "socks5_local/socks5_codec.hpp"

#include <cstring>

#include "common/text.hpp"

namespace pelko::socks5_local {

// Writes the type byte, 4 or 16 address bytes, then the port. It returns 7 for IPv4 and 19 for
// IPv6, and `out` must have that much room.
std::size_t write_socks5_address(std::uint8_t* out, const IpEndpoint& address) noexcept {
  std::size_t n = 0;
  out[n++] = address.address.v6 ? 0x04 : 0x01;
  std::memcpy(out + n, address.address.bytes.data(), address.address.size());
  n += address.address.size();
  out[n++] = static_cast<std::uint8_t>(address.port >> 8);
  out[n++] = static_cast<std::uint8_t>(address.port & 0xFF);
  return n;
}

Socks5ReplyBytes encode_socks5_reply(std::uint8_t rep, const IpEndpoint& bound) noexcept {
  Socks5ReplyBytes reply;
  reply.bytes[0] = 0x05;
  reply.bytes[1] = rep;
  reply.bytes[2] = 0x00;
  // VER, REP and RSV come before the address, so a reply is 10 bytes for IPv4 and 22 for IPv6.
  reply.size = 3 + write_socks5_address(reply.bytes.data() + 3, bound);
  return reply;
}

std::string_view endpoint_text(const IpEndpoint& ep, TextBuffer& out) noexcept {
  char* buf = out.data();
  std::size_t n = 0;
  if (!ep.address.v6) {
    n = format_ip(ep.address, buf);
  } else {
    buf[n++] = '[';
    n += format_ip(ep.address, buf + n);
    if (ep.scope_id != 0) {
      buf[n++] = '%';
      n += format_decimal(ep.scope_id, buf + n);
    }
    buf[n++] = ']';
  }
  buf[n++] = ':';
  n += format_decimal(ep.port, buf + n);
  return std::string_view(buf, n);
}

std::string_view address_text(const IpEndpoint& ep, TextBuffer& out) noexcept {
  return std::string_view(out.data(), format_ip(ep.address, out.data()));
}

std::string_view DatagramHost::set(const Socks5UdpHeaderView& h) {
  switch (h.kind) {
    case Socks5UdpHeaderView::Kind::Domain:
      // The name is copied into name_, or turned into valid UTF-8 by utf8_lossy, so the view does
      // not point into the datagram.
      if (text::is_valid_utf8(h.name)) {
        name_.assign(h.name);
      } else {
        name_ = text::utf8_lossy(h.name);
      }
      return name_;
    case Socks5UdpHeaderView::Kind::Ipv4:
      return std::string_view(ip_.data(),
                              format_ipv4({h.address[0], h.address[1], h.address[2], h.address[3]}, ip_.data()));
    case Socks5UdpHeaderView::Kind::Ipv6:
      break;
  }
  // IPv6 is formatted here, after the switch, as is any kind outside the three cases.
  return std::string_view(ip_.data(), format_ipv6(h.address, ip_.data()));
}

IpEndpoint Socks5UdpHeaderView::endpoint() const noexcept {
  IpEndpoint ep;
  ep.address.v6 = kind == Kind::Ipv6;
  std::memcpy(ep.address.bytes.data(), address.data(), ep.address.size());
  ep.port = port;
  return ep;
}

std::optional<Socks5UdpHeaderView> parse_socks5_udp_header(std::span<const std::uint8_t> d) noexcept {
  const std::size_t n = d.size();
  // The two reserved bytes are not checked. The fragment number is byte 2 and the address type is
  // byte 3.
  if (n < 4) return std::nullopt;
  Socks5UdpHeaderView h;
  h.fragment = d[2];
  switch (d[3]) {
    case 0x01:
      if (n < 10) return std::nullopt;
      h.kind = Socks5UdpHeaderView::Kind::Ipv4;
      std::memcpy(h.address.data(), d.data() + 4, 4);
      h.port = static_cast<std::uint16_t>(d[8] << 8 | d[9]);
      h.header_len = 10;
      return h;
    case 0x03: {
      if (n < 5) return std::nullopt;
      const std::size_t len = d[4];
      // For example, a length of 11 needs 4 fixed bytes, 1 length byte, 11 name bytes and 2 port
      // bytes: 18 bytes in all, which equals len + 7.
      if (n < len + 7) return std::nullopt;
      h.kind = Socks5UdpHeaderView::Kind::Domain;
      h.name = std::string_view(reinterpret_cast<const char*>(d.data() + 5), len);
      h.port = static_cast<std::uint16_t>(d[5 + len] << 8 | d[6 + len]);
      h.header_len = len + 7;
      return h;
    }
    case 0x04:
      if (n < 22) return std::nullopt;
      h.kind = Socks5UdpHeaderView::Kind::Ipv6;
      std::memcpy(h.address.data(), d.data() + 4, 16);
      h.port = static_cast<std::uint16_t>(d[20] << 8 | d[21]);
      h.header_len = 22;
      return h;
    default:
      return std::nullopt;
  }
}

std::size_t udp_header_size(const IpEndpoint& source) noexcept { return source.address.v6 ? 22 : 10; }

void write_udp_header_in_place(std::uint8_t* out, const IpEndpoint& source) noexcept {
  // Two reserved zero bytes and fragment 0 come first, then the address. The total matches
  // udp_header_size: 10 or 22 bytes.
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  write_socks5_address(out + 3, source);
}

std::size_t udp_name_header_size(std::string_view name) noexcept { return 4 + 1 + name.size() + 2; }

// The length field is one byte, so the name must be at most 255 bytes, and `out` must hold
// udp_name_header_size(name) bytes.
void write_udp_name_header_in_place(std::uint8_t* out, std::string_view name, std::uint16_t port) noexcept {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0x03;
  out[4] = static_cast<std::uint8_t>(name.size());
  std::memcpy(out + 5, name.data(), name.size());
  out[5 + name.size()] = static_cast<std::uint8_t>(port >> 8);
  out[6 + name.size()] = static_cast<std::uint8_t>(port & 0xFF);
}

}  // namespace pelko::socks5_local
