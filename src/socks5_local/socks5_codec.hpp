#pragma once
// SOCKS5 wire formats of the local server (RFC 1928): address fields,
// replies, the UDP datagram header, and the texts of datagram targets used
// for logging, the blocklist and traffic accounting. Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace pelko::socks5_local {

using udp_endpoint = boost::asio::ip::udp::endpoint;

// REP codes this server sends.
inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepNotAllowed = 0x02;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;

// The target (or source) of a SOCKS5 UDP datagram.
struct Socks5DomainTarget {
  std::string name;
  std::uint16_t port = 0;
  bool operator==(const Socks5DomainTarget&) const = default;
};
struct Socks5Target {
  std::variant<udp_endpoint, Socks5DomainTarget> value;

  bool is_ip() const noexcept { return value.index() == 0; }
  const udp_endpoint& ip() const { return std::get<0>(value); }
  const Socks5DomainTarget& domain() const { return std::get<1>(value); }
  bool operator==(const Socks5Target&) const = default;
};

// Appends ATYP 01 + 4 bytes or ATYP 04 + 16 bytes, then the port big-endian.
void write_socks5_address(std::vector<std::uint8_t>& buffer, const udp_endpoint& address);
// Writes the same field into `out` (room for 19 bytes); returns its length.
std::size_t write_socks5_address(std::uint8_t* out, const udp_endpoint& address) noexcept;
// VER 05, REP, RSV 00, then the address field: 10 or 22 bytes.
std::vector<std::uint8_t> encode_socks5_reply(std::uint8_t rep, const udp_endpoint& bound);

// "name:port", "a.b.c.d:port" or "[v6]:port" (a non-zero scope as "%n" inside the brackets).
std::string socks5_target_to_string(const Socks5Target& target);
// The name as received, or the address text without brackets and port.
std::string socks5_target_host(const Socks5Target& target);

// IPv6 text after RFC 5952: lower-case hexadecimal, the longest (first) run
// of two or more zero groups as "::", IPv4-mapped addresses as
// "::ffff:a.b.c.d". Writes at most 45 bytes to `out`; returns the length.
std::size_t format_ipv6(const std::array<std::uint8_t, 16>& bytes, char* out) noexcept;
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);
// Dotted decimal; at most 15 bytes.
std::size_t format_ipv4(const std::array<std::uint8_t, 4>& bytes, char* out) noexcept;
// The address text of an IP address (IPv6 without brackets or scope).
std::string ip_text(const boost::asio::ip::address& address);

// The parsed header of a datagram from the browser.
struct Socks5UdpHeader {
  Socks5Target target;
  std::size_t header_len = 0;
  std::uint8_t fragment = 0;
};

// nullopt when `datagram` does not hold a complete header. RSV is not
// examined; a domain name is decoded as UTF-8 with U+FFFD for invalid bytes.
std::optional<Socks5UdpHeader> parse_socks5_udp_header(std::span<const std::uint8_t> datagram);
// 00 00 00, the address field of `source`, then the payload.
std::vector<std::uint8_t> build_socks5_udp_header(const udp_endpoint& source, std::span<const std::uint8_t> payload);

// The same header read without copying: the name stays a view into the
// datagram (raw bytes, possibly not valid UTF-8).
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
std::optional<Socks5UdpHeaderView> parse_socks5_udp_header_view(std::span<const std::uint8_t> datagram) noexcept;

// Length of the header that write_udp_header_in_place writes for `source`: 10 or 22.
std::size_t udp_header_size(const udp_endpoint& source) noexcept;
// Writes 00 00 00 and the address field of `source` into `out`, which has
// room for udp_header_size(source) bytes; the payload follows right behind.
void write_udp_header_in_place(std::uint8_t* out, const udp_endpoint& source) noexcept;

}  // namespace pelko::socks5_local
