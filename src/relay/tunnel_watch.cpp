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
// a cut is posted to), the time of its last traffic from any thread.
struct EndedClient {
  asio::any_io_executor executor;
  std::atomic<std::int64_t> last_traffic_ns{0};
  TunnelWatch* watch = nullptr;  // null once the tunnel has ended
};

namespace {

std::int64_t ns_of(TunnelWatch::Clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The tunnels whose client's connection has ended, over every thread.
class EndedClients {
 public:
  // Adds one; when that makes more than `most`, takes out the one whose
  // traffic is the oldest (perhaps the new one) and has it cut on its own
  // thread.
  void add(std::shared_ptr<EndedClient> tunnel, std::size_t most) {
    std::shared_ptr<EndedClient> oldest;
    {
      std::lock_guard lock(mutex_);
      tunnels_.push_back(std::move(tunnel));
      if (tunnels_.size() <= most) return;
      auto it = std::min_element(tunnels_.begin(), tunnels_.end(), [](const auto& a, const auto& b) {
        return a->last_traffic_ns.load(std::memory_order_relaxed) < b->last_traffic_ns.load(std::memory_order_relaxed);
      });
      oldest = std::move(*it);
      *it = std::move(tunnels_.back());
      tunnels_.pop_back();
    }
    const asio::any_io_executor executor = oldest->executor;
    asio::post(executor, [oldest = std::move(oldest)] {
      if (oldest->watch != nullptr) oldest->watch->cut(TunnelCut::EndedClients);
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
  while (!tunnels->watched.empty()) {
    timer.expires_after(look_period(tunnel_settings()->half_closed_idle));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const auto now = TunnelWatch::Clock::now();
    // A look never ends a tunnel there and then (a cut only closes its
    // sockets), so the list stays as it is while it is walked.
    for (TunnelWatch* w : tunnels->watched) w->look(now);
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

// Whether a connection in `state` has had its peer's end of stream, or has
// failed: every state but the ones before the peer's FIN.
bool peer_end_arrived(std::uint8_t state) noexcept {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_SYN_SENT:
    case TCP_SYN_RECV: return false;
    default: return true;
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
      limit_(settings.half_closed_idle),
      ended_most_(settings.ended_clients_most),
      executor_(std::move(executor)) {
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
    ended_clients().remove(ended_.get());
  }
}

void TunnelWatch::passed_end(bool client_to_target) {
  if (client_to_target) {
    up_passed_ = true;
    client_ended(Clock::now());
  } else {
    down_passed_ = true;
  }
}

void TunnelWatch::client_ended(Clock::time_point now) {
  if (ended_) return;
  ended_ = std::make_shared<EndedClient>();
  ended_->executor = executor_;
  ended_->watch = this;
  // Its end has just been seen: the newest traffic of all.
  ended_->last_traffic_ns.store(ns_of(now), std::memory_order_relaxed);
  ended_clients().add(ended_, ended_most_);
}

void TunnelWatch::cut(TunnelCut why) noexcept {
  if (cut_ != TunnelCut::None || why == TunnelCut::None) return;
  cut_ = why;
  reset_and_close(client_);
  target_.reset();
}

std::string TunnelWatch::cut_text() const { return tunnel_cut_reason(cut_, limit_, ended_most_); }

void TunnelWatch::look(Clock::time_point now) {
  if (cut_ != TunnelCut::None || !client_.is_open()) return;
  const int fd = client_.native_handle();
  tcp_info info{};
  socklen_t size = sizeof info;
  int arrived = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(fd, FIONREAD, &arrived) != 0) return;
  if (peer_end_arrived(info.tcpi_state)) {
    client_ended(now);
  } else if (arrived > 0 && !probing_) {
    // Bytes wait that the target has not taken: a client that vanished
    // without a word behind them becomes a failed connection.
    probe_when_silent(fd, limit_);
    probing_ = true;
  }
  const std::uint64_t toward_client = send_queue(&client_);
  const std::uint64_t toward_target = send_queue(target_.transport_socket());
  TunnelLook seen;
  seen.up_ended = up_passed_ && toward_target == 0;
  seen.down_ended = down_passed_ && toward_client == 0;
  seen.client_ended = ended_ != nullptr;
  seen.toward_client = toward_client > 0;
  seen.moved = up_ + down_;
  seen.toward_target = toward_target;
  const TunnelCut verdict = clock_.look(now, seen, limit_);
  if (ended_) ended_->last_traffic_ns.store(ns_of(clock_.last_traffic()), std::memory_order_relaxed);
  if (verdict != TunnelCut::None) cut(verdict);
}

}  // namespace pelko::relay
