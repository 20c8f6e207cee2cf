/*
 * These tests check the SOCKS server's helpers. They cover parsing the interface address list and
 * deriving a gateway from an interface address. They also cover choosing a DNS server with a
 * fallback, and framing the SOCKS5 UDP header that carries tunnel answers back to clients.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn/vpn_socks_server.hpp"

namespace pelko::vpn {
namespace {

// Each entry prints as address/prefix followed by a space, which is why every expected list ends
// in a space.
std::string text_of(const std::vector<InterfaceAddress>& list) {
  std::string out;
  for (const auto& a : list) out += a.address.to_string() + "/" + std::to_string(a.prefix) + " ";
  return out;
}

// Entries are comma-separated and trimmed, and empty entries are skipped. A missing prefix becomes
// 32 or 128. In "/+8/99" only 8 is taken. A list with no entries is an error.
TEST(InterfaceAddresses, ParsesListsAndRefusesBadOnes) {
  struct Case {
    std::string input;
    std::string expect;  // the list, or the error display
  };
  const Case cases[] = {
      {"10.8.0.2/24, fd00::2/64", "10.8.0.2/24 fd00::2/64 "},
      {" 10.0.0.1 ,, ", "10.0.0.1/32 "},
      {"fd00::5", "fd00::5/128 "},
      {"10.0.0.1/+8/99", "10.0.0.1/8 "},
      {"10.8.0.2/33", "Invalid WireGuard config: Invalid prefix length: 33"},
      {"fd00::1/129", "Invalid WireGuard config: Invalid prefix length: 129"},
      {"10.0.0.1/x", "Invalid WireGuard config: Invalid prefix length: x"},
      {"10.0.0.256/24", "Invalid WireGuard config: Invalid IP address: 10.0.0.256"},
      {"host.example", "Invalid WireGuard config: Invalid IP address: host.example"},
      {" , ,", "Invalid WireGuard config: No interface address in:  , ,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_interface_addresses(c.input);
    EXPECT_EQ(r.ok() ? text_of(r.value()) : r.error().display(), c.expect);
  }
}

TEST(InterfaceAddresses, GatewaysAndDnsChoice) {
  EXPECT_EQ(default_gateway(*IpAddress::parse("10.8.0.5")).to_string(), "10.8.0.1");
  EXPECT_EQ(default_gateway(*IpAddress::parse("fd00::5:7")).to_string(), "fd00::5:1");
  EXPECT_EQ(choose_dns_server(std::string(" 10.0.0.1 ")).to_string(), "10.0.0.1");
  // Only a single IPv4 address is used as given. No value, a list, an IPv6 address or a name all
  // give the fallback.
  for (const std::optional<std::string>& fallback :
       {std::optional<std::string>{}, std::optional<std::string>{"10.0.0.1, 10.0.0.2"},
        std::optional<std::string>{"fd00::1"}, std::optional<std::string>{"dns.example"}}) {
    EXPECT_EQ(choose_dns_server(fallback).to_string(), kFallbackDnsServer);
  }
}

// The datagram a UDP client gets for an answer from the tunnel.
TEST(UdpHeader, Ipv4AndIpv6Sources) {
  const std::vector<std::uint8_t> payload = {'h', 'i'};
  // The header is two reserved zero bytes, fragment 0, address type 1, the four address bytes, the
  // big-endian port, and then the payload.
  EXPECT_EQ(build_vpn_socks5_udp_header({*IpAddress::parse("10.1.2.3"), 0x1234}, payload),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34, 'h', 'i'}));
  auto v6 = build_vpn_socks5_udp_header({*IpAddress::parse("fd00::1"), 53}, payload);
  // That is 24 bytes: type 4 at byte 3, the address in bytes 4 to 19, and port 53 big-endian in
  // bytes 20 and 21.
  ASSERT_EQ(v6.size(), 4u + 16 + 2 + 2);
  EXPECT_EQ(v6[3], 4);
  EXPECT_EQ(v6[4], 0xfd);
  EXPECT_EQ(v6[19], 1);
  EXPECT_EQ(v6[21], 53);
}

}  // namespace
}  // namespace pelko::vpn
