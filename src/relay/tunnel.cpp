// The tunnel relay: both directions at once inside the connection's task,
// half-closes passed on, every write counted into the live totals and the
// two byte counts into the domain's counters once at the end.
//
// Two relay paths:
// - both legs are plain TCP sockets: each direction waits for its source to
//   become readable, borrows a large buffer from its thread's pool, peeks at
//   the source's bytes, writes them and consumes from the source only what
//   the destination took. The buffer goes back when the source has nothing
//   more, when the destination is full (the unsent bytes stay in the
//   source's kernel queue, which also holds the sender back) and after a
//   bounded burst, when the direction lets the thread's other connections
//   run. An idle or stalled tunnel holds no buffer. On loopback and fast
//   links large buffers beat splice(2) through pipes, which copies anyway
//   and moves at most a pipe's capacity per call;
// - otherwise (Shadowsocks legs): a user-space copy with one 64 KiB buffer
//   per direction, allocated once when that direction first has data. Each
//   of its reads and writes completes through the loop's queue, so it takes
//   turns with the thread's other connections by itself.
// Neither path allocates per read.
//
// A half-closed tunnel is bounded (common/half_close.hpp): the direction that
// ends first goes on as a watch over the other, with one timer that wakes
// when the other would have been idle for the limit. The other direction
// notes the time of each write only once the watch has started, so a tunnel
// with both directions open reads no clock and arms no timer, and a busy
// half-closed one re-arms its timer at most once per limit. A tunnel whose
// target stops reading never becomes half-closed: its thread's periodic look
// (below) finds one whose client has gone behind the bytes held back.

#include "relay/tunnel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/half_close.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/snapshot.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::relay {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const auto kTarget = log::target::proxy_server;
constexpr std::size_t kCopyBuffer = 64 * 1024;
// The socket path's buffer: measured on loopback, 1 MiB moves about a third
// more per second than 256 KiB and a fifth more than 512 KiB.
constexpr std::size_t kRelayBuffer = 1 << 20;
// Bytes one direction moves before it lets the other connections of its
// thread run: without a bound, one fast tunnel holds its thread for as long as
// its source has data. One full buffer per turn.
constexpr std::size_t kBurstBytes = kRelayBuffer;
// Each thread keeps one free relay buffer for its next busy direction, so an
// idle worker holds at most one per runtime thread, and only until the buffer
// has lain unused for the idle time release_idle_relay_buffers is given.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Snapshot<TunnelSettings> g_settings([] { return TunnelSettings{half_closed_idle_setting(log::target::app)}; });

std::atomic<std::uint64_t> g_socket_tunnels{0};
std::atomic<std::uint64_t> g_stream_tunnels{0};
std::atomic<std::uint64_t> g_buffers_lent{0};
std::atomic<std::uint64_t> g_buffers_allocated{0};

std::uint8_t* allocate_relay_buffer() {
  // Left uninitialised: only the pages a read touches become resident.
  auto* buffer = new std::uint8_t[kRelayBuffer];
  g_buffers_allocated.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void free_relay_buffer(std::uint8_t* buffer) noexcept {
  if (buffer == nullptr) return;
  delete[] buffer;
  g_buffers_allocated.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The free buffer one thread keeps. Its thread takes and returns it with an
// atomic exchange, and so does a release from any other thread: whoever takes
// it owns it, so a buffer is never freed while a direction uses it.
struct PoolSlot {
  std::atomic<std::uint8_t*> buffer{nullptr};
  std::atomic<std::int64_t> returned_ns{0};
};

// Every live thread's slot, for release_idle_relay_buffers.
std::mutex g_slots_mutex;
std::vector<PoolSlot*> g_slots;

// Set once the thread's pool is gone (thread exit): a buffer given back
// afterwards is freed at once.
thread_local bool t_pool_gone = false;

struct BufferPool {
  PoolSlot slot;
  BufferPool() {
    std::lock_guard lock(g_slots_mutex);
    g_slots.push_back(&slot);
  }
  ~BufferPool() {
    t_pool_gone = true;
    {
      std::lock_guard lock(g_slots_mutex);
      std::erase(g_slots, &slot);
    }
    free_relay_buffer(slot.buffer.exchange(nullptr));
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
};
thread_local BufferPool t_pool;

// A buffer borrowed for one burst of one direction; given back to the pool
// of the thread that ends the lease.
class BufferLease {
 public:
  BufferLease() {
    if (!t_pool_gone) buffer_ = t_pool.slot.buffer.exchange(nullptr, std::memory_order_acquire);
    if (buffer_ == nullptr) buffer_ = allocate_relay_buffer();
    g_buffers_lent.fetch_add(1, std::memory_order_relaxed);
  }
  ~BufferLease() {
    g_buffers_lent.fetch_sub(1, std::memory_order_relaxed);
    if (!t_pool_gone) {
      t_pool.slot.returned_ns.store(steady_now_ns(), std::memory_order_relaxed);
      std::uint8_t* empty = nullptr;
      if (t_pool.slot.buffer.compare_exchange_strong(empty, buffer_, std::memory_order_release)) return;
    }
    free_relay_buffer(buffer_);
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  std::uint8_t* data() const noexcept { return buffer_; }

 private:
  std::uint8_t* buffer_ = nullptr;
};

// The bytes of one direction: written to its destination, mirrored into the
// live totals of the tracker the tunnel started with, and noted by the
// tunnel's half-closed clock once the other direction has ended.
struct Flow {
  std::uint64_t bytes = 0;
  traffic::TrafficTracker* tracker = nullptr;
  bool client_to_target = false;
  HalfClosedIdle* idle = nullptr;

  void count(std::size_t n) noexcept {
    bytes += n;
    if (idle->started()) idle->moved(HalfClosedIdle::Clock::now());
    if (tracker == nullptr) return;
    if (client_to_target) {
      tracker->add_bytes_sent(n);
    } else {
      tracker->add_bytes_received(n);
    }
  }
};

Error write_zero() { return Error(ErrorKind::WriteZero, "write zero byte into writer"); }

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<void> wait_for(tcp::socket& socket, tcp::socket::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, kAwait);
  if (ec) throw error_from_code(ec);
}

// Half-close: ends the sending direction. A socket that is no longer
// connected counts as done.
void shutdown_send(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) throw error_from_code(ec);
}

asio::awaitable<void> write_counted(tcp::socket& dst, const std::uint8_t* data, std::size_t size, Flow& flow) {
  while (size > 0) {
    auto [ec, n] = co_await dst.async_write_some(asio::buffer(data, size), kAwait);
    if (ec) throw error_from_code(ec);
    if (n == 0) throw write_zero();
    flow.count(n);
    data += n;
    size -= n;
  }
}

// How one burst of a direction on the socket path ended.
enum class Burst {
  SourceDrained,    // the source has nothing more for now
  DestinationFull,  // unsent bytes wait in the source's receive queue
  BudgetSpent,      // moved kBurstBytes; other connections of the thread go next
  SourceEnded,      // end of stream from the source
};

// Moves bytes from `src` to `dst` until one of the Burst outcomes. Bytes are
// peeked into a borrowed buffer and only the ones the destination took are
// then consumed from the source (MSG_TRUNC discards them without a second
// copy), so the buffer goes back to the pool on every outcome and a
// destination that stops reading leaves the bytes in the kernel, where they
// also hold back the sender.
Burst relay_burst(tcp::socket& src, tcp::socket& dst, Flow& flow) {
  BufferLease buffer;
  const int from = src.native_handle();
  std::size_t moved = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = src.receive(asio::buffer(buffer.data(), kRelayBuffer), tcp::socket::message_peek, ec);
    if (would_block(ec)) return Burst::SourceDrained;
    if (ec == asio::error::eof) return Burst::SourceEnded;
    if (ec) throw error_from_code(ec);
    std::size_t w = dst.write_some(asio::buffer(buffer.data(), n), ec);
    if (would_block(ec)) return Burst::DestinationFull;
    if (ec) throw error_from_code(ec);
    if (w == 0) throw write_zero();
    flow.count(w);
    ssize_t dropped = ::recv(from, nullptr, w, MSG_TRUNC | MSG_DONTWAIT);
    if (dropped < 0 || static_cast<std::size_t>(dropped) != w) {
      throw Error::other("relay: the source's queue lost bytes it had shown");
    }
    moved += w;
    if (w < n) return Burst::DestinationFull;
    if (moved >= kBurstBytes) return Burst::BudgetSpent;
  }
}

// Whether a read on `src` would not block now: bytes or the end of stream
// wait there. One cheap peek saves a round through the event loop when the
// first bytes arrived while the tunnel was being set up. A pending failure
// (a reset) is handed over by the peek and not reported by the socket again,
// so it is thrown here: afterwards reads would show a clean end.
bool has_bytes_or_end(tcp::socket& src) {
  std::uint8_t byte;
  const ssize_t n = ::recv(src.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  throw Error::os(errno);
}

// One direction between two plain sockets in non-blocking mode. `prefix`
// holds bytes already read from the source that the destination must get
// first.
asio::awaitable<void> relay_direction(tcp::socket& src, tcp::socket& dst, std::vector<std::uint8_t> prefix,
                                      Flow& flow) {
  if (!prefix.empty()) {
    co_await write_counted(dst, prefix.data(), prefix.size(), flow);
    prefix = {};
  }
  bool readable = has_bytes_or_end(src);
  for (;;) {
    // An idle or stalled direction holds no buffer. Readiness is only
    // reported again for data that arrives after a read found nothing, so
    // the source is waited for only then.
    if (!readable) co_await wait_for(src, tcp::socket::wait_read);
    switch (relay_burst(src, dst, flow)) {
      case Burst::SourceDrained:
        readable = false;
        break;
      case Burst::DestinationFull:
        co_await wait_for(dst, tcp::socket::wait_write);
        readable = true;
        break;
      case Burst::BudgetSpent:
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        readable = true;
        break;
      case Burst::SourceEnded:
        shutdown_send(dst);
        co_return;
    }
  }
}

// Client to target on the copy path: the client's pending prefix first.
asio::awaitable<void> copy_to_target(upstream::PrefixedStream& client, upstream::UpstreamStream& target, Flow& flow) {
  if (client.prefix_remaining() == 0) co_await wait_for(client.next_layer(), tcp::socket::wait_read);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kCopyBuffer]);
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.get(), kCopyBuffer), kAwait);
    if (ec == asio::error::eof) break;
    if (ec) throw error_from_code(ec);
    for (std::size_t off = 0; off < n;) {
      std::size_t w = co_await target.write_some(asio::buffer(buf.get() + off, n - off));
      if (w == 0) throw write_zero();
      flow.count(w);
      off += w;
    }
  }
  co_await target.flush();
  co_await target.shutdown_send();
}

// Target to client on the copy path (the stream hands out its own prefix).
asio::awaitable<void> copy_to_client(upstream::UpstreamStream& target, tcp::socket& client, Flow& flow) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kCopyBuffer]);
  for (;;) {
    std::size_t n = co_await target.read_some(asio::buffer(buf.get(), kCopyBuffer));
    if (n == 0) break;
    co_await write_counted(client, buf.get(), n, flow);
  }
  shutdown_send(client);
}

// The half-close state of one tunnel, shared by its two directions (on the
// tunnel's thread).
struct HalfClose {
  HalfClosedIdle idle;
  std::chrono::milliseconds limit{kHalfClosedIdleDefault};
  int open = 2;                          // directions that have not ended
  asio::steady_timer* watch = nullptr;  // the watch's timer while it waits
};

Error idle_limit_reached(std::chrono::milliseconds limit) {
  return Error(ErrorKind::TimedOut,
               fmt::format("one direction ended and the other moved no byte for {} ms", limit.count()));
}

// The first direction to end watches the other: done when that one ends too,
// a failure when it moves no byte for the limit (from the half-close, then
// from its last byte). The timer is re-armed only when it wakes before the
// other direction's idle time is up.
asio::awaitable<void> watch_open_direction(HalfClose* half) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  half->idle.start(HalfClosedIdle::Clock::now(), half->limit);
  half->watch = &timer;
  struct Unwatch {
    HalfClose* half;
    ~Unwatch() { half->watch = nullptr; }
  } unwatch{half};
  for (;;) {
    timer.expires_at(half->idle.due());
    auto [ec] = co_await timer.async_wait(kAwait);
    if (half->open == 0) co_return;
    // Cancelled with the tunnel: the other direction's failure is the one
    // that counts.
    if (ec) throw error_from_code(ec);
    if (half->idle.expired(HalfClosedIdle::Clock::now())) throw idle_limit_reached(half->limit);
  }
}

// --- Clients gone behind bytes the target does not take ----------------------
//
// A direction whose destination takes no bytes leaves what follows them in
// its source's kernel queue: the client's end of stream, or the failure of a
// client that vanished, stays unseen for as long as the target does not read,
// and the tunnel never becomes half-closed. Each event-loop thread looks at
// its tunnels once per half-closed limit, with one timer while it has any. A
// tunnel with both directions open that moves no byte while its client
// connection, as the kernel shows it, has ended behind bytes not taken, or
// failed, is cut like an idle half-closed one. A client that still has
// bytes waiting at such a look gets keep-alive probes, so that one that
// vanished without a word (its unsent bytes waited for the window until its
// system gave up) becomes a failed connection instead of a silent one. A
// tunnel that moves bytes costs nothing here but the look.

struct ClientWatch {
  tcp::socket* client = nullptr;
  upstream::UpstreamStream* target = nullptr;
  const HalfClose* half = nullptr;
  const Flow* up = nullptr;
  const Flow* down = nullptr;
  std::uint64_t seen = ~std::uint64_t{0};  // bytes moved at the previous look
  bool probing = false;                    // keep-alive probes turned on
  bool gone = false;                       // the previous look found the client gone
  bool cut = false;
};

// The tunnels of one event-loop thread.
struct ThreadTunnels {
  std::vector<ClientWatch*> watched;
  bool looking = false;  // its timer runs
};
thread_local ThreadTunnels t_tunnels;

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

// Whether the client's connection, as the kernel shows it, has ended behind
// bytes the relay has not taken, or has failed. A client whose bytes wait
// gets keep-alive probes from then on.
bool client_gone(ClientWatch& w, std::chrono::milliseconds limit) {
  const int fd = w.client->native_handle();
  tcp_info info{};
  socklen_t size = sizeof info;
  int queued = 0;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || ::ioctl(fd, FIONREAD, &queued) != 0) {
    return false;
  }
  if (info.tcpi_state == TCP_ESTABLISHED) {
    if (queued > 0 && !w.probing) {
      probe_when_silent(fd, limit);
      w.probing = true;
    }
    return false;
  }
  // An end of stream with nothing before it is the relay's to read.
  return info.tcpi_state != TCP_CLOSE_WAIT || queued > 0;
}

// Cuts a tunnel that moved no byte between three looks in a row and whose
// client was gone at the last two: an end that merely arrived with its last
// bytes a moment before a look is the relay's to pass on.
void look_at(ClientWatch& w, std::chrono::milliseconds limit) {
  // A half-closed tunnel has its own bound.
  if (w.cut || w.half->open < 2) return;
  const std::uint64_t moved = w.up->bytes + w.down->bytes;
  if (moved != w.seen) {
    w.seen = moved;
    w.gone = false;
    return;
  }
  const bool was_gone = w.gone;
  w.gone = client_gone(w, limit);
  if (!w.gone || !was_gone) return;
  w.cut = true;
  boost::system::error_code ignored;
  w.client->cancel(ignored);
  w.target->close();
}

asio::awaitable<void> look_at_tunnels(ThreadTunnels* tunnels) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!tunnels->watched.empty()) {
    const std::chrono::milliseconds limit = tunnel_settings()->half_closed_idle;
    timer.expires_after(limit);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) break;
    for (ClientWatch* w : tunnels->watched) look_at(*w, limit);
  }
  tunnels->looking = false;
}

// A tunnel's place among its thread's tunnels, for as long as it relays.
class Watched {
 public:
  Watched(ClientWatch& watch, const asio::any_io_executor& ex) : watch_(watch) {
    t_tunnels.watched.push_back(&watch_);
    if (!t_tunnels.looking) {
      t_tunnels.looking = true;
      asio::co_spawn(ex, look_at_tunnels(&t_tunnels), asio::detached);
    }
  }
  ~Watched() { std::erase(t_tunnels.watched, &watch_); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  ClientWatch& watch_;
};

Error client_gone_behind_bytes(std::chrono::milliseconds limit) {
  return Error(ErrorKind::TimedOut,
               fmt::format("the client's connection ended or failed behind bytes that the target did not take for "
                           "{} ms",
                           limit.count()));
}

// One direction, then, when it ends first, the watch over the other; the
// second to end stops the watch.
asio::awaitable<void> direction_then_watch(asio::awaitable<void> direction, HalfClose* half) {
  co_await std::move(direction);
  if (--half->open == 0) {
    if (half->watch != nullptr) half->watch->cancel();
    co_return;
  }
  co_await watch_open_direction(half);
}

// Runs both directions until both are done. The first failure cancels the
// other direction and is the one thrown: the other's failure is usually only
// its cancellation, or the same broken connection seen from the other side.
asio::awaitable<void> both_directions(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, first_failure, second_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(first), asio::deferred),
                                                       asio::co_spawn(ex, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  std::exception_ptr failure = order[0] == 0 ? first_failure : second_failure;
  if (!failure) failure = first_failure ? first_failure : second_failure;
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> relay(upstream::PrefixedStream& client, upstream::UpstreamStream& target, Flow& up, Flow& down,
                            HalfClose& half) {
  tcp::socket& client_socket = client.next_layer();
  tcp::socket* target_socket = target.plain_socket();
  bool sockets = target_socket != nullptr;
  if (sockets) {
    // Reads and writes that would block report it instead of waiting.
    boost::system::error_code ec;
    client_socket.non_blocking(true, ec);
    if (!ec) target_socket->non_blocking(true, ec);
    sockets = !ec;
  }
  if (sockets) {
    g_socket_tunnels.fetch_add(1, std::memory_order_relaxed);
    co_await both_directions(
        direction_then_watch(relay_direction(client_socket, *target_socket, client.release_prefix(), up), &half),
        direction_then_watch(relay_direction(*target_socket, client_socket, target.release_prefix(), down), &half));
  } else {
    g_stream_tunnels.fetch_add(1, std::memory_order_relaxed);
    co_await both_directions(direction_then_watch(copy_to_target(client, target, up), &half),
                             direction_then_watch(copy_to_client(target, client_socket, down), &half));
  }
}

}  // namespace

std::shared_ptr<const TunnelSettings> tunnel_settings() { return g_settings.get(); }
void set_tunnel_settings_for_tests(TunnelSettings settings) { g_settings.set(std::move(settings)); }

TunnelPathCounts tunnel_path_counts() noexcept {
  return {g_socket_tunnels.load(std::memory_order_relaxed), g_stream_tunnels.load(std::memory_order_relaxed)};
}

RelayBufferCounts relay_buffer_counts() noexcept {
  return {g_buffers_lent.load(std::memory_order_relaxed), g_buffers_allocated.load(std::memory_order_relaxed)};
}

std::size_t release_idle_relay_buffers(std::chrono::nanoseconds idle) noexcept {
  const std::int64_t newest = steady_now_ns() - idle.count();
  std::size_t released = 0;
  std::lock_guard lock(g_slots_mutex);
  for (PoolSlot* slot : g_slots) {
    if (slot->buffer.load(std::memory_order_relaxed) == nullptr) continue;
    if (slot->returned_ns.load(std::memory_order_relaxed) > newest) continue;
    // Its thread may have taken it, or put back a fresh one, since the
    // checks: the exchange decides, and at worst a buffer just returned goes.
    if (std::uint8_t* buffer = slot->buffer.exchange(nullptr, std::memory_order_acquire)) {
      free_relay_buffer(buffer);
      ++released;
    }
  }
  return released;
}

asio::awaitable<void> run_bidirectional_tunnel(upstream::PrefixedStream client, upstream::UpstreamStreamPtr target,
                                               std::string domain) {
  // Live totals go to the tracker installed when the tunnel starts.
  const std::shared_ptr<traffic::TrafficTracker> tracker = traffic::current_traffic_stats();
  HalfClose half;
  half.limit = tunnel_settings()->half_closed_idle;
  Flow up{0, tracker.get(), true, &half.idle};     // client -> target: "sent"
  Flow down{0, tracker.get(), false, &half.idle};  // target -> client: "received"
  LOG_TRACE(kTarget, "Starting bidirectional tunnel");

  std::optional<Error> failure;
  ClientWatch watch{&client.next_layer(), target.get(), &half, &up, &down};
  if (!target) {
    failure = Error::other("no outbound stream");
  } else {
    try {
      Watched watched(watch, co_await asio::this_coro::executor);
      co_await relay(client, *target, up, down, half);
    } catch (const Error& e) {
      failure = e;
    } catch (const boost::system::system_error& e) {
      failure = error_from_code(e.code());
    } catch (const std::exception& e) {
      failure = Error::other(e.what());
    }
    if (watch.cut) failure = client_gone_behind_bytes(half.limit);
  }

  if (failure) {
    LOG_DEBUG(kTarget, "Tunnel ended with error: {}", failure->text());
  } else {
    LOG_TRACE(kTarget, "Tunneled {} bytes client->target, {} bytes target->client", up.bytes, down.bytes);
  }
  LOG_TRACE(kTarget, "Tunnel closed - sent: {} bytes, received: {} bytes", up.bytes, down.bytes);
  // The domain's counters go to whichever tracker is installed now.
  if (auto now = traffic::current_traffic_stats()) traffic::add_domain_bytes(*now, domain, up.bytes, down.bytes);

  if (target) target->close();
  boost::system::error_code ec;
  // A failed tunnel (a half-closed one that went idle too) ends the
  // browser's connection with a reset, as the failure reached us: a plain
  // close would tell the browser that the target ended its stream, and a
  // download cut short would look complete.
  if (failure) client.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
  client.next_layer().close(ec);
}

}  // namespace pelko::relay
