// The tunnel relay: both directions at once inside the connection's task,
// half-closes passed on, every write counted into the live totals and the
// two byte counts into the domain's counters once at the end.
//
// Two relay paths:
// - both legs are plain TCP sockets: each direction waits for its source to
//   become readable, borrows a large buffer from its thread's pool
//   (relay/relay_buffers.hpp), peeks at the source's bytes, writes them and
//   consumes from the source only what the destination took. The buffer goes
//   back when the source has nothing more, when the destination is full (the
//   unsent bytes stay in the source's kernel queue, which also holds the
//   sender back) and after a bounded burst, when the direction lets the
//   thread's other connections run. An idle or stalled tunnel holds no
//   buffer. On loopback and fast links large buffers beat splice(2) through
//   pipes, which copies anyway and moves at most a pipe's capacity per call;
// - otherwise (Shadowsocks legs): a user-space copy with one 64 KiB buffer
//   per direction, allocated once when that direction first has data. Each
//   of its reads and writes completes through the loop's queue, so it takes
//   turns with the thread's other connections by itself.
// Neither path allocates per read, nor reads a clock per write (a buffer
// given back to its pool notes the time: once per burst, not per write): the
// end of the tunnel is its thread's watch's to judge (relay/tunnel_watch.hpp).

#include "relay/tunnel.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/half_close.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/snapshot.hpp"
#include "common/sockets.hpp"
#include "relay/relay_buffers.hpp"
#include "relay/tunnel_watch.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::relay {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const auto kTarget = log::target::proxy_server;
constexpr std::size_t kCopyBuffer = 64 * 1024;
// Bytes one direction moves before it lets the other connections of its
// thread run: without a bound, one fast tunnel holds its thread for as long as
// its source has data. One full buffer per turn.
constexpr std::size_t kBurstBytes = kRelayBuffer;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Snapshot<TunnelSettings> g_settings([] { return TunnelSettings{half_closed_idle_setting(log::target::app)}; });

std::atomic<std::uint64_t> g_socket_tunnels{0};
std::atomic<std::uint64_t> g_stream_tunnels{0};

// The bytes of one direction: written to its destination, mirrored into the
// live totals of the tracker the tunnel started with. The tunnel's watch
// reads the count at its looks and hears of the direction's end.
struct Flow {
  std::uint64_t bytes = 0;
  traffic::TrafficTracker* tracker = nullptr;
  bool client_to_target = false;
  TunnelWatch* watch = nullptr;

  void count(std::size_t n) noexcept {
    bytes += n;
    if (tracker == nullptr) return;
    if (client_to_target) {
      tracker->add_bytes_sent(n);
    } else {
      tracker->add_bytes_received(n);
    }
  }
  void ended() { watch->passed_end(client_to_target); }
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
        flow.ended();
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
  flow.ended();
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
  flow.ended();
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

asio::awaitable<void> relay(upstream::PrefixedStream& client, upstream::UpstreamStream& target, Flow& up,
                            Flow& down) {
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
    co_await both_directions(relay_direction(client_socket, *target_socket, client.release_prefix(), up),
                             relay_direction(*target_socket, client_socket, target.release_prefix(), down));
  } else {
    g_stream_tunnels.fetch_add(1, std::memory_order_relaxed);
    co_await both_directions(copy_to_target(client, target, up), copy_to_client(target, client_socket, down));
  }
}

}  // namespace

std::shared_ptr<const TunnelSettings> tunnel_settings() { return g_settings.get(); }
void set_tunnel_settings_for_tests(TunnelSettings settings) { g_settings.set(std::move(settings)); }

TunnelPathCounts tunnel_path_counts() noexcept {
  return {g_socket_tunnels.load(std::memory_order_relaxed), g_stream_tunnels.load(std::memory_order_relaxed)};
}

asio::awaitable<void> run_bidirectional_tunnel(upstream::PrefixedStream client, upstream::UpstreamStreamPtr target,
                                               std::string domain) {
  // Live totals go to the tracker installed when the tunnel starts.
  const std::shared_ptr<traffic::TrafficTracker> tracker = traffic::current_traffic_stats();
  const std::shared_ptr<const TunnelSettings> settings = tunnel_settings();
  Flow up{0, tracker.get(), true};     // client -> target: "sent"
  Flow down{0, tracker.get(), false};  // target -> client: "received"
  LOG_TRACE(kTarget, "Starting bidirectional tunnel");

  std::optional<Error> failure;
  if (!target) {
    failure = Error::other("no outbound stream");
  } else {
    TunnelWatch watch(client.next_layer(), *target, up.bytes, down.bytes, *settings,
                      co_await asio::this_coro::executor);
    up.watch = down.watch = &watch;
    try {
      co_await relay(client, *target, up, down);
    } catch (const Error& e) {
      failure = e;
    } catch (const boost::system::system_error& e) {
      failure = error_from_code(e.code());
    } catch (const std::exception& e) {
      failure = Error::other(e.what());
    }
    if (watch.cut_reason() != TunnelCut::None) {
      failure = Error(ErrorKind::TimedOut, watch.cut_text());
      LOG_INFO(kTarget, "Tunnel to {} cut: {}", domain, failure->text());
    }
  }

  if (failure) {
    LOG_DEBUG(kTarget, "Tunnel ended with error: {}", failure->text());
  } else {
    LOG_TRACE(kTarget, "Tunneled {} bytes client->target, {} bytes target->client", up.bytes, down.bytes);
  }
  LOG_TRACE(kTarget, "Tunnel closed - sent: {} bytes, received: {} bytes", up.bytes, down.bytes);
  // The domain's counters go to whichever tracker is installed now.
  if (auto now = traffic::current_traffic_stats()) traffic::add_domain_bytes(*now, domain, up.bytes, down.bytes);

  if (failure) {
    // A failed or cut tunnel ends both connections with a reset: a plain
    // close would tell either side that the other ended its stream, and an
    // upload or a download cut short would look complete.
    reset_and_close(client.next_layer());
    if (target) target->reset();
  } else {
    if (target) target->close();
    boost::system::error_code ec;
    client.next_layer().close(ec);
  }
}

}  // namespace pelko::relay
