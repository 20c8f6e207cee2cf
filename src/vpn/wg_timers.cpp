/*
 * Keeps per-peer timestamps that the engine updates as it sends and receives, and turns them into
 * decisions and one wait. Each timestamp holds kNever while unset, so elapsed and next_due skip
 * it. next_due takes the earliest deadline among key wiping, key rejection, handshake retries,
 * unanswered data, and persistent and passive keepalives. It returns the time left from `t`,
 * clamped at zero when a deadline has already passed.
 */
#include "vpn/wg_timers.hpp"

#include <algorithm>

#include "vpn/wg_crypto.hpp"

namespace pelko::vpn::wg {

void Timers::initiation_sent(Nanos t) {
  last_initiation_sent_ = t;
  // Only the first initiation of a run sets the start; an answer or give_up resets it, so
  // attempts_exhausted measures the whole run of retries.
  if (attempts_started_ == kNever) attempts_started_ = t;
  // A fresh jitter for each initiation, 0 to 333 ms in whole milliseconds, so the next retry waits
  // kRekeyTimeout plus this.
  retry_jitter_ = static_cast<Nanos>(crypto::random_u32() % kRetryJitterMs) * 1'000'000;
  handshake_wanted_ = false;
  sent(t);
}

void Timers::sent(Nanos t) {
  last_sent_ = t;
  keepalive_due_since_ = kNever;
}

void Timers::data_sent(Nanos t) {
  if (data_unanswered_since_ == kNever) data_unanswered_since_ = t;
}

void Timers::data_received(Nanos t) {
  if (keepalive_due_since_ == kNever) keepalive_due_since_ = t;
}

void Timers::check_unanswered(Nanos t) {
  if (elapsed(t, data_unanswered_since_, kKeepaliveTimeout + kRekeyTimeout)) {
    data_unanswered_since_ = kNever;
    handshake_wanted_ = true;
  }
}

void Timers::give_up() {
  attempts_started_ = kNever;
  handshake_wanted_ = false;
}

void Timers::forget() {
  give_up();
  session_derived_ = kNever;
  keepalive_due_since_ = kNever;
  data_unanswered_since_ = kNever;
}

Nanos Timers::next_due(Nanos t, const TimerFacts& facts) const {
  Nanos due = kNothingDue;
  auto at = [&](Nanos since, Nanos after) {
    if (since != kNever) due = std::min(due, since + after);
  };
  at(session_derived_, kZeroKeysAfter);
  at(facts.oldest_keys, kRejectAfterTime);
  if (facts.pending) at(last_initiation_sent_, kRekeyTimeout + retry_jitter_);
  at(data_unanswered_since_, kKeepaliveTimeout + kRekeyTimeout);
  // A persistent keepalive needs keys; without them it asks for a
  // handshake, unless one is wanted or under way already.
  if (persistent_ > 0 && (facts.usable || (!handshake_wanted_ && !facts.pending))) {
    // When no message was ever sent, a persistent keepalive is due at once, at `t` itself.
    due = std::min(due, last_sent_ == kNever ? t : last_sent_ + persistent_);
  }
  if (handshake_wanted_ && !facts.pending && facts.can_initiate) {
    due = std::min(due, last_initiation_sent_ == kNever ? t : last_initiation_sent_ + kRekeyTimeout);
  }
  if (facts.usable) at(keepalive_due_since_, kKeepaliveTimeout);
  if (due == kNothingDue) return kNothingDue;
  return std::max<Nanos>(due - t, 0);
}

}  // namespace pelko::vpn::wg
