// The VPN worker's event loop and its SOCKS5 clients.
//
// One thread owns everything: the tunnel, the stack and the clients. Each
// turn waits in poll() for the listener, the tunnel socket and the clients'
// sockets (at most until the stack's next timer), then accepts, drains the
// tunnel into the stack, runs the stack's timers, flushes what it emitted,
// serves every client and removes the finished ones.

#include "vpn/vpn_socks_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy_storage/vpn_worker_config.hpp"
#include "socks5_local/socks5_codec.hpp"

namespace pelko::vpn {

namespace {

constexpr auto kTarget = log::target::vpn_socks5;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHandshakeRead = 512;
constexpr std::size_t kRelayRead = 4096;
constexpr std::size_t kUdpSlots = 32;
constexpr std::size_t kUdpBytes = 65536;
constexpr int kPortTries = 8;

using socks5_local::kRepCommandNotSupported;
using socks5_local::kRepConnectionRefused;
using socks5_local::kRepGeneralFailure;
using socks5_local::kRepHostUnreachable;
constexpr std::uint8_t kRepSuccess = socks5_local::kRepSucceeded;

std::string os_text(int code) { return Error::os(code).text(); }

// The diagnostic form of an optional text: None or Some("...").
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::optional<int> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size() || value < 0 || value > 255) return std::nullopt;
  return value;
}

// Sends all of a short reply without waiting; false when it did not all go.
bool send_reply(int fd, std::span<const std::uint8_t> bytes) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(bytes.size());
}

// A failure names no address: 0.0.0.0:0.
socks5_local::Socks5ReplyBytes failure_reply(std::uint8_t rep) {
  return socks5_local::encode_socks5_reply(rep, IpEndpoint{});
}

// A success names the loopback address and the given port.
socks5_local::Socks5ReplyBytes loopback_reply(std::uint8_t rep, std::uint16_t port) {
  return socks5_local::encode_socks5_reply(rep, IpEndpoint{IpAddress::v4_from(127, 0, 0, 1), port});
}

std::uint16_t random16() {
  static std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

struct Client {
  UniqueFd fd;
  std::vector<std::uint8_t> in;
  bool greeting_done = false;
  struct Lookup {
    std::string name;
    std::uint32_t handle = 0;
    std::uint16_t port = 0;
    DnsType type = DnsType::A;
    bool other_tried = false;
  };
  std::optional<Lookup> lookup;
  std::optional<IpEndpoint> target;
  bool connecting = false;
  bool relaying = false;
  std::unique_ptr<StackTcp> tcp;
  std::unique_ptr<StackUdp> udp;
  UniqueFd relay;
  // The association's owner: the sender of its first admitted datagram. A
  // request that named a non-zero address or port admits only that sender.
  std::optional<sockaddr_in> udp_client;
  std::uint32_t udp_named_address = 0;  // network order; 0: any
  std::uint16_t udp_named_port = 0;     // 0: any
  // Bytes read from the client that the stack socket has not taken yet.
  std::vector<std::uint8_t> up;
  bool client_eof = false;
  bool local_write_shut = false;
  short revents = 0;
};

class Server {
 public:
  Server(std::unique_ptr<TunnelDevice> device, UniqueFd listener, std::uint16_t port, bool has_v4, bool has_v6)
      : device_(std::move(device)), listener_(std::move(listener)), port_(port), has_v4_(has_v4), has_v6_(has_v6) {}

  NetStack& stack() { return *stack_; }
  void make_stack() {
    stack_ = std::make_unique<NetStack>([this](std::span<const std::uint8_t> p) { device_->transmit(p); });
  }

  [[noreturn]] void run();

 private:
  void accept_one();
  // Each returns true when the client is finished.
  bool serve(Client& c);
  bool handshake_step(Client& c);
  bool start_lookup(Client& c, std::string name, std::uint16_t port);
  bool lookup_step(Client& c);
  bool connect(Client& c, const IpEndpoint& target);
  bool connect_check_step(Client& c);
  bool tcp_relay_step(Client& c);
  bool udp_associate(Client& c, const IpEndpoint& named);
  bool udp_relay_step(Client& c);
  void remove(Client& c);
  int wait_timeout() const;

  std::unique_ptr<TunnelDevice> device_;
  std::unique_ptr<NetStack> stack_;
  UniqueFd listener_;
  std::uint16_t port_;
  bool has_v4_;
  bool has_v6_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::size_t> removal_;
  std::uint64_t turns_ = 0;
  std::vector<pollfd> fds_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

void Server::accept_one() {
  const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Client>();
  c->fd = UniqueFd(fd);
  c->tcp = stack_->tcp_socket();
  clients_.push_back(std::move(c));
}

bool Server::serve(Client& c) {
  if (c.lookup) return lookup_step(c);
  if (c.connecting) return connect_check_step(c);
  if (c.relaying) return c.udp ? udp_relay_step(c) : tcp_relay_step(c);
  return handshake_step(c);
}

bool Server::handshake_step(Client& c) {
  std::uint8_t buf[kHandshakeRead];
  const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  if (n > 0) c.in.insert(c.in.end(), buf, buf + n);

  auto& in = c.in;
  if (!c.greeting_done) {
    if (in.empty()) return false;
    if (in[0] != 5) return true;
    if (in.size() < 2 || in.size() < 2u + in[1]) return false;
    const std::uint8_t answer[2] = {5, 0};
    if (!send_reply(c.fd.get(), answer)) return true;
    in.erase(in.begin(), in.begin() + 2 + in[1]);
    c.greeting_done = true;
  }

  if (in.empty()) return false;
  if (in[0] != 5) return true;
  if (in.size() < 2) return false;
  const std::uint8_t cmd = in[1];
  if (cmd != 1 && cmd != 3) {
    send_reply(c.fd.get(), failure_reply(kRepCommandNotSupported).span());
    return true;
  }
  if (in.size() < 4) return false;
  IpEndpoint target;
  std::size_t length = 0;
  switch (in[3]) {
    case 1:
      if (in.size() < 10) return false;
      std::copy(in.begin() + 4, in.begin() + 8, target.address.bytes.begin());
      target.port = static_cast<std::uint16_t>((in[8] << 8) | in[9]);
      length = 10;
      break;
    case 3: {
      if (in.size() < 5) return false;
      const std::size_t name_length = in[4];
      if (in.size() < 7 + name_length) return false;
      const std::uint16_t port = static_cast<std::uint16_t>((in[5 + name_length] << 8) | in[6 + name_length]);
      std::string name(reinterpret_cast<const char*>(in.data() + 5), name_length);
      length = 7 + name_length;
      if (cmd == 3) {
        target.port = port;
        break;
      }
      // Bytes behind the request are passed on once the connection stands.
      c.up.assign(in.begin() + static_cast<std::ptrdiff_t>(length), in.end());
      in.clear();
      return start_lookup(c, text::utf8_lossy(name), port);
    }
    case 4:
      if (in.size() < 22) return false;
      if (!has_v6_) {
        send_reply(c.fd.get(), failure_reply(kRepHostUnreachable).span());
        return true;
      }
      target.address.v6 = true;
      std::copy(in.begin() + 4, in.begin() + 20, target.address.bytes.begin());
      target.port = static_cast<std::uint16_t>((in[20] << 8) | in[21]);
      length = 22;
      break;
    default: return true;
  }
  if (cmd == 3) {
    in.clear();
    return udp_associate(c, target);
  }
  c.up.assign(in.begin() + static_cast<std::ptrdiff_t>(length), in.end());
  in.clear();
  return connect(c, target);
}

bool Server::start_lookup(Client& c, std::string name, std::uint16_t port) {
  // A literal address needs no query.
  if (auto literal = IpAddress::parse(name)) {
    if (literal->v6 && !has_v6_) {
      send_reply(c.fd.get(), failure_reply(kRepHostUnreachable).span());
      return true;
    }
    return connect(c, IpEndpoint{*literal, port});
  }
  const DnsType type = has_v4_ ? DnsType::A : DnsType::AAAA;
  auto started = stack_->dns_query(name, type);
  if (!started.handle) {
    LOG_WARN(kTarget, "[vpn-worker] Failed to start DNS query for {}: {}", name, started.error);
    send_reply(c.fd.get(), failure_reply(kRepHostUnreachable).span());
    return true;
  }
  c.lookup = Client::Lookup{std::move(name), *started.handle, port, type, false};
  return false;
}

bool Server::lookup_step(Client& c) {
  auto& l = *c.lookup;
  auto result = stack_->dns_result(l.handle);
  if (std::holds_alternative<NetStack::DnsPending>(result)) return false;
  if (auto* addresses = std::get_if<std::vector<IpAddress>>(&result)) {
    const bool want_v6 = l.type == DnsType::AAAA;
    auto it = std::find_if(addresses->begin(), addresses->end(), [&](const IpAddress& a) { return a.v6 == want_v6; });
    if (it != addresses->end()) {
      const IpEndpoint target{*it, l.port};
      c.lookup.reset();
      return connect(c, target);
    }
  }
  const bool other_available = l.type == DnsType::A ? has_v6_ : has_v4_;
  if (!l.other_tried && other_available) {
    const DnsType other = l.type == DnsType::A ? DnsType::AAAA : DnsType::A;
    auto started = stack_->dns_query(l.name, other);
    if (started.handle) {
      l.handle = *started.handle;
      l.type = other;
      l.other_tried = true;
      return false;
    }
  }
  c.lookup.reset();
  send_reply(c.fd.get(), failure_reply(kRepHostUnreachable).span());
  return true;
}

bool Server::connect(Client& c, const IpEndpoint& target) {
  c.target = target;
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    const auto local_port = static_cast<std::uint16_t>(10000 + random16() % 50000);
    switch (c.tcp->connect(target, local_port)) {
      case StackTcp::ConnectResult::Ok: c.connecting = true; return false;
      case StackTcp::ConnectResult::PortInUse: continue;
      case StackTcp::ConnectResult::Refused: attempt = kPortTries; break;
    }
  }
  send_reply(c.fd.get(), failure_reply(kRepConnectionRefused).span());
  return true;
}

bool Server::connect_check_step(Client& c) {
  switch (c.tcp->state()) {
    case StackTcp::State::Closed:
    case StackTcp::State::TimeWait: send_reply(c.fd.get(), failure_reply(kRepConnectionRefused).span()); return true;
    case StackTcp::State::Established:
    case StackTcp::State::CloseWait: {
      send_reply(c.fd.get(), loopback_reply(kRepSuccess, port_).span());
      c.connecting = false;
      c.relaying = true;
      return tcp_relay_step(c);
    }
    default: return false;
  }
}

bool Server::tcp_relay_step(Client& c) {
  StackTcp& tcp = *c.tcp;
  if (c.revents & POLLERR) return true;
  // Client to tunnel: read only what the stack socket takes now.
  if (!c.up.empty()) {
    const std::size_t n = tcp.send(c.up);
    c.up.erase(c.up.begin(), c.up.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (c.up.empty() && !c.client_eof) {
    const std::size_t room = std::min(tcp.send_room(), kRelayRead);
    if (room > 0) {
      const ssize_t n = ::recv(c.fd.get(), buffer_.data(), room, MSG_DONTWAIT);
      if (n == 0) {
        c.client_eof = true;
      } else if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
      } else {
        const std::size_t sent = tcp.send({buffer_.data(), static_cast<std::size_t>(n)});
        c.up.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(sent), buffer_.begin() + n);
      }
    }
  }
  if (c.client_eof && c.up.empty() && !tcp.send_shut()) tcp.shutdown_send();

  // Tunnel to client: one contiguous run; what the write leaves stays for later.
  const auto run = tcp.peek();
  if (!run.empty()) {
    const ssize_t n = ::send(c.fd.get(), run.data(), run.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      tcp.consume(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return true;
    }
  }
  const auto state = tcp.state();
  const bool remote_done = tcp.remote_closed() || state == StackTcp::State::Closed || state == StackTcp::State::TimeWait;
  if (tcp.received() == 0 && remote_done && !c.local_write_shut) {
    ::shutdown(c.fd.get(), SHUT_WR);
    c.local_write_shut = true;
  }
  if (tcp.failed()) return true;
  const bool down_done = tcp.received() == 0 && remote_done;
  if (down_done && (state == StackTcp::State::Closed || state == StackTcp::State::TimeWait)) return true;
  return down_done && c.client_eof && c.up.empty();
}

bool Server::udp_associate(Client& c, const IpEndpoint& named) {
  // The relay listens on IPv4 loopback: only a loopback address named in the
  // request can be the sender's; of any other (an IPv6 one, a host's outside
  // address) only the port is kept.
  if (!named.address.v6 && named.address.bytes[0] == 127) {
    std::memcpy(&c.udp_named_address, named.address.bytes.data(), 4);
  }
  c.udp_named_port = named.port;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (fd >= 0) ::close(fd);
    send_reply(c.fd.get(), failure_reply(kRepGeneralFailure).span());
    return true;
  }
  c.relay = UniqueFd(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  socklen_t len = sizeof local;
  std::uint16_t port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) port = ntohs(local.sin_port);
  if (!send_reply(c.fd.get(), loopback_reply(kRepSuccess, port).span())) return true;
  c.udp = stack_->udp_socket(kUdpSlots, kUdpBytes);
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    if (c.udp->bind(static_cast<std::uint16_t>(20000 + random16() % 40000))) break;
  }
  c.tcp.reset();
  c.relaying = true;
  return false;
}

// Whether a datagram from `from` belongs to the association; the first one
// admitted fixes its owner (RFC 1928: the named address and port, when the
// request gave them). Another local process cannot inject datagrams into the
// association or take its answers over.
bool admit_udp_sender(Client& c, const sockaddr_in& from) {
  if (from.sin_family != AF_INET) return false;
  if (c.udp_client) {
    return c.udp_client->sin_addr.s_addr == from.sin_addr.s_addr && c.udp_client->sin_port == from.sin_port;
  }
  if (c.udp_named_address != 0 && c.udp_named_address != from.sin_addr.s_addr) return false;
  if (c.udp_named_port != 0 && c.udp_named_port != ntohs(from.sin_port)) return false;
  c.udp_client = from;
  return true;
}

bool Server::udp_relay_step(Client& c) {
  std::uint8_t control;
  const ssize_t r = ::recv(c.fd.get(), &control, 1, MSG_DONTWAIT);
  if (r == 0) return true;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;

  while (true) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(c.relay.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) break;
    if (!admit_udp_sender(c, from)) continue;
    const auto* d = buffer_.data();
    const auto size = static_cast<std::size_t>(n);
    if (size < 4 || d[2] != 0 || (d[3] != 1 && d[3] != 4)) continue;
    IpEndpoint to;
    std::size_t header = 10;
    if (d[3] == 1) {
      if (size < 10) continue;
      std::copy(d + 4, d + 8, to.address.bytes.begin());
      to.port = static_cast<std::uint16_t>((d[8] << 8) | d[9]);
    } else {
      if (size < 22) continue;
      to.address.v6 = true;
      std::copy(d + 4, d + 20, to.address.bytes.begin());
      to.port = static_cast<std::uint16_t>((d[20] << 8) | d[21]);
      header = 22;
    }
    c.udp->send_to(to, {d + header, size - header});
  }

  while (auto datagram = c.udp->receive()) {
    if (!c.udp_client) continue;
    const auto packet = build_vpn_socks5_udp_header(datagram->source, datagram->payload);
    ::sendto(c.relay.get(), packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*c.udp_client),
             sizeof *c.udp_client);
  }
  return false;
}

void Server::remove(Client& c) {
  if (c.lookup) stack_->dns_cancel(c.lookup->handle);
  c.tcp.reset();
  c.udp.reset();
}

int Server::wait_timeout() const {
  // The stack's next timer, and the tunnel's timers about once a second.
  auto wait = std::min<std::chrono::milliseconds>(stack_->next_timer(), std::chrono::milliseconds(1000));
  for (const auto& c : clients_) {
    // Work that no socket will announce: bytes waiting for the stack socket.
    if (c->relaying && c->tcp && ((!c->up.empty() && c->tcp->send_room() > 0) ||
                                  (c->client_eof && c->up.empty() && !c->tcp->send_shut()))) {
      return 0;
    }
  }
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

void Server::run() {
  auto last_timers = Clock::now();
  while (true) {
    fds_.clear();
    fds_.push_back({listener_.get(), POLLIN, 0});
    fds_.push_back({device_->socket(), POLLIN, 0});
    for (const auto& c : clients_) {
      short events = 0;
      if (c->relaying && c->udp) {
        events = POLLIN;
      } else if (c->relaying) {
        if (!c->client_eof && c->up.empty() && c->tcp->send_room() > 0) events |= POLLIN;
        if (c->tcp->received() > 0) events |= POLLOUT;
      } else if (!c->lookup && !c->connecting) {
        events = POLLIN;
      }
      fds_.push_back({c->fd.get(), events, 0});
      if (c->relaying && c->udp) fds_.push_back({c->relay.get(), POLLIN, 0});
    }
    ::poll(fds_.data(), fds_.size(), wait_timeout());
    {
      std::size_t at = 2;
      for (auto& c : clients_) {
        c->revents = fds_[at].revents;
        at += (c->relaying && c->udp) ? 2 : 1;
      }
    }

    // 1. accept
    if (fds_[0].revents & POLLIN) accept_one();
    // 2. tunnel to stack; 3. stack poll; 4. flush
    wg_receive_datagrams(*device_);
    while (auto packet = device_->receive()) stack_->input(*packet);
    stack_->poll();
    wg_send_queued_packets(*device_);
    // 5. serve
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (serve(*clients_[i])) removal_.push_back(i);
    }
    // 6. remove, highest index first
    std::sort(removal_.begin(), removal_.end());
    removal_.erase(std::unique(removal_.begin(), removal_.end()), removal_.end());
    for (auto it = removal_.rbegin(); it != removal_.rend(); ++it) {
      remove(*clients_[*it]);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    removal_.clear();
    // What serving and removal queued goes out now, not a turn later.
    wg_send_queued_packets(*device_);
    // 7. timers
    ++turns_;
    const auto now = Clock::now();
    if (now - last_timers >= std::chrono::seconds(1)) {
      last_timers = now;
      wg_update_timers(*device_);
    }
  }
}

void write_back(std::uint16_t port, const std::string& id, const std::optional<std::string>& config_path) {
  auto change = [port](proxy_storage::VpnWorkerConfig& r) {
    r.local_port = port;
    r.local_url = "socks5://127.0.0.1:" + std::to_string(port);
  };
  std::optional<proxy_storage::VpnWorkerConfig> record;
  bool from_path = false;
  if (config_path) {
    auto read = proxy_storage::read_vpn_worker_config_file(*config_path);
    if (read.ok()) {
      from_path = true;
      record = read.value();
    }
  }
  if (!record) record = proxy_storage::load_vpn_worker_config(id);
  if (!record) {
    LOG_ERROR(kTarget, "[vpn-worker] Could not load worker config for write-back (id={}, path={})", id,
              debug_optional(config_path));
    return;
  }
  std::optional<std::string> failure;
  if (from_path) {
    if (!proxy_storage::patch_vpn_worker_config_file(*config_path, change)) failure = "the record could not be updated";
  } else if (config_path) {
    change(*record);
    auto w = proxy_storage::write_vpn_worker_config_file(*record, *config_path);
    if (!w.ok()) failure = w.error().text();
  } else if (!proxy_storage::patch_vpn_worker_config(id, change)) {
    failure = "the record could not be updated";
  }
  if (failure) {
    LOG_ERROR(kTarget, "[vpn-worker] Failed to write back local_url to config: {} (path={})", *failure,
              debug_optional(config_path));
  }
}

}  // namespace

VpnResult<std::vector<InterfaceAddress>> parse_interface_addresses(std::string_view text) {
  std::vector<InterfaceAddress> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const std::size_t slash = piece.find('/');
    const std::string_view address_text = text::trim(piece.substr(0, slash));
    auto address = IpAddress::parse(address_text);
    if (!address) return VpnError::invalid_config("Invalid IP address: " + std::string(address_text));
    InterfaceAddress a{*address, static_cast<std::uint8_t>(address->v6 ? 128 : 32)};
    if (slash != std::string_view::npos) {
      std::string_view rest = piece.substr(slash + 1);
      const std::string_view prefix_text = rest.substr(0, rest.find('/'));
      auto prefix = parse_prefix(text::trim(prefix_text));
      if (!prefix || *prefix > (address->v6 ? 128 : 32)) {
        return VpnError::invalid_config("Invalid prefix length: " + std::string(prefix_text));
      }
      a.prefix = static_cast<std::uint8_t>(*prefix);
    }
    out.push_back(a);
  }
  if (out.empty()) return VpnError::invalid_config("No interface address in: " + std::string(text));
  return out;
}

IpAddress default_gateway(const IpAddress& address) {
  IpAddress g = address;
  if (g.v6) {
    g.bytes[14] = 0;
    g.bytes[15] = 1;
  } else {
    g.bytes[3] = 1;
  }
  return g;
}

IpAddress choose_dns_server(const std::optional<std::string>& dns) {
  if (dns) {
    auto parsed = IpAddress::parse(text::trim(*dns));
    if (parsed && !parsed->v6) return *parsed;
  }
  return *IpAddress::parse(kFallbackDnsServer);
}

std::vector<std::uint8_t> build_vpn_socks5_udp_header(const IpEndpoint& source, std::span<const std::uint8_t> payload) {
  const std::size_t header = socks5_local::udp_header_size(source);
  std::vector<std::uint8_t> out(header + payload.size());
  socks5_local::write_udp_header_in_place(out.data(), source);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
  return out;
}

VpnError run_vpn_socks5_server(const WireGuardConfig& config, std::uint16_t port, const std::string& id,
                               const std::optional<std::string>& config_path, const VpnServerSettings& settings) {
  // 1. tunnel
  auto device = start_wireguard_tunnel(config, settings.tunnel);
  if (!device.ok()) return device.error();
  // 2. addresses
  auto addresses = parse_interface_addresses(config.address);
  if (!addresses.ok()) return addresses.error();
  bool has_v4 = false;
  bool has_v6 = false;
  for (const auto& a : addresses.value()) (a.address.v6 ? has_v6 : has_v4) = true;

  // 7. listener (opened before the stack only so that the server object can own it)
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return VpnError::connection("Failed to bind SOCKS5 listener: " + os_text(errno));
  UniqueFd listener(fd);
  {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 1024) != 0) {
    return VpnError::connection("Failed to bind SOCKS5 listener: " + os_text(errno));
  }
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return VpnError::connection("Failed to get local addr: " + os_text(errno));
  }
  const std::uint16_t listener_port = ntohs(local.sin_port);

  // 3-6. device, stack interface, addresses, default routes
  Server server(std::move(device).value(), std::move(listener), listener_port, has_v4, has_v6);
  server.make_stack();
  if (auto e = server.stack().set_addresses(addresses.value())) {
    return VpnError::invalid_config("Unusable interface address: " + *e);
  }
  for (const auto& a : addresses.value()) {
    const auto gateway = default_gateway(a.address);
    if (a.address.v6) {
      if (auto e = server.stack().set_default_route_v6(gateway)) {
        return VpnError::tunnel("Failed to add default IPv6 route: " + *e);
      }
    } else if (auto e = server.stack().set_default_route_v4(gateway)) {
      return VpnError::tunnel("Failed to add default IPv4 route: " + *e);
    }
  }
  // 8. write-back, 9. log
  write_back(listener_port, id, config_path);
  LOG_INFO(kTarget, "[vpn-worker] SOCKS5 server listening on 127.0.0.1:{}", listener_port);
  // 10. DNS
  server.stack().set_dns_server(IpEndpoint{choose_dns_server(config.dns), 53});
  // 11. loop
  server.run();
}

}  // namespace pelko::vpn
