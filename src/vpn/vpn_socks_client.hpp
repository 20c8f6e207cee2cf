#pragma once
// The state of one SOCKS5 client of the VPN worker's loop (shared by
// vpn_socks_loop.cpp, vpn_socks_client.cpp and vpn_socks_udp.cpp).

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vpn/vpn_socks_loop.hpp"

namespace pelko::vpn {

// Tokens: the client's slot in the low 32 bits, the slot's generation above
// them, so that a token of a client that is gone matches nothing. Its UDP
// relay socket's events carry the relay bit; the loop's own sockets have
// tokens no client can have.
inline constexpr std::uint64_t kRelayBit = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kListenerToken = ~std::uint64_t{0};
inline constexpr std::uint64_t kTunnelToken = ~std::uint64_t{0} - 1;
inline constexpr std::uint64_t kResolverToken = ~std::uint64_t{0} - 2;

struct VpnSocksLoop::UdpAssociation {
  UniqueFd relay;
  std::unique_ptr<StackUdp> socket;
  bool relay_readable = false;
  // The association's owner: the sender of its first admitted datagram. A
  // request that named a loopback address or a port admits only that sender.
  std::optional<sockaddr_in> client;
  std::uint32_t named_address = 0;  // network order; 0: any
  std::uint16_t named_port = 0;     // 0: any

  // Whether a datagram from `from` belongs to the association; the first
  // one admitted fixes its owner (RFC 1928: the named address and port, when
  // the request gave them). Another local process can neither inject
  // datagrams into the association nor take its answers over.
  bool admit(const sockaddr_in& from);
};

struct VpnSocksLoop::Client {
  enum class Phase { Handshake, Lookup, Connecting, Relaying, Udp };
  struct Lookup {
    std::string name;
    std::uint32_t handle = 0;
    std::uint16_t port = 0;
    DnsType type = DnsType::A;
    bool other_tried = false;
  };

  std::uint64_t token = 0;
  UniqueFd fd;
  Phase phase = Phase::Handshake;
  // The handshake's bytes; once the request is read, the bytes the client
  // sent behind it, passed on when the connection stands.
  std::vector<std::uint8_t> in;
  bool greeting_done = false;
  std::optional<Lookup> lookup;
  std::unique_ptr<StackTcp> tcp;
  std::unique_ptr<UdpAssociation> udp;

  // The socket's readiness as epoll last reported it (edge-triggered): set
  // by an event, cleared when a read or write finds nothing to do.
  bool readable = false;
  bool writable = false;
  bool peer_closed = false;  // FIN or hang-up seen
  bool error = false;        // reset or socket error
  bool client_eof = false;   // the client's FIN was read
  bool local_write_shut = false;
  bool queued = false;       // on the loop's ready list
  // The end of the relay, judged at the loop's looks.
  TunnelEndClock end;
  std::uint64_t up = 0;    // bytes relayed toward the target
  std::uint64_t down = 0;  // and toward the client
  // When its relay started (a lower one came first), and whether it counts
  // among the clients whose connection has ended with nothing waiting or
  // moving toward them.
  std::uint64_t order = 0;
  bool counted = false;
};

}  // namespace pelko::vpn
