// The user-space stack's interface: lwIP without a thread of its own, on one
// IP-medium netif whose packets go to and come from the tunnel. The worker's
// loop feeds packets in, runs the timers and calls the raw API, all from one
// thread.


#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/log.hpp"
#include "common/random.hpp"
#include "vpn/netstack_lwip.hpp"

namespace {

// What tests moved the stack's clock forward by, in milliseconds.
std::atomic<std::int64_t> g_clock_ahead{0};

}  // namespace

extern "C" {

// lwIP's millisecond clock: the steady clock plus the offset tests added, truncated to u32_t, so
// the value wraps around.
u32_t sys_now(void) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<u32_t>(now.count() + g_clock_ahead.load(std::memory_order_relaxed));
}

// Logs the failed condition with its file and line, then aborts, so execution never continues past
// a failed stack assertion.
void pelko_lwip_assert_failed(const char* message, int line, const char* file) {
  LOG_ERROR(pelko::log::target::vpn_socks5, "[vpn-worker] TCP/IP stack assertion failed: {} ({}:{})", message, file,
            line);
  std::abort();
}

// Every random number lwIP asks for comes from the process's shared random source.
uint32_t pelko_lwip_random(void) { return pelko::random_value<uint32_t>(); }

}  // extern "C"

namespace pelko::vpn {

// Offsets add up: two calls of 30 s put the clock 60 s ahead. sys_now picks the offset up on its
// next call.
void advance_stack_clock_for_tests(std::chrono::milliseconds by) noexcept {
  g_clock_ahead.fetch_add(by.count(), std::memory_order_relaxed);
}

namespace {

// Points to the one live stack. The constructor sets it and refuses a second stack; the destructor
// clears it.
NetStack::Impl* g_stack = nullptr;

// The netif's state is the Impl passed to netif_add. On an IP-medium link the next-hop address is
// not needed, and every packet goes through emit's hold-back logic.
err_t output_v4(netif* n, pbuf* p, const ip4_addr_t*) {
  static_cast<NetStack::Impl*>(n->state)->emit(p);
  return ERR_OK;
}

err_t output_v6(netif* n, pbuf* p, const ip6_addr_t*) {
  static_cast<NetStack::Impl*>(n->state)->emit(p);
  return ERR_OK;
}

// Called from netif_add. Flags of 0 mean no ARP or broadcast handling, and the link and up flags
// are set later by the constructor.
err_t init_netif(netif* n) {
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->mtu = NetStack::kMtu;
  n->output = output_v4;
  n->output_ip6 = output_v6;
  n->flags = 0;
  return ERR_OK;
}

bool all_zero(const std::uint8_t* p, std::size_t n) noexcept {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Reads 4 or 16 bytes at p. Callers must check the packet's length first.
IpAddress address_at(const std::uint8_t* p, bool v6) noexcept {
  IpAddress a;
  a.v6 = v6;
  std::copy(p, p + (v6 ? 16 : 4), a.bytes.begin());
  return a;
}

}  // namespace

bool is_martian(const IpAddress& a) noexcept {
  const auto& b = a.bytes;
  if (!a.v6) return b[0] == 0 || b[0] == 127 || b[0] >= 224;
  if (b[0] == 0xFF) return true;  // multicast
  if (all_zero(b.data(), 10)) {
    if (b[10] == 0xFF && b[11] == 0xFF) return true;  // IPv4-mapped
    // Bytes 10 to 14 are zero here, so a last byte of 0 or 1 means :: or ::1.
    if (all_zero(b.data() + 10, 5) && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  }
  return false;
}

namespace {

struct PureAck {
  std::size_t tcp = 0;  // where the TCP header starts
  std::uint32_t ack = 0;
};

// Reads a big-endian 32-bit field.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A TCP segment that carries nothing but an acknowledgement: no data, no
// options (a duplicate acknowledgement carries SACK blocks), only the ACK
// flag.
std::optional<PureAck> pure_ack(std::span<const std::uint8_t> p) {
  std::size_t tcp = 0;
  // An IPv4 packet counts only with version 4 and a 20-byte header (0x45) carrying TCP. An IPv6
  // packet counts only when its fixed header's next-header field is TCP, so packets with options
  // or extension headers never count.
  if (p.size() >= 20 && p[0] == 0x45 && p[9] == 6) {
    tcp = 20;
  } else if (p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == 6) {
    tcp = 40;
  } else {
    return std::nullopt;
  }
  // The packet must be exactly the IP header plus 20 bytes (no payload), with a TCP data offset of
  // 5 and a flags byte of exactly ACK. For IPv4 that is a 40-byte packet.
  if (p.size() != tcp + 20 || (p[tcp + 12] >> 4) != 5 || p[tcp + 13] != 0x10) return std::nullopt;
  return PureAck{tcp, get32(&p[tcp + 8])};
}

// The same connection: the same addresses (IPv4 or IPv6) and ports.
bool same_connection(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t tcp) {
  // Compares from the source address through both ports: bytes 12 to 23 for IPv4, 8 to 43 for
  // IPv6. The header size comes from the newer packet, and the version check keeps the families
  // apart.
  const std::size_t from = tcp == 20 ? 12 : 8;
  return a.size() >= tcp + 4 && b.size() >= tcp + 4 && (a[0] >> 4) == (b[0] >> 4) &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(tcp + 4),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace

void NetStack::Impl::emit(pbuf* p) {
  // A single pbuf holding the whole packet is sent straight from its payload. A chain is first
  // copied into scratch, which is reused from call to call.
  if (!p->next && p->len == p->tot_len) {
    send({static_cast<const std::uint8_t*>(p->payload), p->len});
    return;
  }
  scratch.resize(p->tot_len);
  pbuf_copy_partial(p, scratch.data(), p->tot_len, 0);
  send(scratch);
}

// At most one pure ACK is held. A new one drops the held one only when both belong to the same
// connection and the new one acknowledges more; otherwise the held one goes out first, so the
// order is kept.
void NetStack::Impl::send(std::span<const std::uint8_t> packet) {
  const auto ack = pure_ack(packet);
  if (!held_ack.empty()) {
    const auto held = pure_ack(held_ack);
    // The signed difference handles wraparound. A held ack of 0xFFFFFFF0 and a new ack of 5 differ
    // by 21, so the new one supersedes. An equal number (a duplicate) gives 0 and does not.
    const bool supersedes = ack && held && held->tcp == ack->tcp && same_connection(held_ack, packet, ack->tcp) &&
                            static_cast<std::int32_t>(ack->ack - held->ack) > 0;
    // A duplicate acknowledgement, or anything else, goes after the held one.
    if (!supersedes) output(held_ack);
    held_ack.clear();
  }
  if (ack) {
    // The ACK is copied, because packet may point into a pbuf or into scratch, both of which are
    // reused.
    held_ack.assign(packet.begin(), packet.end());
  } else {
    output(packet);
  }
}

void NetStack::flush() {
  if (impl_->held_ack.empty()) return;
  impl_->output(impl_->held_ack);
  impl_->held_ack.clear();
}

bool NetStack::Impl::is_own(const IpAddress& a) const noexcept {
  if (!a.v6) return own_v4 && *own_v4 == a;
  return std::find(own_v6.begin(), own_v6.end(), a) != own_v6.end();
}

bool NetStack::can_reach(const IpAddress& a) const noexcept { return impl_->can_reach(a); }

bool NetStack::Impl::can_reach(const IpAddress& a) const noexcept {
  const Impl& s = *this;
  if (is_martian(a) || s.is_own(a)) return false;
  // For IPv6, any own address is enough. No IPv6 subnet broadcast exists.
  if (a.v6) return !s.own_v6.empty();
  if (!s.own_v4) return false;
  // Prefixes of 31 and 32 skip the broadcast check.
  if (s.v4_prefix <= 30) {
    // The broadcast address of the interface's IPv4 subnet.
    bool broadcast = true;
    for (int bit = s.v4_prefix; bit < 32; ++bit) broadcast = broadcast && (a.bytes[bit / 8] >> (7 - bit % 8)) & 1;
    bool same_net = true;
    for (int bit = 0; bit < s.v4_prefix; ++bit) {
      same_net = same_net && ((a.bytes[bit / 8] ^ s.own_v4->bytes[bit / 8]) >> (7 - bit % 8) & 1) == 0;
    }
    if (broadcast && same_net) return false;
  }
  return true;
}

bool NetStack::has_v4() const noexcept { return impl_->own_v4.has_value(); }
bool NetStack::has_v6() const noexcept { return !impl_->own_v6.empty(); }

NetStack::NetStack(Output output, Wake wake) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  // lwip_init runs once per process, even when stacks are created one after another.
  std::call_once(once, [] { lwip_init(); });
  if (g_stack) throw std::logic_error("only one user-space stack per process");
  g_stack = impl_.get();
  impl_->output = std::move(output);
  impl_->wake = std::move(wake);
  ip4_addr_t zero;
  ip4_addr_set_zero(&zero);
  // The interface starts with zero addresses until set_addresses. Packets fed to nif.input go to
  // ip_input.
  netif_add(&impl_->nif, &zero, &zero, &zero, impl_.get(), init_netif, ip_input);
  netif_set_default(&impl_->nif);
  netif_set_link_up(&impl_->nif);
  netif_set_up(&impl_->nif);
}

NetStack::~NetStack() {
  // The netif is removed before g_stack is cleared, so a new stack can then be created.
  netif_remove(&impl_->nif);
  g_stack = nullptr;
}

// Addresses are checked one by one, so those before a rejected one stay applied. Only the first
// IPv4 address ever given is kept, even across calls; later ones are skipped silently.
std::optional<std::string> NetStack::set_addresses(const std::vector<InterfaceAddress>& addresses) {
  Impl& s = *impl_;
  for (const auto& a : addresses) {
    if (is_martian(a.address) || a.address.is_unspecified()) {
      return "not a unicast address: " + a.address.to_string();
    }
    if (!a.address.v6) {
      if (s.own_v4) continue;
      s.own_v4 = a.address;
      s.v4_prefix = a.prefix;
      const ip_addr_t ip = to_lwip(a.address);
      // Prefix 24 gives 0xFFFFFF00, which is 255.255.255.0. Prefix 0 is handled separately because
      // shifting by 32 is undefined.
      const std::uint32_t bits = a.prefix == 0 ? 0 : (0xFFFFFFFFu << (32 - a.prefix));
      const std::uint8_t m[4] = {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                                 static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
      ip4_addr_t mask;
      std::memcpy(&mask.addr, m, 4);
      netif_set_ipaddr(&s.nif, ip_2_ip4(&ip));
      netif_set_netmask(&s.nif, &mask);
    } else {
      // IPv6 addresses fill lwIP's slots in order and are marked preferred at once, without
      // duplicate detection. Addresses beyond the last slot are skipped.
      if (s.own_v6.size() >= static_cast<std::size_t>(LWIP_IPV6_NUM_ADDRESSES)) continue;
      const auto slot = static_cast<s8_t>(s.own_v6.size());
      const ip_addr_t ip = to_lwip(a.address);
      netif_ip6_addr_set(&s.nif, slot, ip_2_ip6(&ip));
      netif_ip6_addr_set_state(&s.nif, slot, IP6_ADDR_PREFERRED);
      s.own_v6.push_back(a.address);
    }
  }
  return std::nullopt;
}

void NetStack::set_default_route_v4(const IpAddress& gateway) {
  // An IP-medium link has no next hop to resolve: every packet leaves through
  // the one interface, which is the default one.
  const ip_addr_t gw = to_lwip(gateway);
  netif_set_gw(&impl_->nif, ip_2_ip4(&gw));
  netif_set_default(&impl_->nif);
}

// The gateway is not used: the one interface is made the default.
void NetStack::set_default_route_v6(const IpAddress&) { netif_set_default(&impl_->nif); }

void NetStack::input(std::span<const std::uint8_t> packet) {
  Impl& s = *impl_;
  // A packet longer than kMaxPacket would not fit one pbuf's u16_t length, so it is dropped.
  if (packet.empty() || packet.size() > kMaxPacket) return;
  const std::uint8_t* p = packet.data();
  IpAddress source, destination;
  switch (p[0] >> 4) {
    case 4:
      if (packet.size() < 20) return;
      source = address_at(p + 12, false);
      destination = address_at(p + 16, false);
      break;
    case 6:
      if (packet.size() < 40) return;
      source = address_at(p + 8, true);
      destination = address_at(p + 24, true);
      break;
    default: return;
  }
  // Only packets for the interface's own addresses, and never from an
  // address that no host behind the tunnel can have: an answer to those
  // would go to a loopback or our own address.
  if (!s.is_own(destination) || s.is_own(source) || is_martian(source)) return;
  // If allocation fails, the packet is dropped silently.
  pbuf* q = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!q) return;
  pbuf_take(q, packet.data(), static_cast<u16_t>(packet.size()));
  // If input succeeds, lwIP owns the pbuf. If it fails, the pbuf was not taken and is freed here.
  if (s.nif.input(q, &s.nif) != ERR_OK) pbuf_free(q);
}

void NetStack::poll() { sys_check_timeouts(); }

std::chrono::milliseconds NetStack::next_timer() const {
  // sys_timeouts_sleeptime reports the delay to the next lwIP timeout against sys_now.
  return std::chrono::milliseconds(sys_timeouts_sleeptime());
}

std::unique_ptr<StackTcp> NetStack::tcp_socket(std::uint64_t token) {
  auto impl = std::make_unique<StackTcp::Impl>();
  // The socket keeps a plain pointer to this stack's Impl, which is valid only while this NetStack
  // lives.
  impl->stack = impl_.get();
  impl->token = token;
  return std::unique_ptr<StackTcp>(new StackTcp(std::move(impl)));
}

std::unique_ptr<StackUdp> NetStack::udp_socket(std::uint64_t token, std::size_t slots, std::size_t bytes) {
  auto impl = std::make_unique<StackUdp::Impl>();
  impl->stack = impl_.get();
  impl->token = token;
  // These are the per-direction queue limits: datagram count and payload bytes.
  impl->slots = slots;
  impl->bytes = bytes;
  return std::unique_ptr<StackUdp>(new StackUdp(std::move(impl)));
}

}  // namespace pelko::vpn
