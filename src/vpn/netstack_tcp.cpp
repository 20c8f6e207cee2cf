// TCP connections of the user-space stack (lwIP's raw API).

#include <algorithm>
#include <utility>

#include "vpn/netstack_lwip.hpp"

namespace pelko::vpn {

namespace {

void wake(StackTcp::Impl& s) {
  if (s.stack->wake) s.stack->wake(s.token);
}

// The callbacks only record what happened and wake the owner; nothing calls
// back into lwIP from inside them.
err_t tcp_on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* s = static_cast<StackTcp::Impl*>(arg);
  if (!s) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    s->remote_fin = true;
    s->detach_when_finished();
  } else {
    s->rx.push_back(p);
    s->rx_bytes += p->tot_len;
  }
  wake(*s);
  return ERR_OK;
}

err_t tcp_on_sent(void* arg, tcp_pcb*, u16_t) {
  if (auto* s = static_cast<StackTcp::Impl*>(arg)) wake(*s);
  return ERR_OK;
}

// Established: nothing beyond the SYN's window has been announced yet, so
// the window can start smaller than lwIP made it.
err_t tcp_on_connected(void* arg, tcp_pcb* pcb, err_t) {
  auto* s = static_cast<StackTcp::Impl*>(arg);
  if (!s) return ERR_OK;
  // The SYN's retransmissions are behind it: lwIP keeps their count when
  // nothing but the SYN was waiting for an acknowledgement, and the first
  // data would then back off as if it had been lost that often already
  // (after two lost SYNs, a lost first byte went again 3 s and then 27 s
  // later, not 3 s and 9 s), with as many fewer tries before the stack
  // gives up.
  pcb->nrtx = 0;
  if (pcb->rcv_wnd > kInitialWindow) {
    s->withheld = pcb->rcv_wnd - kInitialWindow;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = kInitialWindow;
  }
  wake(*s);
  return ERR_OK;
}

// lwIP has freed the pcb (reset, aborted, or a close that completed).
void tcp_on_err(void* arg, err_t err) {
  auto* s = static_cast<StackTcp::Impl*>(arg);
  if (!s) return;
  s->pcb = nullptr;
  if (err != ERR_CLSD) s->failed = true;
  wake(*s);
}

}  // namespace

StackTcp::Impl::~Impl() {
  for (pbuf* p : rx) pbuf_free(p);
}

void StackTcp::Impl::register_callbacks() {
  tcp_arg(pcb, this);
  tcp_recv(pcb, tcp_on_recv);
  tcp_sent(pcb, tcp_on_sent);
  tcp_err(pcb, tcp_on_err);
}

void StackTcp::Impl::detach() noexcept {
  if (!pcb) return;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  pcb = nullptr;
}

void StackTcp::Impl::detach_when_finished() noexcept {
  if (remote_fin && shut_tx) detach();
}

StackTcp::StackTcp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StackTcp::~StackTcp() {
  if (tcp_pcb* pcb = impl_->pcb) {
    impl_->detach();
    // Anything still open is cut off: the client that owned it is gone.
    tcp_abort(pcb);
  }
}

StackTcp::ConnectResult StackTcp::connect(const IpEndpoint& remote, std::uint16_t local_port) {
  Impl& s = *impl_;
  if (s.failed || s.remote_fin || s.shut_tx) return ConnectResult::Refused;
  NetStack::Impl& stack = *s.stack;
  if (!stack.can_reach(remote.address) || remote.port == 0) return ConnectResult::Refused;
  if (!s.pcb) {
    s.pcb = tcp_new_ip_type(remote.address.v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!s.pcb) return ConnectResult::Refused;
    s.register_callbacks();
    tcp_nagle_disable(s.pcb);
  }
  if (s.pcb->state != CLOSED) return ConnectResult::Refused;
  err_t e = tcp_bind(s.pcb, remote.address.v6 ? IP6_ADDR_ANY : IP4_ADDR_ANY, local_port);
  if (e == ERR_USE) return ConnectResult::PortInUse;
  if (e != ERR_OK) return ConnectResult::Refused;
  const ip_addr_t ip = to_lwip(remote.address);
  e = tcp_connect(s.pcb, &ip, remote.port, tcp_on_connected);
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
  if (!pcb) return State::Closed;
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
  std::size_t left = std::min(data.size(), send_room());
  std::size_t sent = 0;
  while (left > 0) {
    std::size_t n = std::min(left, kTcpWriteChunk);
    while (n > 0 && tcp_write(impl_->pcb, data.data() + sent, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
      n /= 2;  // too many segments queued: take less
    }
    if (n == 0) break;
    sent += n;
    left -= n;
  }
  if (sent > 0) tcp_output(impl_->pcb);
  return sent;
}

void StackTcp::shutdown_send() {
  Impl& s = *impl_;
  if (s.shut_tx) return;
  s.shut_tx = true;
  if (tcp_pcb* pcb = s.pcb) {
    if (tcp_shutdown(pcb, 0, 1) == ERR_OK && s.pcb) tcp_output(s.pcb);
    s.detach_when_finished();
  }
}

bool StackTcp::send_shut() const noexcept { return impl_->shut_tx; }

std::size_t StackTcp::unacknowledged() const noexcept {
  const tcp_pcb* pcb = impl_->pcb;
  if (!pcb || (pcb->unsent == nullptr && pcb->unacked == nullptr)) return 0;
  // A FIN that rides on a data segment takes no place in snd_lbb.
  const auto queued = static_cast<std::int32_t>(pcb->snd_lbb - pcb->lastack);
  return static_cast<std::size_t>(std::max<std::int32_t>(queued, 1));
}

std::size_t StackTcp::peek(std::span<iovec> out) const noexcept {
  std::size_t n = 0;
  for (const pbuf* chain : impl_->rx) {
    for (const pbuf* q = chain; q && n < out.size(); q = q->next) {
      if (q->len == 0) continue;
      out[n++] = iovec{q->payload, q->len};
    }
    if (n == out.size()) break;
  }
  return n;
}

std::size_t StackTcp::received() const noexcept { return impl_->rx_bytes; }

void StackTcp::consume(std::size_t n) {
  Impl& s = *impl_;
  n = std::min(n, s.rx_bytes);
  s.rx_bytes -= n;
  std::size_t window = n;
  while (n > 0) {
    pbuf* front = s.rx.front();
    if (n >= front->tot_len) {
      n -= front->tot_len;
      pbuf_free(front);
      s.rx.pop_front();
    } else {
      // Chains are at most 64 KiB, so the rest fits the u16_t.
      s.rx.front() = pbuf_free_header(front, static_cast<u16_t>(n));
      n = 0;
    }
  }
  if (!s.pcb) return;
  s.delivered += window;
  if (s.withheld > 0 && s.delivered >= kWindowGrowsAfter) {
    window += std::exchange(s.withheld, 0);
  }
  while (window > 0) {
    const auto chunk = static_cast<u16_t>(std::min(window, kTcpRecvedChunk));
    tcp_recved(s.pcb, chunk);
    window -= chunk;
  }
}

bool StackTcp::remote_closed() const noexcept { return impl_->remote_fin; }

}  // namespace pelko::vpn
