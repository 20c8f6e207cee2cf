#include "common/half_close.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace pelko {

text::MillisecondSetting half_closed_idle_setting(std::string_view log_target) {
  const std::string name(kHalfClosedIdleSetting);
  return text::millisecond_setting(name, std::getenv(name.c_str()), kHalfClosedIdleDefault, kHalfClosedIdleMost,
                                   log_target);
}

std::chrono::milliseconds look_period(std::chrono::milliseconds limit) noexcept {
  return std::clamp(limit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

std::string tunnel_cut_reason(TunnelCut cut, const text::MillisecondSetting& limit, std::size_t slots) {
  const std::string source = text::limit_source(kHalfClosedIdleSetting, limit);
  switch (cut) {
    case TunnelCut::None: break;
    case TunnelCut::HalfClosedIdle:
      return fmt::format("one direction ended and the other moved no byte for {} ms {}", limit.value.count(), source);
    case TunnelCut::ClientGone:
      return fmt::format(
          "the client's connection ended or failed behind bytes that the target did not take for {} ms {}",
          limit.value.count(), source);
    case TunnelCut::EndedClients:
      return fmt::format(
          "more than {} tunnels whose client's connection has ended with nothing moving toward it (half of the {} "
          "connections served at once); this one came last",
          ended_clients_most(slots), slots);
  }
  return {};
}

TunnelCut TunnelEndClock::look(Clock::time_point now, const TunnelLook& seen,
                               std::chrono::milliseconds limit) noexcept {
  // A closed connection takes nothing more: what its queue shows is no
  // longer waiting for it.
  const bool waiting = seen.client != ClientEnd::Closed && seen.toward_client > 0;
  const bool down_ended = seen.down_passed && !waiting;
  const bool client_ended = seen.client != ClientEnd::Open;
  const bool bounded = seen.up_ended || down_ended || client_ended;
  const bool moved_down = !looked_ || seen.down != down_;
  // The bound starts at the first look that finds it: what came before is
  // the open tunnel's.
  const bool traffic = !looked_ || !bounded || !bounded_ || waiting || moved_down || seen.up != up_ ||
                       seen.toward_target != toward_target_;
  client_idle_ = client_ended && !waiting && !moved_down;
  looked_ = true;
  bounded_ = bounded;
  up_ = seen.up;
  down_ = seen.down;
  toward_target_ = seen.toward_target;
  if (traffic) last_ = now;
  if (!bounded || now - last_ < limit) return TunnelCut::None;
  return client_ended && !seen.up_ended ? TunnelCut::ClientGone : TunnelCut::HalfClosedIdle;
}

}  // namespace pelko
