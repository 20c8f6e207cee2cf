// SOCKS5 UDP ASSOCIATE of the VPN worker: a relay socket on 127.0.0.1 for
// the client's datagrams and a UDP socket of the stack, so that every
// datagram goes through the tunnel.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/random.hpp"
#include "socks5_local/socks5_codec.hpp"
#include "vpn/vpn_socks_client.hpp"

namespace pelko::vpn {

namespace {

constexpr std::size_t kUdpSlots = 32;
constexpr std::size_t kUdpBytes = 65536;
constexpr int kPortTries = 8;
// Datagrams taken from the relay socket in one serving, so that one busy
// association cannot hold the loop; it is served again in the same turn.
constexpr int kDatagramBatch = 64;

}  // namespace

std::size_t write_vpn_socks5_udp_datagram(const IpEndpoint& source, std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> out) noexcept {
  const std::size_t header = socks5_local::udp_header_size(source);
  if (out.size() < header + payload.size()) return 0;
  socks5_local::write_udp_header_in_place(out.data(), source);
  if (!payload.empty()) std::memcpy(out.data() + header, payload.data(), payload.size());
  return header + payload.size();
}

bool VpnSocksLoop::UdpAssociation::admit(const sockaddr_in& from) {
  if (from.sin_family != AF_INET) return false;
  if (client) return client->sin_addr.s_addr == from.sin_addr.s_addr && client->sin_port == from.sin_port;
  if (named_address != 0 && named_address != from.sin_addr.s_addr) return false;
  if (named_port != 0 && named_port != ntohs(from.sin_port)) return false;
  client = from;
  return true;
}

bool VpnSocksLoop::udp_associate(Client& c, const IpEndpoint& named) {
  auto u = std::make_unique<UdpAssociation>();
  // The relay listens on IPv4 loopback: only a loopback address named in the
  // request can be the sender's; of any other (an IPv6 one, a host's outside
  // address) only the port is kept.
  if (!named.address.v6 && named.address.bytes[0] == 127) {
    std::memcpy(&u->named_address, named.address.bytes.data(), 4);
  }
  u->named_port = named.port;
  u->relay = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (u->relay.get() < 0 || ::bind(u->relay.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail(c, socks5_local::kRepGeneralFailure);
  }
  socklen_t len = sizeof local;
  std::uint16_t port = 0;
  if (::getsockname(u->relay.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) port = ntohs(local.sin_port);
  const IpEndpoint bound{IpAddress::v4_from(127, 0, 0, 1), port};
  if (!reply(c, socks5_local::encode_socks5_reply(socks5_local::kRepSucceeded, bound).span())) return true;
  u->socket = stack_->udp_socket(c.token, kUdpSlots, kUdpBytes);
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    if (u->socket->bind(static_cast<std::uint16_t>(20000 + random_value<std::uint16_t>() % 40000))) break;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = c.token | kRelayBit;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, u->relay.get(), &ev) != 0) return true;
  c.tcp.reset();
  c.udp = std::move(u);
  c.phase = Client::Phase::Udp;
  return false;
}

bool VpnSocksLoop::relay_udp(Client& c) {
  // The control connection: what it carries is discarded, its end (or a
  // failure) ends the association.
  if (c.error) return true;
  while (c.readable) {
    const ssize_t n = ::recv(c.fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
      c.readable = false;
    }
  }
  relay_udp_up(c);
  relay_udp_down(c);
  return false;
}

// Client to tunnel: each datagram from the owner, addressed to an IPv4 or
// IPv6 address and not a fragment, goes to the stack's socket; a datagram
// the stack cannot send (no route, a martian or the worker's own address,
// a full queue) is dropped.
void VpnSocksLoop::relay_udp_up(Client& c) {
  UdpAssociation& u = *c.udp;
  for (int i = 0; i < kDatagramBatch && u.relay_readable; ++i) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC: the datagram's whole length, so that one larger than the
    // buffer is dropped rather than passed on cut short.
    const ssize_t n = ::recvfrom(u.relay.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) u.relay_readable = false;
      if (errno == EINTR) continue;
      break;
    }
    if (static_cast<std::size_t>(n) > buffer_.size() || !u.admit(from)) continue;
    const std::span<const std::uint8_t> datagram(buffer_.data(), static_cast<std::size_t>(n));
    const auto h = socks5_local::parse_socks5_udp_header(datagram);
    if (!h || h->fragment != 0 || h->kind == socks5_local::Socks5UdpHeaderView::Kind::Domain) continue;
    u.socket->send_to(h->endpoint(), datagram.subspan(h->header_len));
  }
  if (u.relay_readable) wake(c.token);  // more waits: served again in this turn
}

// Tunnel to client: every datagram the stack's socket holds goes to the
// owner with its source in front; before the owner is known it is dropped.
void VpnSocksLoop::relay_udp_down(Client& c) {
  UdpAssociation& u = *c.udp;
  while (auto datagram = u.socket->receive()) {
    if (!u.client) continue;
    const std::size_t n = write_vpn_socks5_udp_datagram(datagram->source, datagram->payload, buffer_);
    if (n == 0) continue;
    ::sendto(u.relay.get(), buffer_.data(), n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*u.client),
             sizeof *u.client);
  }
}

}  // namespace pelko::vpn
