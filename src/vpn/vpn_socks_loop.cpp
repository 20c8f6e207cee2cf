// The VPN worker's event loop: epoll, the tunnel, timers, accepting and
// removing clients, and the ready list of clients to serve.

#include "vpn/vpn_socks_loop.hpp"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sockets.hpp"
#include "vpn/vpn_socks_client.hpp"

namespace pelko::vpn {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kEvents = 256;
constexpr int kAcceptBatch = 64;

bool epoll_add(int epoll, int fd, std::uint32_t events, std::uint64_t token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

// --- The tunnel -------------------------------------------------------------
// Everything the loop asks of the WireGuard tunnel, in one place.

// Takes what the tunnel received into the stack; true when the receive
// stopped at its batch bound and more may wait (the loop then serves its
// clients and comes back without sleeping).
bool VpnSocksLoop::tunnel_receive(bool readable) {
  const bool more = readable && wg_receive_datagrams(*device_);
  while (auto packet = device_->receive()) stack_->input(*packet);
  return more;
}

// Encrypts and sends what the stack emitted.
void VpnSocksLoop::tunnel_flush() {
  stack_->flush();
  wg_send_queued_packets(*device_);
}

// Runs the tunnel's timers when they are due (nothing otherwise).
void VpnSocksLoop::tunnel_timers() { wg_update_timers(*device_); }

// When the tunnel's next timer falls due.
VpnSocksLoop::TimePoint VpnSocksLoop::tunnel_due(TimePoint now) const { return now + wg_timer_wait(*device_); }

// --- The loop ---------------------------------------------------------------

VpnSocksLoop::VpnSocksLoop(std::unique_ptr<TunnelDevice> device, UniqueFd listener, std::uint16_t listener_port,
                           LoopSettings settings)
    : device_(std::move(device)),
      listener_(std::move(listener)),
      port_(listener_port),
      settings_(settings),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_.get() < 0) throw Error::os(errno);
  stack_ = std::make_unique<NetStack>([this](std::span<const std::uint8_t> p) { device_->transmit(p); },
                                      [this](std::uint64_t token) { wake(token); });
  if (!epoll_add(epoll_.get(), listener_.get(), EPOLLIN, kListenerToken) ||
      !epoll_add(epoll_.get(), device_->socket(), EPOLLIN, kTunnelToken)) {
    throw Error::os(errno);
  }
}

VpnSocksLoop::~VpnSocksLoop() {
  // The clients' stack sockets go before the stack.
  slots_.clear();
  dns_socket_.reset();
}

void VpnSocksLoop::set_dns_server(const IpEndpoint& server) {
  dns_socket_ = stack_->udp_socket(kResolverToken, 64, 65536);
  dns_socket_->bind(0);
  dns_ = std::make_unique<DnsClient>(
      DnsClient::Settings{server},
      [this](const IpEndpoint& to, std::span<const std::uint8_t> query) { return dns_socket_->send_to(to, query); },
      [this](std::uint64_t token) { wake(token); });
}

void VpnSocksLoop::run() {
  for (;;) turn();
}

void VpnSocksLoop::turn() {
  epoll_event events[kEvents];
  const int n = ::epoll_wait(epoll_.get(), events, kEvents, wait_timeout(Clock::now()));
  bool tunnel_readable = tunnel_more_;
  bool accept_pending = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kTunnelToken) {
      tunnel_readable = true;
    } else if (events[i].data.u64 == kListenerToken) {
      accept_pending = true;
    } else {
      handle_event(events[i]);
    }
  }
  const TimePoint now = Clock::now();
  tunnel_more_ = tunnel_receive(tunnel_readable);
  stack_->poll();
  if (dns_) dns_->on_timers(now);
  tunnel_timers();
  if (backoff_until_ && now >= *backoff_until_) {
    backoff_until_.reset();
    set_listening(clients_ < settings_.max_clients);
  }
  if (accept_pending) accept_clients(now);
  serve_ready();
  if (next_look_ && now >= *next_look_) look_at_clients(now);
  if (clients_ == 0) {
    next_look_.reset();
  } else if (!next_look_ || now >= *next_look_) {
    const auto period = look_period(settings_.half_closed_idle.value);
    next_look_ = now + (ended_uncounted_ ? std::min(period, kEndedClientLook) : period);
  }
  tunnel_flush();
}

int VpnSocksLoop::wait_timeout(TimePoint now) const {
  if (!ready_.empty() || tunnel_more_) return 0;
  TimePoint due = std::min(tunnel_due(now), now + stack_->next_timer());
  if (dns_) {
    if (auto d = dns_->next_due()) due = std::min(due, *d);
  }
  if (backoff_until_) due = std::min(due, *backoff_until_);
  if (next_look_) due = std::min(due, *next_look_);
  if (due <= now) return 0;
  // Rounded up, so that the wait never ends just before what it waits for.
  return static_cast<int>(std::chrono::ceil<milliseconds>(due - now).count());
}

void VpnSocksLoop::handle_event(const epoll_event& event) {
  const std::uint64_t token = event.data.u64;
  Client* c = client_of(token & ~kRelayBit);
  if (!c) return;
  const std::uint32_t e = event.events;
  if (token & kRelayBit) {
    if (c->udp) c->udp->relay_readable = true;
  } else {
    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) c->readable = true;
    if (e & EPOLLOUT) c->writable = true;
    if (e & (EPOLLRDHUP | EPOLLHUP)) c->peer_closed = true;
    if (e & EPOLLERR) c->error = true;
  }
  wake(c->token);
}

void VpnSocksLoop::accept_clients(TimePoint now) {
  for (int i = 0; i < kAcceptBatch && listening_; ++i) {
    if (clients_ >= settings_.max_clients) {
      set_listening(false);  // back on when a client ends
      return;
    }
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection stays in the backlog,
        // and asking again at once would only fail again.
        LOG_DEBUG(log::target::vpn_socks5, "[vpn-worker] accept failed: {}; pausing for {} ms", os_error_text(errno),
                  settings_.accept_backoff.count());
        set_listening(false);
        backoff_until_ = now + settings_.accept_backoff;
      }
      return;
    }
    UniqueFd client_fd(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint32_t slot;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
      generations_.push_back(0);
    }
    auto c = std::make_unique<Client>();
    c->token = std::uint64_t{++generations_[slot]} << 32 | slot;
    c->fd = std::move(client_fd);
    if (!epoll_add(epoll_.get(), fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c->token)) {
      free_slots_.push_back(slot);  // out of memory: this connection is closed unserved
      continue;
    }
    slots_[slot] = std::move(c);
    ++clients_;
  }
}

void VpnSocksLoop::set_listening(bool on) {
  if (on == listening_) return;
  epoll_event ev{};
  ev.events = on ? std::uint32_t{EPOLLIN} : 0u;
  ev.data.u64 = kListenerToken;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &ev);
  listening_ = on;
}

VpnSocksLoop::Client* VpnSocksLoop::client_of(std::uint64_t token) {
  const auto slot = static_cast<std::uint32_t>(token & 0xFFFFFFFF);
  if (slot >= slots_.size() || !slots_[slot] || slots_[slot]->token != token) return nullptr;
  return slots_[slot].get();
}

void VpnSocksLoop::wake(std::uint64_t token) {
  if (token == kResolverToken) {
    while (auto datagram = dns_socket_->receive()) dns_->on_datagram(datagram->source, datagram->payload);
    return;
  }
  Client* c = client_of(token);
  if (!c || c->queued) return;
  c->queued = true;
  ready_.push_back(token);
}

void VpnSocksLoop::serve_ready() {
  // A client woken while it is served (or after) comes again in this turn;
  // the limit only keeps a turn finite.
  const std::size_t limit = 4 * clients_ + 64;
  std::size_t served = 0;
  std::size_t i = 0;
  for (; i < ready_.size() && served < limit; ++i, ++served) {
    Client* c = client_of(ready_[i]);
    if (!c) continue;
    c->queued = false;
    if (serve(*c)) remove(*c);
  }
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Looks at the relaying clients' ends (common/half_close.hpp): a direction
// has ended once its end is passed on and its receiver has taken every byte
// before it; bytes the target takes and bytes the relay moves are traffic,
// and no bound runs while bytes wait toward the client.
void VpnSocksLoop::look_at_clients(TimePoint now) {
  ended_uncounted_ = false;
  for (auto& slot : slots_) {
    if (!slot || slot->phase != Client::Phase::Relaying) continue;
    Client& c = *slot;
    const StackTcp& tcp = *c.tcp;
    int waiting = 0;
    if (::ioctl(c.fd.get(), SIOCOUTQ, &waiting) != 0) waiting = 0;
    TunnelLook seen;
    const std::uint64_t toward_target = tcp.unacknowledged();
    seen.up_ended = c.client_eof && c.in.empty() && tcp.send_shut() && toward_target == 0;
    seen.down_passed = c.local_write_shut;
    if (c.peer_closed || c.client_eof) seen.client = ClientEnd::Ended;
    seen.toward_client = static_cast<std::uint64_t>(std::max(waiting, 0)) + tcp.received();
    if (seen.toward_client > 0) {
      // A connection the kernel has closed takes none of it.
      tcp_info info{};
      socklen_t size = sizeof info;
      if (::getsockopt(c.fd.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) {
        seen.client = ClientEnd::Closed;
      }
    }
    seen.up = c.up;
    seen.down = c.down;
    seen.toward_target = toward_target;
    const TunnelCut verdict = c.end.look(now, seen, settings_.half_closed_idle.value);
    if (verdict != TunnelCut::None) {
      cut(c, verdict);
      continue;
    }
    const bool counted = c.end.client_idle();
    ended_uncounted_ = ended_uncounted_ || (seen.client != ClientEnd::Open && !counted);
    count_idle_client(c, counted);
  }
}

// Counts a relaying client whose connection has ended with nothing waiting
// or moving toward it, or takes it out. When that makes more than half of
// the clients the loop serves, the one of them whose relay started last is
// cut (perhaps this one): clients already counted are never displaced by
// ones that came after them.
void VpnSocksLoop::count_idle_client(Client& c, bool idle) {
  if (idle == c.counted) return;
  c.counted = idle;
  if (!idle) {
    --ended_clients_;
    return;
  }
  ++ended_clients_;
  if (ended_clients_ <= ended_clients_most(settings_.max_clients)) return;
  Client* newest = &c;
  for (auto& slot : slots_) {
    if (slot && slot->counted && slot->order > newest->order) newest = slot.get();
  }
  cut(*newest, TunnelCut::EndedClients);
}

// Logs the cut of a client's relay and removes it with both sides reset:
// neither the client nor the target may take the cut for the other's end of
// stream (the stack's connection is reset when it goes).
void VpnSocksLoop::cut(Client& c, TunnelCut why) {
  LOG_INFO(log::target::vpn_socks5, "[vpn-worker] Connection cut: {}",
           tunnel_cut_reason(why, settings_.half_closed_idle, settings_.max_clients));
  set_reset_on_close(c.fd.get());
  remove(c);
}

void VpnSocksLoop::remove(Client& c) {
  if (c.lookup && dns_) dns_->cancel(c.lookup->handle);
  if (c.counted) --ended_clients_;
  const auto slot = static_cast<std::uint32_t>(c.token & 0xFFFFFFFF);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  if (c.udp && c.udp->relay.get() >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.udp->relay.get(), nullptr);
  slots_[slot].reset();  // aborts a live stack connection, closes the sockets
  free_slots_.push_back(slot);
  --clients_;
  if (!backoff_until_ && clients_ < settings_.max_clients) set_listening(true);
}

}  // namespace pelko::vpn
