// One SOCKS5 client of the VPN worker: the greeting and request, the lookup
// of a name through the tunnel, the connection attempt, and the relay
// between the local connection and the stack's TCP connection.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/log.hpp"
#include "common/random.hpp"
#include "common/sockets.hpp"
#include "socks5_local/socks5_codec.hpp"
#include "vpn/vpn_socks_client.hpp"
#include "vpn/vpn_socks_request.hpp"

namespace pelko::vpn {

namespace {

constexpr auto kTarget = log::target::vpn_socks5;
constexpr std::size_t kHandshakeRead = 512;
constexpr int kPortTries = 8;
constexpr std::size_t kMaxPieces = 64;

using socks5_local::kRepCommandNotSupported;
using socks5_local::kRepConnectionRefused;
using socks5_local::kRepHostUnreachable;
using socks5_local::kRepSucceeded;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bool VpnSocksLoop::serve(Client& c) {
  switch (c.phase) {
    case Client::Phase::Handshake: return handshake_step(c);
    case Client::Phase::Lookup:
      // A client that hangs up while it waits has no use for the answer.
      if (c.peer_closed || c.error) return true;
      return lookup_step(c);
    case Client::Phase::Connecting:
      if (c.peer_closed || c.error) return true;
      return connect_step(c);
    case Client::Phase::Relaying: return relay_tcp(c);
    case Client::Phase::Udp: return relay_udp(c);
  }
  return true;
}

// Sends all of a short reply without waiting; false when it did not all go.
bool VpnSocksLoop::reply(Client& c, std::span<const std::uint8_t> bytes) {
  const ssize_t n = ::send(c.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(bytes.size());
}

// A failure reply (it names no address: 0.0.0.0:0); the client is finished.
bool VpnSocksLoop::fail(Client& c, std::uint8_t rep) {
  reply(c, socks5_local::encode_socks5_reply(rep, IpEndpoint{}).span());
  return true;
}

bool VpnSocksLoop::handshake_step(Client& c) {
  if (c.error) return true;
  // Reads only until the request is complete: what follows it stays in the
  // socket until the connection to the target stands.
  while (c.readable) {
    const std::size_t at = c.in.size();
    c.in.resize(at + kHandshakeRead);
    const ssize_t n = ::recv(c.fd.get(), c.in.data() + at, kHandshakeRead, MSG_DONTWAIT);
    c.in.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!would_block(errno)) return true;
      c.readable = false;
      break;
    }
    if (!c.greeting_done) {
      const auto greeting = parse_socks5_greeting(c.in);
      if (greeting.status == GreetingParse::Status::NotSocks5) return true;
      if (greeting.status == GreetingParse::Status::NeedMore) continue;
      static constexpr std::uint8_t kNoAuth[2] = {5, 0};
      if (!reply(c, kNoAuth)) return true;
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(greeting.length));
      c.greeting_done = true;
    }
    if (c.in.empty()) continue;
    const auto status = parse_socks5_request(c.in).status;
    if (status != RequestParse::Status::NeedMore) return request_step(c);
  }
  return false;
}

bool VpnSocksLoop::request_step(Client& c) {
  const RequestParse parsed = parse_socks5_request(c.in);
  using Status = RequestParse::Status;
  switch (parsed.status) {
    case Status::NeedMore: return false;
    case Status::NotSocks5:
    case Status::UnsupportedAddressType: return true;
    case Status::UnsupportedCommand: return fail(c, kRepCommandNotSupported);
    case Status::Complete: break;
  }
  const Socks5Request& r = parsed.request;
  // Bytes behind the request are passed on once the connection stands.
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(r.length));
  if (r.target == Socks5Request::Target::Address && r.address.address.v6 && !stack_->has_v6()) {
    return fail(c, kRepHostUnreachable);
  }
  if (r.command == kSocksCmdUdpAssociate) {
    c.in.clear();
    // A name in the request stands for no address in particular.
    return udp_associate(c, r.target == Socks5Request::Target::Name ? IpEndpoint{{}, r.port} : r.address);
  }
  if (r.target == Socks5Request::Target::Name) return start_lookup(c, r.name, r.port);
  return connect(c, r.address);
}

bool VpnSocksLoop::start_lookup(Client& c, std::string name, std::uint16_t port) {
  // A literal address needs no query.
  if (auto literal = IpAddress::parse(name)) {
    if (literal->v6 && !stack_->has_v6()) return fail(c, kRepHostUnreachable);
    return connect(c, IpEndpoint{*literal, port});
  }
  const DnsType type = stack_->has_v4() ? DnsType::A : DnsType::AAAA;
  auto started = dns_->start(name, type, c.token, std::chrono::steady_clock::now());
  if (!started.handle) {
    LOG_WARN(kTarget, "[vpn-worker] Failed to start DNS query for {}: {}", name, started.error);
    return fail(c, kRepHostUnreachable);
  }
  c.lookup = Client::Lookup{std::move(name), *started.handle, port, type, false};
  c.phase = Client::Phase::Lookup;
  return false;
}

bool VpnSocksLoop::lookup_step(Client& c) {
  auto& l = *c.lookup;
  auto result = dns_->result(l.handle);
  if (std::holds_alternative<DnsClient::Pending>(result)) return false;
  if (auto* addresses = std::get_if<std::vector<IpAddress>>(&result); addresses && !addresses->empty()) {
    // The first address of the family asked for (the answer holds no other).
    const IpEndpoint target{addresses->front(), l.port};
    c.lookup.reset();
    return connect(c, target);
  }
  const bool other_available = l.type == DnsType::A ? stack_->has_v6() : stack_->has_v4();
  if (!l.other_tried && other_available) {
    const DnsType other = l.type == DnsType::A ? DnsType::AAAA : DnsType::A;
    auto started = dns_->start(l.name, other, c.token, std::chrono::steady_clock::now());
    if (started.handle) {
      l.handle = *started.handle;
      l.type = other;
      l.other_tried = true;
      return false;
    }
  }
  c.lookup.reset();
  return fail(c, kRepHostUnreachable);
}

bool VpnSocksLoop::connect(Client& c, const IpEndpoint& target) {
  c.tcp = stack_->tcp_socket(c.token);
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    const auto local_port = static_cast<std::uint16_t>(10000 + random_value<std::uint16_t>() % 50000);
    switch (c.tcp->connect(target, local_port)) {
      case StackTcp::ConnectResult::Ok: c.phase = Client::Phase::Connecting; return false;
      case StackTcp::ConnectResult::PortInUse: continue;
      case StackTcp::ConnectResult::Refused: attempt = kPortTries; break;
    }
  }
  return fail(c, kRepConnectionRefused);
}

bool VpnSocksLoop::connect_step(Client& c) {
  switch (c.tcp->state()) {
    case StackTcp::State::Connecting: return false;
    case StackTcp::State::Established:
    case StackTcp::State::CloseWait: break;
    default: return fail(c, kRepConnectionRefused);
  }
  reply(c, socks5_local::encode_socks5_reply(kRepSucceeded, IpEndpoint{IpAddress::v4_from(127, 0, 0, 1), port_}).span());
  c.phase = Client::Phase::Relaying;
  c.order = relays_started_++;
  return relay_tcp(c);
}

bool VpnSocksLoop::relay_tcp(Client& c) {
  if (c.error) return true;
  StackTcp& tcp = *c.tcp;
  if (relay_up(c) || relay_down(c)) return true;
  if (tcp.failed() && tcp.received() == 0) {
    // The target reset the connection, or the stack gave up on it. What the
    // stack received before that goes to the client first, as its socket
    // takes it (the steps above, until nothing is left); then the client is
    // reset, never sent a FIN, so that it reads a failure and not a complete
    // download. Bytes its socket still holds toward it go with the reset.
    set_reset_on_close(c.fd.get());
    return true;
  }
  if (c.client_eof && c.in.empty() && !tcp.send_shut()) tcp.shutdown_send();
  const bool remote_done = tcp.remote_closed() || tcp.state() == StackTcp::State::Closed;
  if (tcp.received() == 0 && remote_done && !c.local_write_shut) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.local_write_shut = true;
  }
  const bool up_ended = c.client_eof && c.in.empty();
  return tcp.received() == 0 && remote_done && up_ended;
}

// Client to tunnel: reads only as much as the stack connection takes now;
// the rest waits in the socket until the stack frees room (which wakes the
// client). True when the client's connection failed.
bool VpnSocksLoop::relay_up(Client& c) {
  StackTcp& tcp = *c.tcp;
  if (!c.in.empty()) {
    const std::size_t n = tcp.send(c.in);
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(n));
    c.up += n;
  }
  while (c.in.empty() && c.readable && !c.client_eof) {
    const std::size_t room = std::min(tcp.send_room(), buffer_.size());
    if (room == 0) break;
    const ssize_t n = ::recv(c.fd.get(), buffer_.data(), room, MSG_DONTWAIT);
    if (n > 0) {
      const std::size_t sent = tcp.send({buffer_.data(), static_cast<std::size_t>(n)});
      c.in.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(sent), buffer_.begin() + n);
      c.up += sent;
    } else if (n == 0) {
      c.client_eof = true;
    } else if (would_block(errno)) {
      c.readable = false;
    } else if (errno != EINTR) {
      return true;
    }
  }
  return false;
}

// Tunnel to client: writes what the stack connection received, straight
// from where it arrived; what the socket does not take waits for its next
// writable event. True when the client's connection failed.
bool VpnSocksLoop::relay_down(Client& c) {
  StackTcp& tcp = *c.tcp;
  while (c.writable && tcp.received() > 0 && !c.local_write_shut) {
    iovec pieces[kMaxPieces];
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = tcp.peek(pieces);
    const ssize_t n = ::sendmsg(c.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      tcp.consume(static_cast<std::size_t>(n));
      c.down += static_cast<std::size_t>(n);
    } else if (n < 0 && would_block(errno)) {
      c.writable = false;
    } else if (n < 0 && errno != EINTR) {
      return true;
    }
  }
  return false;
}

}  // namespace pelko::vpn
