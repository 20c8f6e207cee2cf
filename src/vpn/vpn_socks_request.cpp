/*
 * Reads the SOCKS5 greeting and request from the bytes a client has sent so far. While a prefix is
 * still incomplete the result is NeedMore, and once the bytes decide the outcome it is a definite
 * status. Both parsers check the version byte first, so a wrong first byte is rejected even when
 * only one byte is in. The request parser fills Socks5Request with an IP endpoint or a name, plus
 * the total length, so the caller can drop the bytes it has used.
 */
#include "vpn/vpn_socks_request.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pelko::vpn {

namespace {

std::uint16_t port_at(std::span<const std::uint8_t> in, std::size_t at) noexcept {
  // Big-endian, so bytes 01 BB give 443. The caller must already have checked that in[at + 1]
  // exists.
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

}  // namespace

GreetingParse parse_socks5_greeting(std::span<const std::uint8_t> in) noexcept {
  GreetingParse out;
  if (in.empty()) return out;
  if (in[0] != 5) {
    out.status = GreetingParse::Status::NotSocks5;
    return out;
  }
  // Stays NeedMore until the count byte and that many method bytes are in. For example, 05 02 00
  // 02 completes with length 4.
  if (in.size() < 2 || in.size() < 2u + in[1]) return out;
  out.status = GreetingParse::Status::Complete;
  out.length = 2u + in[1];
  return out;
}

RequestParse parse_socks5_request(std::span<const std::uint8_t> in) {
  using Status = RequestParse::Status;
  RequestParse out;
  Socks5Request& r = out.request;
  if (in.empty()) return out;
  if (in[0] != 5) {
    out.status = Status::NotSocks5;
    return out;
  }
  if (in.size() < 2) return out;
  r.command = in[1];
  if (r.command != kSocksCmdConnect && r.command != kSocksCmdUdpAssociate) {
    out.status = Status::UnsupportedCommand;
    return out;
  }
  // Byte 2 (reserved) is never examined, and the address type is byte 3.
  if (in.size() < 4) return out;
  switch (in[3]) {
    case 1:
    case 4: {
      const bool v6 = in[3] == 4;
      const std::size_t size = v6 ? 16 : 4;
      if (in.size() < 4 + size + 2) return out;
      r.address.address.v6 = v6;
      std::copy_n(in.begin() + 4, size, r.address.address.bytes.begin());
      // For an address, the port goes both into the endpoint and into r.port. For a name (below),
      // only r.port is set.
      r.port = r.address.port = port_at(in, 4 + size);
      r.length = 4 + size + 2;
      break;
    }
    case 3: {
      if (in.size() < 5) return out;
      const std::size_t name_length = in[4];
      // Needs 05 cmd 00 03 len, the name and two port bytes. An 11-byte name needs 7 + 11 = 18
      // bytes.
      if (in.size() < 7 + name_length) return out;
      r.target = Socks5Request::Target::Name;
      r.name = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(in.data() + 5), name_length));
      r.port = port_at(in, 5 + name_length);
      r.length = 7 + name_length;
      break;
    }
    default:
      out.status = Status::UnsupportedAddressType;
      return out;
  }
  out.status = Status::Complete;
  return out;
}

}  // namespace pelko::vpn
