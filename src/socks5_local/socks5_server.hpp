#pragma once
// The worker's browser-facing SOCKS5 server (RFC 1928, no authentication):
// CONNECT through the upstream connectors and the shared tunnel, UDP
// ASSOCIATE relayed DIRECT or through a SOCKS5 upstream's own association.
// The browser-facing steps have no deadline. Every failure stays inside the
// connection: it is answered, logged, or both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/blocklist.hpp"
#include "relay/connection.hpp"
#include "socks5_local/endpoint_asio.hpp"
#include "socks5_local/udp_relay.hpp"
#include "upstream/bypass_rules.hpp"

namespace pelko::socks5_local {

using tcp = boost::asio::ip::tcp;

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

// The worker's entry for one accepted connection (relay::ConnectionEntry).
boost::asio::awaitable<void> handle_socks5_client(tcp::socket client, tcp::endpoint peer,
                                                  relay::SharedSetup setup);

// The greeting: answers 05 00 when method 00 is offered. Throws the step
// error ("not a SOCKS5 greeting", "no no-auth method offered", "early eof")
// or the socket's error. `pending` holds bytes read from the client and not
// yet used: the greeting is taken from its front, and whatever arrived
// behind the greeting stays in it.
boost::asio::awaitable<void> negotiate_socks5_method(tcp::socket& client, std::vector<std::uint8_t>& pending);

struct Socks5Request {
  std::uint8_t command = 0;
  std::string host;  // dotted IPv4, the name (lossy UTF-8), or RFC 5952 IPv6 without brackets
  std::uint16_t port = 0;
};
// Takes one request from the front of `pending`, reading more from the
// client while it is incomplete; bytes that arrived behind the request stay
// in `pending`. Throws the step error ("bad SOCKS5 request version",
// "unsupported SOCKS5 address type 0x..", "early eof") or the socket's error.
boost::asio::awaitable<Socks5Request> read_socks5_request(tcp::socket& client, std::vector<std::uint8_t>& pending);

// Writes one reply (10 or 22 bytes) in one write-all; throws the write's error.
boost::asio::awaitable<void> write_socks5_reply(tcp::socket& client, std::uint8_t rep, const udp_endpoint& bound);

// CONNECT: blocklist, request count, outbound leg, reply, tunnel. `early`:
// bytes the client sent behind its request, which go to the target first.
boost::asio::awaitable<void> handle_socks5_connect(tcp::socket client, std::string host, std::uint16_t port,
                                                   std::optional<std::string> upstream,
                                                   relay::DnsBlocklist blocklist,
                                                   upstream::BypassRules bypass_rules,
                                                   std::vector<std::uint8_t> early = {});

// What the configured upstream can do with UDP.
enum class UdpUpstreamKind { Direct, Socks5, Unsupported };
UdpUpstreamKind classify_udp_upstream(const std::optional<std::string>& upstream);

// A whole UDP association, from the reply to the end of its control
// connection. Owns (and closes) the control connection. Datagrams are taken
// only from a sender that `expected` admits (the request's DST.ADDR and
// DST.PORT).
boost::asio::awaitable<void> socks5_udp_associate(tcp::socket control, ExpectedSender expected,
                                                  std::optional<std::string> upstream,
                                                  relay::DnsBlocklist blocklist);

}  // namespace pelko::socks5_local
