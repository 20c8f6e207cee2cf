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
//   pace (a paused download, a slow reader);
// - a tunnel with both directions open and its client's connection open has
//   no idle limit (a quiet WebSocket stays);
// - a cut is a failure on both sides: both connections are reset, so that
//   neither takes it for the other's end of stream.
//
// Relays look at their tunnels now and then (look_period) rather than per
// write: a busy tunnel costs nothing between looks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko {

inline constexpr std::string_view kHalfClosedIdleSetting = "PELKO_PROXY_HALF_CLOSED_IDLE_MS";
inline constexpr std::chrono::milliseconds kHalfClosedIdleDefault{60000};
// At most what the setting may give.
inline constexpr std::chrono::milliseconds kHalfClosedIdleMost{3600000};

// The limit from PELKO_PROXY_HALF_CLOSED_IDLE_MS (decimal milliseconds, 1 to
// 3600000): the default when it is unset or empty, and when it holds
// anything else, which one warning for `log_target` then names. A worker
// reads it once, at its start.
std::chrono::milliseconds half_closed_idle_setting(std::string_view log_target);

// How often a relay looks at its tunnels for a limit: a quarter of it, at
// least a millisecond and at most a second, so that a cut comes at most a
// quarter later than the limit.
std::chrono::milliseconds look_period(std::chrono::milliseconds limit) noexcept;

// Tunnels whose client's connection has ended may hold at most this many of
// `slots` connection slots (half of them): they never take capacity from
// live ones.
constexpr std::size_t ended_clients_most(std::size_t slots) noexcept { return slots / 2; }

// What a relay sees of one tunnel at a look.
struct TunnelLook {
  bool up_ended = false;       // client to target: end passed on, every byte taken
  bool down_ended = false;     // target to client: likewise
  bool client_ended = false;   // the client's end arrived (read or not), or its connection failed
  bool toward_client = false;  // bytes wait toward the client
  std::uint64_t moved = 0;          // bytes the relay has moved, both ways
  std::uint64_t toward_target = 0;  // bytes queued toward the target, not taken yet
};

// Why a tunnel was cut.
enum class TunnelCut {
  None,
  HalfClosedIdle,  // a direction ended, then nothing was traffic for the limit
  ClientGone,      // the client ended or failed behind bytes the target did not take
  EndedClients,    // one more tunnel whose client has ended than may be held
};

// The text a cut is logged with. `most` is the number of tunnels whose
// client has ended that may be held (for EndedClients).
std::string tunnel_cut_reason(TunnelCut cut, std::chrono::milliseconds limit, std::size_t most);

// The clock of one tunnel's end, fed one look at a time.
class TunnelEndClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one look and says whether the tunnel is to be cut now.
  TunnelCut look(Clock::time_point now, const TunnelLook& seen, std::chrono::milliseconds limit) noexcept;
  // The look that last found traffic (or an unbounded tunnel).
  Clock::time_point last_traffic() const noexcept { return last_; }

 private:
  bool looked_ = false;
  bool bounded_ = false;
  std::uint64_t moved_ = 0;
  std::uint64_t toward_target_ = 0;
  Clock::time_point last_{};
};

}  // namespace pelko
