#pragma once
// The byte relay of an established tunnel (CONNECT and SOCKS5 CONNECT).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/half_close.hpp"
#include "common/text.hpp"
#include "upstream/upstream.hpp"

namespace pelko::relay {

// Relays both ways until both sides have finished (half-closes passed on),
// counts every write into the live totals and the two byte counts into the
// domain's counters once at the end, and closes both streams. Logs its own
// outcome; never throws.
//
// The tunnel's end is bounded as common/half_close.hpp says, with the limit
// of tunnel_settings(): its thread looks at it every look_period(limit). A
// cut, and any failure, resets both connections; a cut is logged at info with
// its reason. Of the tunnels whose client's connection has ended with
// nothing waiting or moving toward it, at most half of TunnelSettings::slots
// are held at once, over the whole process: one more cuts the one of them
// that started last.
//
// Bytes still pending in `client`'s prefix (sent by the browser behind its
// request) go to the target first, and bytes pending in the target's prefix
// go to the client first; both are counted like any other write. When the
// target is a plain TCP socket each direction borrows a 1 MiB buffer from
// its thread's pool only while it moves bytes without waiting
// (relay/relay_buffers.hpp): bytes the destination has no room for stay in
// the source's kernel queue, so an idle or stalled tunnel holds no buffer,
// and after a bounded burst the direction yields to the thread's other
// connections. Otherwise the bytes go through one 64 KiB buffer per
// direction, allocated when that direction first has data.
boost::asio::awaitable<void> run_bidirectional_tunnel(upstream::PrefixedStream client,
                                                      upstream::UpstreamStreamPtr target, std::string domain);

// The connections a worker serves at once.
inline constexpr std::size_t kWorkerConnections = 512;

// The tunnels' settings: an immutable snapshot, read once per tunnel.
struct TunnelSettings {
  // How long a tunnel whose end is bounded may have no traffic, and where
  // that came from (for the cut lines).
  text::MillisecondSetting half_closed_idle{kHalfClosedIdleDefault};
  // The connections served at once: tunnels whose client's connection has
  // ended, with nothing moving toward it, hold at most half of them.
  std::size_t slots = kWorkerConnections;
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

}  // namespace pelko::relay
