// lwIP glue of the VPN worker's stack. lwIP runs without its own thread: the
// worker's loop feeds packets in, runs the timers and calls the raw API, all
// from one thread. Keep libc network headers out of this file (their
// byte-order helpers clash with lwIP's in C++).

#include "vpn/netstack.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_set>

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

namespace pelko::vpn {

namespace {

using Clock = std::chrono::steady_clock;

ip_addr_t to_lwip(const IpAddress& a) {
  ip_addr_t r;
  std::memset(&r, 0, sizeof r);
  if (a.v6) {
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&r)->addr, a.bytes.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&r));
  } else {
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&r)->addr, a.bytes.data(), 4);
  }
  return r;
}

IpAddress from_lwip(const ip_addr_t* a) {
  IpAddress r;
  if (IP_IS_V6(a)) {
    r.v6 = true;
    std::memcpy(r.bytes.data(), ip_2_ip6(a)->addr, 16);
  } else {
    std::memcpy(r.bytes.data(), &ip_2_ip4(a)->addr, 4);
  }
  return r;
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// ---------------------------------------------------------------------------
// Stack state

struct DnsSlot {
  bool used = false;
  std::uint32_t generation = 0;
  std::uint16_t id = 0;
  DnsType type = DnsType::A;
  std::vector<std::uint8_t> query;
  enum class Phase { Pending, Answered, Failed } phase = Phase::Pending;
  std::vector<IpAddress> answer;
  std::string reason;
  int sends = 0;
  Clock::time_point next_send;
  Clock::time_point give_up;
};

struct NetStack::Impl {
  std::function<void(std::span<const std::uint8_t>)> output;
  netif nif{};
  bool has_v4 = false;
  std::unordered_set<StackTcp::Impl*> tcp;  // live sockets, for the time-wait hand-over
  std::vector<std::uint8_t> scratch;

  udp_pcb* dns_pcb = nullptr;
  std::optional<IpEndpoint> dns_server;
  std::array<DnsSlot, kDnsSlots> dns{};
  std::mt19937 rng{std::random_device{}()};

  void emit(pbuf* p) {
    scratch.resize(p->tot_len);
    pbuf_copy_partial(p, scratch.data(), p->tot_len, 0);
    output(scratch);
  }
  void after_stack_work();
  void dns_send(DnsSlot& s);
  void dns_answer(std::span<const std::uint8_t> packet);
  void dns_timers();
};

namespace {

NetStack::Impl* g_stack = nullptr;

err_t output_v4(netif* n, pbuf* p, const ip4_addr_t*) {
  static_cast<NetStack::Impl*>(n->state)->emit(p);
  return ERR_OK;
}
err_t output_v6(netif* n, pbuf* p, const ip6_addr_t*) {
  static_cast<NetStack::Impl*>(n->state)->emit(p);
  return ERR_OK;
}
err_t init_netif(netif* n) {
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->mtu = NetStack::kMtu;
#if LWIP_ND6_ALLOW_RA_UPDATES
  n->mtu6 = NetStack::kMtu;
#endif
  n->output = output_v4;
  n->output_ip6 = output_v6;
  n->flags = 0;
  return ERR_OK;
}

void dns_recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<NetStack::Impl*>(arg);
  if (self->dns_server && from_lwip(addr) == self->dns_server->address && port == self->dns_server->port &&
      p->tot_len <= 4096) {
    std::vector<std::uint8_t> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    self->dns_answer(data);
  }
  pbuf_free(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// TCP

struct StackTcp::Impl {
  NetStack::Impl* stack = nullptr;
  tcp_pcb* pcb = nullptr;
  std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(kRingSize);
  std::size_t head = 0;
  std::size_t count = 0;
  bool remote_fin = false;
  bool failed = false;
  bool shut_tx = false;
  State detached = State::Closed;

  void detach() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    pcb = nullptr;
  }
};

namespace {

err_t tcp_on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* s = static_cast<StackTcp::Impl*>(arg);
  if (!s) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    s->remote_fin = true;
    return ERR_OK;
  }
  if (p->tot_len > s->ring.size() - s->count) return ERR_MEM;  // lwIP keeps it and offers it again
  std::size_t tail = (s->head + s->count) % s->ring.size();
  std::size_t first = std::min<std::size_t>(p->tot_len, s->ring.size() - tail);
  pbuf_copy_partial(p, s->ring.data() + tail, static_cast<u16_t>(first), 0);
  if (first < p->tot_len) {
    pbuf_copy_partial(p, s->ring.data(), static_cast<u16_t>(p->tot_len - first), static_cast<u16_t>(first));
  }
  s->count += p->tot_len;
  (void)pcb;
  pbuf_free(p);
  return ERR_OK;
}

void tcp_on_err(void* arg, err_t err) {
  auto* s = static_cast<StackTcp::Impl*>(arg);
  if (!s) return;
  s->pcb = nullptr;  // lwIP has freed it
  s->detached = StackTcp::State::Closed;
  if (err != ERR_CLSD) s->failed = true;
}

err_t tcp_on_connected(void*, tcp_pcb*, err_t) { return ERR_OK; }

}  // namespace

StackTcp::StackTcp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->stack->tcp.insert(impl_.get()); }

StackTcp::~StackTcp() {
  impl_->stack->tcp.erase(impl_.get());
  if (tcp_pcb* pcb = impl_->pcb) {
    const bool finished = impl_->remote_fin && impl_->shut_tx && impl_->count == 0;
    impl_->detach();
    if (finished || pcb->state == CLOSED) {
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    } else {
      tcp_abort(pcb);
    }
    impl_->stack->after_stack_work();
  }
}

StackTcp::ConnectResult StackTcp::connect(const IpEndpoint& remote, std::uint16_t local_port) {
  Impl& s = *impl_;
  if (!s.pcb) {
    if (s.failed || s.remote_fin) return ConnectResult::Refused;
    s.pcb = tcp_new_ip_type(remote.address.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!s.pcb) return ConnectResult::Refused;
    tcp_arg(s.pcb, &s);
    tcp_recv(s.pcb, tcp_on_recv);
    tcp_err(s.pcb, tcp_on_err);
    tcp_nagle_disable(s.pcb);
  }
  if (s.pcb->state != CLOSED) return ConnectResult::Refused;
  err_t e = tcp_bind(s.pcb, remote.address.v6 ? IP6_ADDR_ANY : IP4_ADDR_ANY, local_port);
  if (e == ERR_USE) return ConnectResult::PortInUse;
  if (e != ERR_OK) return ConnectResult::Refused;
  ip_addr_t ip = to_lwip(remote.address);
  e = tcp_connect(s.pcb, &ip, remote.port, tcp_on_connected);
  s.stack->after_stack_work();
  if (e == ERR_USE) return ConnectResult::PortInUse;
  if (e != ERR_OK) {
    tcp_pcb* pcb = s.pcb;
    s.detach();
    tcp_abort(pcb);
    return ConnectResult::Refused;
  }
  return ConnectResult::Ok;
}

StackTcp::State StackTcp::state() const noexcept {
  const tcp_pcb* pcb = impl_->pcb;
  if (!pcb) return impl_->detached;
  switch (pcb->state) {
    case CLOSED:
    case LISTEN: return State::Closed;
    case SYN_SENT:
    case SYN_RCVD: return State::Connecting;
    case ESTABLISHED: return State::Established;
    case CLOSE_WAIT: return State::CloseWait;
    case TIME_WAIT: return State::TimeWait;
    default: return State::Closing;
  }
}

bool StackTcp::failed() const noexcept { return impl_->failed; }

std::size_t StackTcp::send_room() const noexcept {
  const tcp_pcb* pcb = impl_->pcb;
  if (!pcb || impl_->shut_tx) return 0;
  if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT) return 0;
  if (tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) return 0;
  return tcp_sndbuf(pcb);
}

std::size_t StackTcp::send(std::span<const std::uint8_t> data) {
  std::size_t n = std::min(data.size(), send_room());
  if (n == 0) return 0;
  while (n > 0 && tcp_write(impl_->pcb, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
    n /= 2;  // too many segments queued: take less
  }
  if (n > 0) tcp_output(impl_->pcb);
  impl_->stack->after_stack_work();
  return n;
}

void StackTcp::shutdown_send() {
  if (impl_->shut_tx) return;
  impl_->shut_tx = true;
  if (tcp_pcb* pcb = impl_->pcb) {
    if (tcp_shutdown(pcb, 0, 1) == ERR_OK && impl_->pcb) tcp_output(impl_->pcb);
    impl_->stack->after_stack_work();
  }
}

bool StackTcp::send_shut() const noexcept { return impl_->shut_tx; }

std::span<const std::uint8_t> StackTcp::peek() const noexcept {
  const Impl& s = *impl_;
  return {s.ring.data() + s.head, std::min(s.count, s.ring.size() - s.head)};
}

std::size_t StackTcp::received() const noexcept { return impl_->count; }

void StackTcp::consume(std::size_t n) {
  Impl& s = *impl_;
  n = std::min(n, s.count);
  s.head = (s.head + n) % s.ring.size();
  s.count -= n;
  if (s.count == 0) s.head = 0;
  if (s.pcb) {
    while (n > 0) {
      const auto chunk = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
      tcp_recved(s.pcb, chunk);
      n -= chunk;
    }
    s.stack->after_stack_work();
  }
}

bool StackTcp::remote_closed() const noexcept { return impl_->remote_fin; }

// ---------------------------------------------------------------------------
// UDP

struct StackUdp::Impl {
  NetStack::Impl* stack = nullptr;
  udp_pcb* pcb = nullptr;
  std::size_t slots = 0;
  std::size_t bytes = 0;
  std::deque<Datagram> rx;
  std::size_t rx_bytes = 0;
};

namespace {
void udp_on_recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<StackUdp::Impl*>(arg);
  if (s && s->rx.size() < s->slots && s->rx_bytes + p->tot_len <= s->bytes) {
    StackUdp::Datagram d;
    d.source = {from_lwip(addr), port};
    d.payload.resize(p->tot_len);
    pbuf_copy_partial(p, d.payload.data(), p->tot_len, 0);
    s->rx_bytes += d.payload.size();
    s->rx.push_back(std::move(d));
  }
  pbuf_free(p);
}
}  // namespace

StackUdp::StackUdp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StackUdp::~StackUdp() {
  if (impl_->pcb) udp_remove(impl_->pcb);
}

bool StackUdp::bind(std::uint16_t port) { return impl_->pcb && udp_bind(impl_->pcb, IP_ANY_TYPE, port) == ERR_OK; }

bool StackUdp::send_to(const IpEndpoint& remote, std::span<const std::uint8_t> payload) {
  if (!impl_->pcb || remote.address.is_unspecified() || remote.port == 0 || payload.size() > impl_->bytes ||
      payload.size() > 0xFFFF - 8) {
    return false;
  }
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (!p) return false;
  pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
  ip_addr_t ip = to_lwip(remote.address);
  const err_t e = udp_sendto(impl_->pcb, p, &ip, remote.port);
  pbuf_free(p);
  impl_->stack->after_stack_work();
  return e == ERR_OK;
}

std::optional<StackUdp::Datagram> StackUdp::receive() {
  if (impl_->rx.empty()) return std::nullopt;
  Datagram d = std::move(impl_->rx.front());
  impl_->rx.pop_front();
  impl_->rx_bytes -= d.payload.size();
  return d;
}

bool StackUdp::has_data() const noexcept { return !impl_->rx.empty(); }

// ---------------------------------------------------------------------------
// The stack

NetStack::NetStack(std::function<void(std::span<const std::uint8_t>)> output) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
  if (g_stack) throw std::logic_error("only one user-space stack per process");
  g_stack = impl_.get();
  impl_->output = std::move(output);
  ip4_addr_t zero;
  ip4_addr_set_zero(&zero);
  netif_add(&impl_->nif, &zero, &zero, &zero, impl_.get(), init_netif, ip_input);
  impl_->nif.ip6_autoconfig_enabled = 0;
  netif_set_default(&impl_->nif);
  netif_set_link_up(&impl_->nif);
  netif_set_up(&impl_->nif);
  impl_->nif.rs_count = 0;  // no router solicitations into the tunnel
  impl_->dns_pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (impl_->dns_pcb) {
    udp_bind(impl_->dns_pcb, IP_ANY_TYPE, 0);
    udp_recv(impl_->dns_pcb, dns_recv, impl_.get());
  }
}

NetStack::~NetStack() {
  if (impl_->dns_pcb) udp_remove(impl_->dns_pcb);
  netif_remove(&impl_->nif);
  g_stack = nullptr;
}

std::optional<std::string> NetStack::set_addresses(const std::vector<InterfaceAddress>& addresses) {
  int v6_slot = 0;
  for (const auto& a : addresses) {
    if (a.address.is_unspecified()) return "unspecified address " + a.address.to_string();
    if (!a.address.v6) {
      if (a.address.bytes[0] >= 224) {
        return "not a unicast address: " + a.address.to_string();
      }
      if (impl_->has_v4) continue;
      impl_->has_v4 = true;
      ip_addr_t ip = to_lwip(a.address);
      ip4_addr_t mask;
      const std::uint32_t bits = a.prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - a.prefix));
      const std::uint8_t m[4] = {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                                 static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
      std::memcpy(&mask.addr, m, 4);
      netif_set_ipaddr(&impl_->nif, ip_2_ip4(&ip));
      netif_set_netmask(&impl_->nif, &mask);
    } else {
      if (a.address.bytes[0] == 0xFF) return "not a unicast address: " + a.address.to_string();
      if (v6_slot >= LWIP_IPV6_NUM_ADDRESSES) continue;
      ip_addr_t ip = to_lwip(a.address);
      netif_ip6_addr_set(&impl_->nif, static_cast<s8_t>(v6_slot), ip_2_ip6(&ip));
      netif_ip6_addr_set_state(&impl_->nif, static_cast<s8_t>(v6_slot), IP6_ADDR_PREFERRED);
      ++v6_slot;
    }
  }
  impl_->nif.rs_count = 0;
  return std::nullopt;
}

std::optional<std::string> NetStack::set_default_route_v4(const IpAddress& gateway) {
  // An IP-medium link has no next hop to resolve: every packet leaves through
  // the one interface, which is the default one.
  ip_addr_t gw = to_lwip(gateway);
  netif_set_gw(&impl_->nif, ip_2_ip4(&gw));
  netif_set_default(&impl_->nif);
  return std::nullopt;
}

std::optional<std::string> NetStack::set_default_route_v6(const IpAddress&) {
  netif_set_default(&impl_->nif);
  return std::nullopt;
}

void NetStack::input(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > 0xFFFF) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
  impl_->after_stack_work();
}

void NetStack::poll() {
  sys_check_timeouts();
  impl_->dns_timers();
  impl_->after_stack_work();
}

std::chrono::milliseconds NetStack::next_timer() const {
  auto wait = std::chrono::milliseconds(sys_timeouts_sleeptime());
  const auto now = Clock::now();
  for (const auto& s : impl_->dns) {
    if (s.used && s.phase == DnsSlot::Phase::Pending) {
      const auto due = std::min(s.next_send, s.give_up);
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(due - now, Clock::duration::zero()) + std::chrono::milliseconds(1)));
    }
  }
  return wait;
}

// A pcb that reaches time-wait is no longer ours: lwIP frees it on its own
// later without telling anyone, so the socket lets go of it now.
void NetStack::Impl::after_stack_work() {
  for (StackTcp::Impl* s : tcp) {
    if (s->pcb && s->pcb->state == TIME_WAIT) {
      s->detach();
      s->detached = StackTcp::State::TimeWait;
    }
  }
}

std::unique_ptr<StackTcp> NetStack::tcp_socket() {
  auto impl = std::make_unique<StackTcp::Impl>();
  impl->stack = impl_.get();
  return std::unique_ptr<StackTcp>(new StackTcp(std::move(impl)));
}

std::unique_ptr<StackUdp> NetStack::udp_socket(std::size_t slots, std::size_t bytes) {
  auto impl = std::make_unique<StackUdp::Impl>();
  impl->stack = impl_.get();
  impl->slots = slots;
  impl->bytes = bytes;
  impl->pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (impl->pcb) udp_recv(impl->pcb, udp_on_recv, impl.get());
  return std::unique_ptr<StackUdp>(new StackUdp(std::move(impl)));
}

// ---------------------------------------------------------------------------
// DNS

void NetStack::set_dns_server(const IpEndpoint& server) { impl_->dns_server = server; }

NetStack::DnsStart NetStack::dns_query(std::string_view name, DnsType type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::vector<std::uint8_t> qname;
  if (name.empty()) return {std::nullopt, "invalid name: empty"};
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return {std::nullopt, "invalid name: bad label length"};
    qname.push_back(static_cast<std::uint8_t>(label.size()));
    qname.insert(qname.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  qname.push_back(0);
  if (qname.size() > 255) return {std::nullopt, "invalid name: too long"};
  if (!impl_->dns_server || !impl_->dns_pcb) return {std::nullopt, "no DNS server"};
  auto it = std::find_if(impl_->dns.begin(), impl_->dns.end(), [](const DnsSlot& s) { return !s.used; });
  if (it == impl_->dns.end()) return {std::nullopt, "no free query slot"};
  DnsSlot& s = *it;
  const std::uint32_t generation = s.generation + 1;
  s = DnsSlot{};
  s.used = true;
  s.generation = generation & 0xFFFFFF;
  s.type = type;
  s.id = static_cast<std::uint16_t>(impl_->rng());
  s.query = {static_cast<std::uint8_t>(s.id >> 8), static_cast<std::uint8_t>(s.id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  s.query.insert(s.query.end(), qname.begin(), qname.end());
  const auto t = static_cast<std::uint16_t>(type);
  s.query.insert(s.query.end(), {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), 0, 1});
  const auto now = Clock::now();
  s.give_up = now + std::chrono::seconds(10);
  s.next_send = now;
  impl_->dns_send(s);
  const auto index = static_cast<std::uint32_t>(it - impl_->dns.begin());
  return {(s.generation << 8) | index, {}};
}

void NetStack::Impl::dns_send(DnsSlot& s) {
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(s.query.size()), PBUF_RAM);
  if (p) {
    pbuf_take(p, s.query.data(), static_cast<u16_t>(s.query.size()));
    ip_addr_t ip = to_lwip(dns_server->address);
    udp_sendto(dns_pcb, p, &ip, dns_server->port);
    pbuf_free(p);
  }
  // Retries 1, 2 and 4 seconds apart.
  s.next_send = Clock::now() + std::chrono::seconds(1 << std::min(s.sends, 2));
  ++s.sends;
}

void NetStack::Impl::dns_timers() {
  const auto now = Clock::now();
  for (auto& s : dns) {
    if (!s.used || s.phase != DnsSlot::Phase::Pending) continue;
    if (now >= s.give_up) {
      s.phase = DnsSlot::Phase::Failed;
      s.reason = "timed out";
    } else if (now >= s.next_send && s.sends < 4) {
      dns_send(s);
    }
  }
}

void NetStack::Impl::dns_answer(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return;
  const std::uint16_t id = get16(m.data());
  const std::uint16_t flags = get16(m.data() + 2);
  if (!(flags & 0x8000)) return;
  auto slot = std::find_if(dns.begin(), dns.end(), [&](const DnsSlot& s) {
    return s.used && s.phase == DnsSlot::Phase::Pending && s.id == id;
  });
  if (slot == dns.end()) return;
  std::size_t pos = 12;
  auto skip_name = [&]() -> bool {
    for (int guard = 0; guard < 128; ++guard) {
      if (pos >= m.size()) return false;
      const std::uint8_t len = m[pos];
      if ((len & 0xC0) == 0xC0) {
        pos += 2;
        return pos <= m.size();
      }
      if (len & 0xC0) return false;
      pos += 1 + len;
      if (len == 0) return pos <= m.size();
    }
    return false;
  };
  const std::uint16_t qd = get16(m.data() + 4);
  const std::uint16_t an = get16(m.data() + 6);
  // The question must be ours.
  if (qd != 1) return;
  const std::size_t qstart = pos;
  if (!skip_name() || pos + 4 > m.size()) return;
  const std::size_t qlen = pos + 4 - qstart;
  if (qlen != slot->query.size() - 12 || !std::equal(m.begin() + static_cast<std::ptrdiff_t>(qstart),
                                                     m.begin() + static_cast<std::ptrdiff_t>(qstart + qlen),
                                                     slot->query.begin() + 12, [](std::uint8_t a, std::uint8_t b) {
                                                       auto low = [](std::uint8_t c) {
                                                         return static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                                                       };
                                                       return low(a) == low(b);
                                                     })) {
    return;
  }
  pos += 4;
  const int rcode = flags & 0x000F;
  if (rcode != 0) {
    slot->phase = DnsSlot::Phase::Failed;
    slot->reason = rcode == 3 ? "no such name" : "server failure (rcode " + std::to_string(rcode) + ")";
    return;
  }
  const std::uint16_t want = static_cast<std::uint16_t>(slot->type);
  for (std::uint16_t i = 0; i < an; ++i) {
    if (!skip_name() || pos + 10 > m.size()) break;
    const std::uint16_t type = get16(m.data() + pos);
    const std::uint16_t klass = get16(m.data() + pos + 2);
    const std::uint16_t rdlen = get16(m.data() + pos + 8);
    pos += 10;
    if (pos + rdlen > m.size()) break;
    if (klass == 1 && type == want && rdlen == (want == 1 ? 4 : 16)) {
      IpAddress a;
      a.v6 = want != 1;
      std::memcpy(a.bytes.data(), m.data() + pos, rdlen);
      slot->answer.push_back(a);
    }
    pos += rdlen;
  }
  slot->phase = DnsSlot::Phase::Answered;
}

NetStack::DnsResult NetStack::dns_result(std::uint32_t handle) {
  const std::uint32_t index = handle & 0xFF;
  if (index >= kDnsSlots) return DnsFailed{"unknown query"};
  DnsSlot& s = impl_->dns[index];
  if (!s.used || s.generation != (handle >> 8)) return DnsFailed{"unknown query"};
  switch (s.phase) {
    case DnsSlot::Phase::Pending: return DnsPending{};
    case DnsSlot::Phase::Answered: {
      s.used = false;
      return std::move(s.answer);
    }
    case DnsSlot::Phase::Failed:
    default: s.used = false; return DnsFailed{s.reason};
  }
}

void NetStack::dns_cancel(std::uint32_t handle) {
  const std::uint32_t index = handle & 0xFF;
  if (index < kDnsSlots && impl_->dns[index].used && impl_->dns[index].generation == (handle >> 8)) {
    impl_->dns[index].used = false;
  }
}

}  // namespace pelko::vpn
