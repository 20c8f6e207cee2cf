#pragma once
// The end of a tunnel, shared by the proxy worker's tunnel and the VPN
// worker's relay. A tunnel's end is bounded where a remote holds it, never
// where the browser does:
//
// - a direction has ended once its end of stream is passed on and its
//   receiver has taken every byte before it (nothing waits in the queue
//   toward it);
// - once one direction has ended, or the client's connection has ended or
//   failed (its end arrived, read or not), the tunnel ends when nothing has
//   been traffic for the limit (60 s unless PELKO_PROXY_HALF_CLOSED_IDLE_MS
//   says otherwise), as the kernel ends an orphaned FIN-WAIT-2 socket. Bytes
//   the relay moves and bytes the target takes are traffic; while bytes wait
//   toward the client, no bound runs, as they wait for the browser's own
//   pace (a paused download, a slow reader). A client's connection that the
//   kernel has closed (reset, timed out, or closed both ways) has nothing
//   waiting toward it, whatever its queue still shows: after a reset Linux
//   leaves the figure as it was;
// - a tunnel with both directions open and its client's connection open has
//   no idle limit (a quiet WebSocket stays);
// - a cut is a failure on both sides: both connections are reset, so that
//   neither takes it for the other's end of stream;
// - tunnels whose client's connection has ended and toward whose client
//   nothing waits or moves hold at most half of the connection slots: one
//   more cuts the one of them that started last, so that tunnels already
//   there are never displaced by ones that come after them. A tunnel with
//   bytes waiting or moving toward its client is live, whatever its
//   client's end.
//
// Relays look at their tunnels now and then (look_period) rather than per
// write: a busy tunnel costs nothing between looks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace pelko {

inline constexpr std::string_view kHalfClosedIdleSetting = "PELKO_PROXY_HALF_CLOSED_IDLE_MS";
inline constexpr std::chrono::milliseconds kHalfClosedIdleDefault{60000};
// At most what the setting may give.
inline constexpr std::chrono::milliseconds kHalfClosedIdleMost{3600000};

// The limit from PELKO_PROXY_HALF_CLOSED_IDLE_MS (decimal milliseconds, 1 to
// 3600000): the default when it is unset or empty, and when it holds
// anything else, which one warning for `log_target` then names. A worker
// reads it once, at its start. Where the value came from goes into the lines
// that log a cut.
text::MillisecondSetting half_closed_idle_setting(std::string_view log_target);

// How often a relay looks at its tunnels for a limit: a quarter of it, at
// least 10 ms and at most a second, so that a cut comes at most a quarter
// later than the limit (below 40 ms, at most 10 ms later). Each look costs
// a few system calls per tunnel.
std::chrono::milliseconds look_period(std::chrono::milliseconds limit) noexcept;

// How often a relay looks at most while some of its tunnels' clients have
// ended and those tunnels do not count (yet) among the ones with nothing
// moving toward their client: a tunnel abandoned in a flood is counted, and
// past the most cut, within a moment rather than a whole look period, while
// it holds a connection slot.
inline constexpr std::chrono::milliseconds kEndedClientLook{100};

// Tunnels whose client's connection has ended, with nothing waiting or
// moving toward the client, may hold at most this many of `slots`
// connection slots (half of them): they never take capacity from live ones.
constexpr std::size_t ended_clients_most(std::size_t slots) noexcept { return slots / 2; }

// The client's connection as its kernel shows it.
enum class ClientEnd {
  Open,    // no end from the client yet
  Ended,   // its end arrived (read or not); the connection stands
  Closed,  // closed: reset, timed out, or closed both ways
};

// What a relay sees of one tunnel at a look.
struct TunnelLook {
  bool up_ended = false;     // client to target: end passed on, every byte taken
  bool down_passed = false;  // target to client: end passed on
  ClientEnd client = ClientEnd::Open;
  std::uint64_t toward_client = 0;  // bytes queued toward the client (its kernel's figure and the relay's own)
  std::uint64_t toward_target = 0;  // bytes queued toward the target, not taken yet
  std::uint64_t up = 0;             // bytes the relay has moved, client to target
  std::uint64_t down = 0;           // and target to client
};

// Why a tunnel was cut.
enum class TunnelCut {
  None,
  HalfClosedIdle,  // a direction ended, then nothing was traffic for the limit
  ClientGone,      // the client ended or failed behind bytes the target did not take
  EndedClients,    // one more tunnel whose client has ended than may be held
};

// The text a cut is logged with: its reason and what sets its limit.
// `slots` is the number of connections served at once (for EndedClients).
std::string tunnel_cut_reason(TunnelCut cut, const text::MillisecondSetting& limit, std::size_t slots);

// The clock of one tunnel's end, fed one look at a time.
class TunnelEndClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one look and says whether the tunnel is to be cut now.
  TunnelCut look(Clock::time_point now, const TunnelLook& seen, std::chrono::milliseconds limit) noexcept;
  // The look that last found traffic (or an unbounded tunnel).
  Clock::time_point last_traffic() const noexcept { return last_; }
  // Whether, at the last look, the tunnel counted among those whose client
  // has ended: its client's end had arrived, nothing waited toward the
  // client and no byte had moved toward it since the look before. A first
  // look never counts: a client that ends its side behind a request gets a
  // look's time for the answer to begin.
  bool client_idle() const noexcept { return client_idle_; }

 private:
  bool looked_ = false;
  bool bounded_ = false;
  bool client_idle_ = false;
  std::uint64_t up_ = 0;
  std::uint64_t down_ = 0;
  std::uint64_t toward_target_ = 0;
  Clock::time_point last_{};
};

}  // namespace pelko
