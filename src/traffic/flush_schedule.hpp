#pragma once
// When the flush task persists: every short period (5 s) while traffic is
// pending or within the activity window (30 s) of a persist that moved bytes,
// else every long period (30 s). Times are those of the scheduled ticks, so
// a persist that takes a while does not stretch the next period.
//
// Kept free of timers so the cadence can be checked on a simulated clock.

#include <chrono>

namespace pelko::traffic {

class FlushSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  FlushSchedule(Clock::time_point start, Clock::duration short_period, Clock::duration long_period,
                Clock::duration activity_window)
      : short_(short_period),
        long_(long_period),
        window_(activity_window),
        period_(short_period),
        next_(start),
        last_flush_(start),
        last_activity_(start) {}

  // When the timer fires next.
  Clock::time_point next() const noexcept { return next_; }
  Clock::duration period() const noexcept { return period_; }

  // The timer fired for the tick at next(); `now` is the clock at that
  // moment. Returns the tick's scheduled instant and plans the one after it:
  // the first timer skips missed ticks; a timer restarted after a period
  // change delivers missed ticks back to back.
  Clock::time_point begin_tick(Clock::time_point now) noexcept {
    Clock::time_point tick = next_;
    next_ = tick + period_;
    if (!catch_up_ && next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
    return tick;
  }

  // Chooses the period for this tick and tells whether to persist now.
  bool should_persist(Clock::time_point tick, bool pending, Clock::time_point now) noexcept {
    Clock::duration chosen = (pending || tick - last_activity_ < window_) ? short_ : long_;
    if (chosen != period_) {
      period_ = chosen;
      next_ = now;  // the restarted timer ticks at once
      catch_up_ = true;
    }
    return tick - last_flush_ >= period_;
  }

  // After a persist at `tick`: `done` false when it failed (tried again at
  // the next tick), `moved_bytes` when it wrote bytes.
  void finish(Clock::time_point tick, bool done, bool moved_bytes) noexcept {
    if (!done) return;
    last_flush_ = tick;
    if (moved_bytes) last_activity_ = tick;
  }

 private:
  Clock::duration short_;
  Clock::duration long_;
  Clock::duration window_;
  Clock::duration period_;
  Clock::time_point next_;
  Clock::time_point last_flush_;
  Clock::time_point last_activity_;
  bool catch_up_ = false;
};

}  // namespace pelko::traffic
