#include "relay/tunnel_watch.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sockets.hpp"

namespace pelko::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A tunnel whose client's connection has ended, as the process's list of
// them holds it. `watch` is touched on the tunnel's own thread only (where
// a cut is posted to).
struct EndedClient {
  asio::any_io_executor executor;
  std::uint64_t order = 0;       // when the tunnel started: a lower one came first
  TunnelWatch* watch = nullptr;  // null once the tunnel has ended
};

namespace {

// Numbers the tunnels in the order they start.
std::atomic<std::uint64_t> g_tunnel_order{0};

// The tunnels whose client's connection has ended with nothing waiting or
// moving toward it, over every thread.
class EndedClients {
 public:
  // Adds one; when that makes more than `most`, takes out the one that
  // started last (perhaps the new one) and has it cut on its own thread.
  // Tunnels already counted are never displaced by ones that came after
  // them.
  void add(std::shared_ptr<EndedClient> tunnel, std::size_t most) {
    std::shared_ptr<EndedClient> newest;
    {
      std::lock_guard lock(mutex_);
      tunnels_.push_back(std::move(tunnel));
      if (tunnels_.size() <= most) return;
      auto it = std::max_element(tunnels_.begin(), tunnels_.end(),
                                 [](const auto& a, const auto& b) { return a->order < b->order; });
      newest = std::move(*it);
      *it = std::move(tunnels_.back());
      tunnels_.pop_back();
    }
    const asio::any_io_executor executor = newest->executor;
    asio::post(executor, [newest = std::move(newest)] {
      if (newest->watch != nullptr) newest->watch->cut(TunnelCut::EndedClients);
    });
  }
  void remove(const EndedClient* tunnel) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const auto& t) { return t.get() == tunnel; });
    if (it == tunnels_.end()) return;
    *it = std::move(tunnels_.back());
    tunnels_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<EndedClient>> tunnels_;
};

EndedClients& ended_clients() {
  static EndedClients* list = new EndedClients;  // never destroyed: tunnels may end during exit
  return *list;
}

// The tunnels of one event-loop thread.
struct ThreadTunnels {
  std::vector<TunnelWatch*> watched;
  bool looking = false;  // its timer runs
};
thread_local ThreadTunnels t_tunnels;

// The thread's looks, while it has tunnels. A frame that its context
// destroys unrun (the thread is gone, or its context) touches nothing.
asio::awaitable<void> look_at_tunnels(ThreadTunnels* tunnels) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool ended_uncounted = false;
  while (!tunnels->watched.empty()) {
    const auto period = look_period(tunnel_settings()->half_closed_idle.value);
    timer.expires_after(ended_uncounted ? std::min(period, kEndedClientLook) : period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const auto now = TunnelWatch::Clock::now();
    // A look never ends a tunnel there and then (a cut only closes its
    // sockets), so the list stays as it is while it is walked.
    ended_uncounted = false;
    for (TunnelWatch* w : tunnels->watched) {
      w->look(now);
      ended_uncounted = ended_uncounted || w->ended_uncounted();
    }
  }
  tunnels->looking = false;
}

// Keep-alive probes after the limit without a segment from the client, then
// three more, a sixth of the limit apart (at least a second each).
void probe_when_silent(int fd, std::chrono::milliseconds limit) {
  const int on = 1;
  const int idle = std::max<int>(1, static_cast<int>(limit.count() / 1000));
  const int interval = std::max(1, idle / 6);
  const int count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The client's connection by its kernel's state: its peer's end of stream
// has arrived in every state but the ones before the peer's FIN, and
// TCP_CLOSE is a connection reset, timed out or closed both ways.
ClientEnd client_end(std::uint8_t state) noexcept {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_SYN_SENT:
    case TCP_SYN_RECV: return ClientEnd::Open;
    case TCP_CLOSE: return ClientEnd::Closed;
    default: return ClientEnd::Ended;
  }
}

// Bytes of `socket` not yet acknowledged by its peer (its FIN counts one).
std::uint64_t send_queue(tcp::socket* socket) noexcept {
  int queued = 0;
  if (socket == nullptr || !socket->is_open()) return 0;
  if (::ioctl(socket->native_handle(), SIOCOUTQ, &queued) != 0) return 0;
  return static_cast<std::uint64_t>(std::max(queued, 0));
}

}  // namespace

TunnelWatch::TunnelWatch(tcp::socket& client, upstream::UpstreamStream& target, const std::uint64_t& up,
                         const std::uint64_t& down, const TunnelSettings& settings, asio::any_io_executor executor)
    : client_(client),
      target_(target),
      up_(up),
      down_(down),
      settings_(settings),
      executor_(std::move(executor)),
      order_(g_tunnel_order.fetch_add(1, std::memory_order_relaxed)) {
  t_tunnels.watched.push_back(this);
  if (!t_tunnels.looking) {
    t_tunnels.looking = true;
    asio::co_spawn(executor_, look_at_tunnels(&t_tunnels), asio::detached);
  }
}

TunnelWatch::~TunnelWatch() {
  std::erase(t_tunnels.watched, this);
  if (ended_) {
    ended_->watch = nullptr;
    if (counted_) ended_clients().remove(ended_.get());
  }
}

void TunnelWatch::passed_end(bool client_to_target) {
  if (client_to_target) {
    up_passed_ = true;
  } else {
    down_passed_ = true;
  }
}

void TunnelWatch::count_idle_client(bool idle) {
  if (idle == counted_) return;
  counted_ = idle;
  if (idle) {
    if (!ended_) {
      ended_ = std::make_shared<EndedClient>();
      ended_->executor = executor_;
      ended_->order = order_;
      ended_->watch = this;
    }
    ended_clients().add(ended_, ended_clients_most(settings_.slots));
  } else {
    ended_clients().remove(ended_.get());
  }
}

void TunnelWatch::cut(TunnelCut why) noexcept {
  if (cut_ != TunnelCut::None || why == TunnelCut::None) return;
  cut_ = why;
  reset_and_close(client_);
  target_.reset();
}

std::string TunnelWatch::cut_text() const { return tunnel_cut_reason(cut_, settings_.half_closed_idle, settings_.slots); }

void TunnelWatch::look(Clock::time_point now) {
  if (cut_ != TunnelCut::None || !client_.is_open()) return;
  const int fd = client_.native_handle();
  tcp_info info{};
  socklen_t size = sizeof info;
  int arrived = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(fd, FIONREAD, &arrived) != 0) return;
  ClientEnd client = client_end(info.tcpi_state);
  // The relay has read its end (which the kernel's state shows as well).
  if (client == ClientEnd::Open && up_passed_) client = ClientEnd::Ended;
  if (client == ClientEnd::Open && arrived > 0 && !probing_) {
    // Bytes wait that the target has not taken: a client that vanished
    // without a word behind them becomes a failed connection.
    probe_when_silent(fd, settings_.half_closed_idle.value);
    probing_ = true;
  }
  const std::uint64_t toward_client = send_queue(&client_);
  const std::uint64_t toward_target = send_queue(target_.transport_socket());
  TunnelLook seen;
  seen.up_ended = up_passed_ && toward_target == 0;
  seen.down_passed = down_passed_;
  seen.client = client;
  seen.toward_client = toward_client;
  seen.toward_target = toward_target;
  seen.up = up_;
  seen.down = down_;
  client_ended_ = client != ClientEnd::Open;
  const TunnelCut verdict = clock_.look(now, seen, settings_.half_closed_idle.value);
  if (verdict != TunnelCut::None) {
    cut(verdict);
    return;
  }
  count_idle_client(clock_.client_idle());
}

}  // namespace pelko::relay
