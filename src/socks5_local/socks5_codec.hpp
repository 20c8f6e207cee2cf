#pragma once
// SOCKS5 wire formats (RFC 1928): address fields, replies, the UDP datagram
// header, and the texts of datagram targets used for logging, the blocklist
// and traffic accounting. Pure functions with no networking library behind
// them: both SOCKS5 servers of the program (the proxy worker's and the VPN
// worker's) write exactly these bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/ip_address.hpp"

namespace pelko::socks5_local {

// REP codes the program's SOCKS5 servers send.
inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepNotAllowed = 0x02;
inline constexpr std::uint8_t kRepHostUnreachable = 0x04;
inline constexpr std::uint8_t kRepConnectionRefused = 0x05;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;

// Writes ATYP 01 + 4 bytes or ATYP 04 + 16 bytes, then the port big-endian,
// into `out` (room for 19 bytes); returns the length.
std::size_t write_socks5_address(std::uint8_t* out, const IpEndpoint& address) noexcept;

// A reply: VER 05, REP, RSV 00, then the address field (10 or 22 bytes).
struct Socks5ReplyBytes {
  std::array<std::uint8_t, 22> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), size}; }
};
Socks5ReplyBytes encode_socks5_reply(std::uint8_t rep, const IpEndpoint& bound) noexcept;

// Room for any text below.
using TextBuffer = std::array<char, 64>;
// "a.b.c.d:port" or "[v6]:port" (a non-zero scope as "%n" inside the
// brackets), written into `out`.
std::string_view endpoint_text(const IpEndpoint& ep, TextBuffer& out) noexcept;
// The address alone: dotted decimal, or IPv6 without brackets or scope.
std::string_view address_text(const IpEndpoint& ep, TextBuffer& out) noexcept;

// The header of a SOCKS5 UDP datagram, read without copying: the name stays
// a view into the datagram (raw bytes, possibly not valid UTF-8).
struct Socks5UdpHeaderView {
  enum class Kind : std::uint8_t { Ipv4, Domain, Ipv6 };
  Kind kind = Kind::Ipv4;
  std::array<std::uint8_t, 16> address{};  // first 4 bytes for IPv4
  std::string_view name;                   // Domain only
  std::uint16_t port = 0;
  std::size_t header_len = 0;
  std::uint8_t fragment = 0;

  IpEndpoint endpoint() const noexcept;  // IPv4 and IPv6 only
};
// nullopt when `datagram` does not hold a complete header. RSV is not examined.
std::optional<Socks5UdpHeaderView> parse_socks5_udp_header(std::span<const std::uint8_t> datagram) noexcept;

// The host text of a datagram's target or source: the name as sent (each
// ill-formed UTF-8 sequence as U+FFFD), or the address text. The text lives
// in the object (no allocation for addresses and short names).
class DatagramHost {
 public:
  DatagramHost() { name_.reserve(256); }
  std::string_view set(const Socks5UdpHeaderView& h);

 private:
  TextBuffer ip_{};
  std::string name_;
};

// Length of the header that write_udp_header_in_place writes for `source`: 10 or 22.
std::size_t udp_header_size(const IpEndpoint& source) noexcept;
// Writes 00 00 00 and the address field of `source` into `out`, which has
// room for udp_header_size(source) bytes; the payload follows right behind.
void write_udp_header_in_place(std::uint8_t* out, const IpEndpoint& source) noexcept;
// The same for a target named `name` (at most 255 bytes): 7 bytes more than
// the name.
std::size_t udp_name_header_size(std::string_view name) noexcept;
void write_udp_name_header_in_place(std::uint8_t* out, std::string_view name, std::uint16_t port) noexcept;

}  // namespace pelko::socks5_local
