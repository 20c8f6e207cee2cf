// UDP sockets of the user-space stack (lwIP's raw API).

#include "vpn/netstack_lwip.hpp"

namespace pelko::vpn {

namespace {

// A datagram is queued while both queue limits hold, else dropped. lwIP
// hands over its payload as its UDP Length delimits it (our patch to its UDP
// input cuts off what follows the datagram in the IP payload, and drops a
// datagram whose Length does not fit).
void udp_on_recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<StackUdp::Impl*>(arg);
  if (s && s->rx.size() < s->slots && s->rx_bytes + p->tot_len <= s->bytes) {
    StackUdp::Datagram d;
    d.source = {from_lwip(addr), port};
    d.payload.resize(p->tot_len);
    pbuf_copy_partial(p, d.payload.data(), p->tot_len, 0);
    s->rx_bytes += d.payload.size();
    s->rx.push_back(std::move(d));
    if (s->stack->wake) s->stack->wake(s->token);
  }
  pbuf_free(p);
}

}  // namespace

StackUdp::StackUdp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (impl_->pcb) udp_recv(impl_->pcb, udp_on_recv, impl_.get());
}

StackUdp::~StackUdp() {
  if (impl_->pcb) udp_remove(impl_->pcb);
}

bool StackUdp::bind(std::uint16_t port) { return impl_->pcb && udp_bind(impl_->pcb, IP_ANY_TYPE, port) == ERR_OK; }

bool StackUdp::send_to(const IpEndpoint& remote, std::span<const std::uint8_t> payload) {
  Impl& s = *impl_;
  if (!s.pcb || remote.port == 0 || !s.stack->can_reach(remote.address) || payload.size() > s.bytes ||
      payload.size() > kMaxPacket - 8) {
    return false;
  }
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (!p) return false;
  pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
  const ip_addr_t ip = to_lwip(remote.address);
  const err_t e = udp_sendto(s.pcb, p, &ip, remote.port);
  pbuf_free(p);
  return e == ERR_OK;
}

std::optional<StackUdp::Datagram> StackUdp::receive() {
  Impl& s = *impl_;
  if (s.rx.empty()) return std::nullopt;
  Datagram d = std::move(s.rx.front());
  s.rx.pop_front();
  s.rx_bytes -= d.payload.size();
  return d;
}

bool StackUdp::has_data() const noexcept { return !impl_->rx.empty(); }

}  // namespace pelko::vpn
