// The tunnel relay: both directions at once inside the connection's task,
// half-closes passed on, every write counted into the live totals and the
// two byte counts into the domain's counters once at the end.
//
// Two relay paths:
// - both legs are plain TCP sockets: bytes move socket -> pipe -> socket with
//   splice(2), one pipe per direction, opened when that direction first has
//   data; readiness comes from the sockets' reactor waits;
// - otherwise (Shadowsocks legs): a user-space copy with one buffer per
//   direction, allocated once when that direction first has data.
// Neither path allocates per read.

#include "proxy_server/tunnel.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/splice.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const auto kTarget = log::target::proxy_server;
constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> g_splice_tunnels{0};
std::atomic<std::uint64_t> g_copy_tunnels{0};

// The bytes of one direction: written to its destination, mirrored into the
// live totals of the tracker the tunnel started with.
struct Flow {
  std::uint64_t bytes = 0;
  traffic::TrafficTracker* tracker = nullptr;
  bool client_to_target = false;

  void count(std::size_t n) noexcept {
    bytes += n;
    if (tracker == nullptr) return;
    if (client_to_target) {
      tracker->add_bytes_sent(n);
    } else {
      tracker->add_bytes_received(n);
    }
  }
};

Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  if (ec == asio::error::eof) return Error(ErrorKind::UnexpectedEof, "unexpected end of file");
  return Error::other(ec.message());
}

Error write_zero() { return Error(ErrorKind::WriteZero, "write zero byte into writer"); }

asio::awaitable<void> wait_for(tcp::socket& socket, tcp::socket::wait_type what) {
  auto [ec] = co_await socket.async_wait(what, kAwait);
  if (ec) throw io_error(ec);
}

// Half-close: ends the sending direction. A socket that is no longer
// connected counts as done.
void shutdown_send(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) throw io_error(ec);
}

asio::awaitable<void> write_counted(tcp::socket& dst, const std::uint8_t* data, std::size_t size, Flow& flow) {
  while (size > 0) {
    auto [ec, n] = co_await dst.async_write_some(asio::buffer(data, size), kAwait);
    if (ec) throw io_error(ec);
    if (n == 0) throw write_zero();
    flow.count(n);
    data += n;
    size -= n;
  }
}

// Socket to socket through a user-space buffer (when no pipe can be had).
asio::awaitable<void> copy_socket(tcp::socket& src, tcp::socket& dst, Flow& flow) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kCopyBuffer]);
  for (;;) {
    auto [ec, n] = co_await src.async_read_some(asio::buffer(buf.get(), kCopyBuffer), kAwait);
    if (ec == asio::error::eof) break;
    if (ec) throw io_error(ec);
    co_await write_counted(dst, buf.get(), n, flow);
  }
  shutdown_send(dst);
}

// One direction of the splice path. `prefix` holds bytes already read from
// the source that the destination must get first.
asio::awaitable<void> splice_direction(tcp::socket& src, tcp::socket& dst, std::vector<std::uint8_t> prefix,
                                       Flow& flow) {
  if (!prefix.empty()) {
    co_await write_counted(dst, prefix.data(), prefix.size(), flow);
    prefix = {};
  }
  using Status = platform::SpliceStep::Status;
  platform::SplicePipe pipe;
  bool spliced = false;
  for (;;) {
    if (pipe.pending() == 0) {
      if (!pipe.is_open()) {
        // An idle direction holds no pipe.
        co_await wait_for(src, tcp::socket::wait_read);
        if (pipe.open() != 0) {
          co_await copy_socket(src, dst, flow);
          co_return;
        }
      }
      auto step = pipe.fill_from(src.native_handle());
      switch (step.status) {
        case Status::Moved:
          spliced = true;
          break;
        case Status::End:
          shutdown_send(dst);
          co_return;
        case Status::WouldBlock:
          co_await wait_for(src, tcp::socket::wait_read);
          break;
        case Status::Failed:
          if (!spliced && (step.error == EINVAL || step.error == ENOSYS)) {
            // This kernel cannot splice these sockets.
            co_await copy_socket(src, dst, flow);
            co_return;
          }
          throw Error::os(step.error);
      }
      continue;
    }
    auto step = pipe.drain_to(dst.native_handle());
    switch (step.status) {
      case Status::Moved:
        flow.count(step.bytes);
        break;
      case Status::WouldBlock:
        co_await wait_for(dst, tcp::socket::wait_write);
        break;
      case Status::End:
      case Status::Failed:
        throw Error::os(step.error);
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
    if (ec) throw io_error(ec);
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

asio::awaitable<void> relay(upstream::PrefixedStream& client, upstream::UpstreamStream& target, Flow& up, Flow& down) {
  tcp::socket& client_socket = client.next_layer();
  tcp::socket* target_socket = target.plain_socket();
  bool splice = target_socket != nullptr;
  if (splice) {
    // splice(2) needs both sockets in non-blocking mode.
    boost::system::error_code ec;
    client_socket.native_non_blocking(true, ec);
    if (!ec) target_socket->native_non_blocking(true, ec);
    splice = !ec;
  }
  if (splice) {
    g_splice_tunnels.fetch_add(1, std::memory_order_relaxed);
    co_await (splice_direction(client_socket, *target_socket, client.release_prefix(), up) &&
              splice_direction(*target_socket, client_socket, target.release_prefix(), down));
  } else {
    g_copy_tunnels.fetch_add(1, std::memory_order_relaxed);
    co_await (copy_to_target(client, target, up) && copy_to_client(target, client_socket, down));
  }
}

}  // namespace

TunnelPathCounts tunnel_path_counts() noexcept {
  return {g_splice_tunnels.load(std::memory_order_relaxed), g_copy_tunnels.load(std::memory_order_relaxed)};
}

asio::awaitable<void> run_bidirectional_tunnel(upstream::PrefixedStream client, upstream::UpstreamStreamPtr target,
                                               std::string domain) {
  // Live totals go to the tracker installed when the tunnel starts.
  const std::shared_ptr<traffic::TrafficTracker> tracker = traffic::current_traffic_stats();
  Flow up{0, tracker.get(), true};     // client -> target: "sent"
  Flow down{0, tracker.get(), false};  // target -> client: "received"
  LOG_TRACE(kTarget, "Starting bidirectional tunnel");

  std::optional<Error> failure;
  if (!target) {
    failure = Error::other("no outbound stream");
  } else {
    try {
      co_await relay(client, *target, up, down);
    } catch (const Error& e) {
      failure = e;
    } catch (const boost::system::system_error& e) {
      failure = io_error(e.code());
    } catch (const std::exception& e) {
      failure = Error::other(e.what());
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

  if (target) target->close();
  boost::system::error_code ec;
  client.next_layer().close(ec);
}

}  // namespace pelko::proxy_server
