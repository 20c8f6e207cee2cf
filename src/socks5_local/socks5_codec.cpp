#include "socks5_local/socks5_codec.hpp"

#include <cstring>

#include "common/text.hpp"

namespace pelko::socks5_local {

namespace ip = boost::asio::ip;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::size_t put_decimal(unsigned value, char* out) noexcept {
  char tmp[10];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

std::size_t put_hex_group(unsigned value, char* out) noexcept {
  std::size_t n = 0;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out[n++] = kHex[digit];
      started = true;
    }
  }
  return n;
}

}  // namespace

std::size_t format_ipv4(const std::array<std::uint8_t, 4>& bytes, char* out) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) out[n++] = '.';
    n += put_decimal(bytes[i], out + n);
  }
  return n;
}

std::size_t format_ipv6(const std::array<std::uint8_t, 16>& bytes, char* out) noexcept {
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

  // ::ffff:a.b.c.d
  bool mapped = groups[5] == 0xFFFF;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped) {
    std::memcpy(out, "::ffff:", 7);
    return 7 + format_ipv4({bytes[12], bytes[13], bytes[14], bytes[15]}, out + 7);
  }

  // The longest run of two or more zero groups; the first one on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::size_t n = 0;
  for (int i = 0; i < 8;) {
    if (i == best_start) {
      out[n++] = ':';
      out[n++] = ':';
      i += best_len;
      continue;
    }
    if (i != 0 && i != best_start + best_len) out[n++] = ':';
    n += put_hex_group(groups[i], out + n);
    ++i;
  }
  return n;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  char buf[48];
  return std::string(buf, format_ipv6(bytes, buf));
}

std::string ip_text(const ip::address& address) {
  char buf[48];
  if (address.is_v4()) return std::string(buf, format_ipv4(address.to_v4().to_bytes(), buf));
  return std::string(buf, format_ipv6(address.to_v6().to_bytes(), buf));
}

std::size_t write_socks5_address(std::uint8_t* out, const udp_endpoint& address) noexcept {
  std::size_t n = 0;
  const auto addr = address.address();
  if (addr.is_v4()) {
    out[n++] = 0x01;
    auto b = addr.to_v4().to_bytes();
    std::memcpy(out + n, b.data(), b.size());
    n += b.size();
  } else {
    out[n++] = 0x04;
    auto b = addr.to_v6().to_bytes();
    std::memcpy(out + n, b.data(), b.size());
    n += b.size();
  }
  out[n++] = static_cast<std::uint8_t>(address.port() >> 8);
  out[n++] = static_cast<std::uint8_t>(address.port() & 0xFF);
  return n;
}

Socks5ReplyBytes encode_socks5_reply(std::uint8_t rep, const udp_endpoint& bound) noexcept {
  Socks5ReplyBytes reply;
  reply.bytes[0] = 0x05;
  reply.bytes[1] = rep;
  reply.bytes[2] = 0x00;
  reply.size = 3 + write_socks5_address(reply.bytes.data() + 3, bound);
  return reply;
}

std::string_view endpoint_text(const udp_endpoint& ep, TextBuffer& out) noexcept {
  char* buf = out.data();
  std::size_t n = 0;
  if (ep.address().is_v4()) {
    n = format_ipv4(ep.address().to_v4().to_bytes(), buf);
  } else {
    const auto v6 = ep.address().to_v6();
    buf[n++] = '[';
    n += format_ipv6(v6.to_bytes(), buf + n);
    if (v6.scope_id() != 0) {
      buf[n++] = '%';
      n += put_decimal(static_cast<unsigned>(v6.scope_id()), buf + n);
    }
    buf[n++] = ']';
  }
  buf[n++] = ':';
  n += put_decimal(ep.port(), buf + n);
  return std::string_view(buf, n);
}

std::string_view address_text(const udp_endpoint& ep, TextBuffer& out) noexcept {
  if (ep.address().is_v4()) return std::string_view(out.data(), format_ipv4(ep.address().to_v4().to_bytes(), out.data()));
  return std::string_view(out.data(), format_ipv6(ep.address().to_v6().to_bytes(), out.data()));
}

std::string_view DatagramHost::set(const Socks5UdpHeaderView& h) {
  switch (h.kind) {
    case Socks5UdpHeaderView::Kind::Domain:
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
  return std::string_view(ip_.data(), format_ipv6(h.address, ip_.data()));
}

udp_endpoint Socks5UdpHeaderView::endpoint() const {
  if (kind == Kind::Ipv6) return udp_endpoint(ip::address_v6(address), port);
  return udp_endpoint(ip::address_v4({address[0], address[1], address[2], address[3]}), port);
}

std::optional<Socks5UdpHeaderView> parse_socks5_udp_header(std::span<const std::uint8_t> d) noexcept {
  const std::size_t n = d.size();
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

std::size_t udp_header_size(const udp_endpoint& source) noexcept { return source.address().is_v4() ? 10 : 22; }

void write_udp_header_in_place(std::uint8_t* out, const udp_endpoint& source) noexcept {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  write_socks5_address(out + 3, source);
}

}  // namespace pelko::socks5_local
