#pragma once
// Address literals and the address ranges the direct exit treats specially.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "direct_exit/settings.hpp"

namespace pelko::direct_exit {

using Ipv6 = std::array<std::uint8_t, 16>;

// Dotted decimal with exactly four parts, each 0..255 without leading zeros.
std::optional<Ipv4> parse_ipv4_literal(std::string_view text);
// The RFC 4291 text form (embedded dotted IPv4 tail allowed), no brackets, no zone.
std::optional<Ipv6> parse_ipv6_literal(std::string_view text);

std::string format_ipv4(const Ipv4& ip);

// The fake ranges VPN and TUN clients hand out from their own DNS:
// 198.18.0.0/15 and fdfe:dcba:9876::/48.
constexpr bool is_fake_ipv4(const Ipv4& ip) noexcept { return ip[0] == 198 && (ip[1] == 18 || ip[1] == 19); }
constexpr bool is_fake_ipv6(const Ipv6& ip) noexcept {
  return ip[0] == 0xfd && ip[1] == 0xfe && ip[2] == 0xdc && ip[3] == 0xba && ip[4] == 0x98 && ip[5] == 0x76;
}
// Addresses a DNS answer may not send DIRECT traffic to: the fake range and
// 0.0.0.0/8 (which Linux connects to the local host).
constexpr bool is_unusable_answer(const Ipv4& ip) noexcept { return is_fake_ipv4(ip) || ip[0] == 0; }
constexpr bool is_loopback_ipv4(const Ipv4& ip) noexcept { return ip[0] == 127; }

}  // namespace pelko::direct_exit
