#pragma once
// The byte relay of an established tunnel (CONNECT and SOCKS5 CONNECT).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "upstream/upstream.hpp"

namespace pelko::relay {

// Relays both ways until both sides have finished (half-closes passed on),
// counts every write into the live totals and the two byte counts into the
// domain's counters once at the end, and closes both streams. Logs its own
// outcome; never throws.
//
// Once one direction has ended, the other has the half-closed limit of
// tunnel_settings() (common/half_close.hpp) from then on to move a byte, and
// again after each byte it moves; when it moves none for that long, the
// tunnel ends as failed (the browser's connection with a reset). A tunnel with
// both directions open has no idle limit, unless its client's end of stream
// or failure waits in the kernel behind bytes the target does not take: such
// a tunnel is cut the same way once it has moved nothing for two to three
// limits.
//
// Bytes still pending in `client`'s prefix (sent by the browser behind its
// request) go to the target first, and bytes pending in the target's prefix
// go to the client first; both are counted like any other write. When the
// target is a plain TCP socket each direction borrows a 1 MiB buffer from
// its thread's pool only while it moves bytes without waiting: bytes the
// destination has no room for stay in the source's kernel queue, so an idle
// or stalled tunnel holds no buffer, and after a bounded burst the direction
// yields to the thread's other connections. Otherwise the bytes go through
// one 64 KiB buffer per direction, allocated when that direction first has
// data.
boost::asio::awaitable<void> run_bidirectional_tunnel(upstream::PrefixedStream client,
                                                      upstream::UpstreamStreamPtr target, std::string domain);

// The tunnels' settings: an immutable snapshot, read once per tunnel.
struct TunnelSettings {
  // How long the open direction of a half-closed tunnel may move no byte.
  std::chrono::milliseconds half_closed_idle{60000};
};
// The first value comes from the environment (PELKO_PROXY_HALF_CLOSED_IDLE_MS),
// read and warned about once: a worker takes it at its start.
std::shared_ptr<const TunnelSettings> tunnel_settings();
// Replaces the snapshot (tests scale the limit down); tunnels that already
// hold the old one keep it.
void set_tunnel_settings_for_tests(TunnelSettings settings);

// How many tunnels took each relay path since the process started.
struct TunnelPathCounts {
  std::uint64_t sockets = 0;  // both legs plain TCP sockets: pooled large buffers
  std::uint64_t streams = 0;  // a layered target stream (Shadowsocks): own buffers
};
TunnelPathCounts tunnel_path_counts() noexcept;

// The large relay buffers of the socket path, over all threads.
struct RelayBufferCounts {
  std::uint64_t lent = 0;       // held by a direction that is moving bytes
  std::uint64_t allocated = 0;  // lent plus kept free in the threads' pools
};
RelayBufferCounts relay_buffer_counts() noexcept;

// Frees the free buffers the threads keep that have lain unused for at least
// `idle`, from any thread; returns how many. A worker calls it from its heap
// trimmer, so that after a peak the threads' buffers go back too.
std::size_t release_idle_relay_buffers(std::chrono::nanoseconds idle) noexcept;

}  // namespace pelko::relay
