#pragma once
// SOCKS5 wire formats of the local server (RFC 1928): address fields,
// replies, the UDP datagram header, and the texts of datagram targets used
// for logging, the blocklist and traffic accounting. Pure functions; the
// server and the relay use exactly these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace pelko::socks5_local {

using udp_endpoint = boost::asio::ip::udp::endpoint;

// REP codes the program's SOCKS5 servers send.
inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepNotAllowed = 0x02;
inline constexpr std::uint8_t kRepHostUnreachable = 0x04;
inline constexpr std::uint8_t kRepConnectionRefused = 0x05;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;

// Writes ATYP 01 + 4 bytes or ATYP 04 + 16 bytes, then the port big-endian,
// into `out` (room for 19 bytes); returns the length.
std::size_t write_socks5_address(std::uint8_t* out, const udp_endpoint& address) noexcept;

// A reply: VER 05, REP, RSV 00, then the address field (10 or 22 bytes).
struct Socks5ReplyBytes {
  std::array<std::uint8_t, 22> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), size}; }
};
Socks5ReplyBytes encode_socks5_reply(std::uint8_t rep, const udp_endpoint& bound) noexcept;

// IPv6 text after RFC 5952: lower-case hexadecimal, the longest (first) run
// of two or more zero groups as "::", IPv4-mapped addresses as
// "::ffff:a.b.c.d". Writes at most 45 bytes to `out`; returns the length.
std::size_t format_ipv6(const std::array<std::uint8_t, 16>& bytes, char* out) noexcept;
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);
// Dotted decimal; at most 15 bytes.
std::size_t format_ipv4(const std::array<std::uint8_t, 4>& bytes, char* out) noexcept;
// The address text of an IP address (IPv6 without brackets or scope).
std::string ip_text(const boost::asio::ip::address& address);

// Room for any text below.
using TextBuffer = std::array<char, 64>;
// "a.b.c.d:port" or "[v6]:port" (a non-zero scope as "%n" inside the
// brackets), written into `out`.
std::string_view endpoint_text(const udp_endpoint& ep, TextBuffer& out) noexcept;
// The address alone: dotted decimal, or IPv6 without brackets or scope.
std::string_view address_text(const udp_endpoint& ep, TextBuffer& out) noexcept;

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

  udp_endpoint endpoint() const;  // IPv4 and IPv6 only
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
std::size_t udp_header_size(const udp_endpoint& source) noexcept;
// Writes 00 00 00 and the address field of `source` into `out`, which has
// room for udp_header_size(source) bytes; the payload follows right behind.
void write_udp_header_in_place(std::uint8_t* out, const udp_endpoint& source) noexcept;

}  // namespace pelko::socks5_local
