#pragma once
// The VPN worker's SOCKS5 server: brings up the WireGuard tunnel, runs the
// user-space TCP/IP stack on it, listens on 127.0.0.1 and serves SOCKS5
// clients (CONNECT to addresses and names, UDP ASSOCIATE) through the tunnel
// from one event loop on the calling thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/netstack.hpp"
#include "vpn/vpn_error.hpp"
#include "vpn/vpn_socks_loop.hpp"
#include "vpn/wg_tunnel.hpp"
#include "vpn/wireguard_config.hpp"

namespace pelko::vpn {

// The interface address list ("10.8.0.2/24, fd00::2/64"). Failures are
// InvalidConfig: "Invalid IP address: {}", "Invalid prefix length: {}",
// "No interface address in: {}".
VpnResult<std::vector<InterfaceAddress>> parse_interface_addresses(std::string_view text);

// The default route's gateway for an interface address: a.b.c.1 for IPv4,
// the address with its last 16 bits set to 1 for IPv6.
IpAddress default_gateway(const IpAddress& address);

// The DNS server the stack asks: the configured text when it is one IPv4
// address, otherwise the fixed public resolver (reached through the tunnel).
IpAddress choose_dns_server(const std::optional<std::string>& dns);
inline constexpr std::string_view kFallbackDnsServer = "1.1.1.1";

// A datagram for the client: 00 00 00, ATYP 01 + 4 bytes or 04 + 16 bytes,
// the port big-endian, then the payload.
std::vector<std::uint8_t> build_vpn_socks5_udp_header(const IpEndpoint& source, std::span<const std::uint8_t> payload);

struct VpnServerSettings {
  TunnelSettings tunnel;
  LoopSettings loop;
};

// The worker's body. Returns only with a start-up failure; otherwise serves
// until the process is ended.
VpnError run_vpn_socks5_server(const WireGuardConfig& config, std::uint16_t port, const std::string& id,
                               const std::optional<std::string>& config_path, const VpnServerSettings& settings = {});

}  // namespace pelko::vpn
