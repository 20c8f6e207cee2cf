#pragma once
// IP addresses and socket addresses as plain bytes, with their texts: what
// the SOCKS5 wire format and the VPN worker's user-space stack carry. No
// networking library behind them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelko {

// IPv4 (the first four bytes) or IPv6, in network order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
    IpAddress r;
    r.bytes = {a, b, c, d};
    return r;
  }
  static IpAddress v6_from(const std::array<std::uint8_t, 16>& bytes) noexcept {
    IpAddress r;
    r.v6 = true;
    r.bytes = bytes;
    return r;
  }
  // The address part's length: 4 or 16.
  std::size_t size() const noexcept { return v6 ? 16 : 4; }
  bool is_unspecified() const noexcept;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
  // carries; any other address as it is.
  IpAddress unmapped() const noexcept;
  // Dotted decimal, or IPv6 after RFC 5952.
  std::string to_string() const;
  // An IPv4 or IPv6 literal (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  bool operator==(const IpAddress&) const = default;
};

struct IpEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only: the interface of a link-local address
  bool operator==(const IpEndpoint&) const = default;
};

// Dotted decimal; writes at most 15 bytes, returns the length.
std::size_t format_ipv4(const std::array<std::uint8_t, 4>& bytes, char* out) noexcept;
// IPv6 text after RFC 5952: lower-case hexadecimal, the longest (first) run
// of two or more zero groups as "::", IPv4-mapped addresses as
// "::ffff:a.b.c.d". Writes at most 45 bytes to `out`; returns the length.
std::size_t format_ipv6(const std::array<std::uint8_t, 16>& bytes, char* out) noexcept;
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);
// Either of the two; at most 45 bytes.
std::size_t format_ip(const IpAddress& address, char* out) noexcept;
// The decimal digits of `value`; returns the length (at most 10).
std::size_t format_decimal(std::uint32_t value, char* out) noexcept;

}  // namespace pelko
