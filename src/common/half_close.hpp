#pragma once
// The bound of a half-closed tunnel, shared by the proxy worker's tunnel and
// the VPN worker's relay. Once one direction of a tunnel has ended, the
// tunnel ends when the other direction has moved no byte for the limit (60 s
// unless PELKO_PROXY_HALF_CLOSED_IDLE_MS says otherwise), as the kernel ends
// an orphaned FIN-WAIT-2 socket: a target that acknowledged the browser's end
// and never ends its own, or a peer that vanished, cannot hold the tunnel's
// connection slot for ever. A tunnel with both directions open has no idle
// limit, and a half-closed one whose open direction keeps moving bytes is
// never cut.

#include <chrono>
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

// The clock of one half-closed tunnel: started when its first direction
// ends, told of every byte the other direction moves from then on. Before it
// starts it costs nothing: a tunnel with both directions open reads no
// clock.
class HalfClosedIdle {
 public:
  using Clock = std::chrono::steady_clock;

  void start(Clock::time_point now, std::chrono::milliseconds limit) noexcept {
    started_ = true;
    last_ = now;
    limit_ = limit;
  }
  bool started() const noexcept { return started_; }
  void moved(Clock::time_point now) noexcept { last_ = now; }
  // When the tunnel ends unless another byte moves first.
  Clock::time_point due() const noexcept { return last_ + limit_; }
  bool expired(Clock::time_point now) const noexcept { return now >= due(); }
  std::chrono::milliseconds limit() const noexcept { return limit_; }

 private:
  bool started_ = false;
  Clock::time_point last_{};
  std::chrono::milliseconds limit_{kHalfClosedIdleDefault};
};

}  // namespace pelko
