#include "common/half_close.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"

namespace pelko {

std::chrono::milliseconds half_closed_idle_setting(std::string_view log_target) {
  const std::string name(kHalfClosedIdleSetting);
  return text::millisecond_setting(name, std::getenv(name.c_str()), kHalfClosedIdleDefault, kHalfClosedIdleMost,
                                   log_target)
      .value;
}

std::chrono::milliseconds look_period(std::chrono::milliseconds limit) noexcept {
  return std::clamp(limit / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

std::string tunnel_cut_reason(TunnelCut cut, std::chrono::milliseconds limit, std::size_t most) {
  switch (cut) {
    case TunnelCut::None: break;
    case TunnelCut::HalfClosedIdle:
      return fmt::format("one direction ended and the other moved no byte for {} ms", limit.count());
    case TunnelCut::ClientGone:
      return fmt::format("the client's connection ended or failed behind bytes that the target did not take for {} ms",
                         limit.count());
    case TunnelCut::EndedClients:
      return fmt::format("more than {} tunnels whose client's connection has ended; this one's traffic was the oldest",
                         most);
  }
  return {};
}

TunnelCut TunnelEndClock::look(Clock::time_point now, const TunnelLook& seen,
                               std::chrono::milliseconds limit) noexcept {
  const bool bounded = seen.up_ended || seen.down_ended || seen.client_ended;
  // The bound starts at the first look that finds it: what came before is
  // the open tunnel's.
  const bool traffic = !looked_ || !bounded || !bounded_ || seen.toward_client || seen.moved != moved_ ||
                       seen.toward_target != toward_target_;
  looked_ = true;
  bounded_ = bounded;
  moved_ = seen.moved;
  toward_target_ = seen.toward_target;
  if (traffic) last_ = now;
  if (!bounded || now - last_ < limit) return TunnelCut::None;
  return seen.client_ended && !seen.up_ended ? TunnelCut::ClientGone : TunnelCut::HalfClosedIdle;
}

}  // namespace pelko
