#pragma once
// The protocol's timers for one peer: handshake retries with jitter and the
// point where they give up, renewal of keys that go unanswered, passive and
// persistent keepalives, and wiping keys nobody renewed. The engine reports
// what it sends and receives; the timers say what is due and when the next
// thing will be.

#include <cstdint>

#include "vpn/wg_session.hpp"

namespace pelko::vpn::wg {

inline constexpr Nanos kSecondNs = 1'000'000'000;
inline constexpr Nanos kRekeyAfterTime = 120 * kSecondNs;
inline constexpr Nanos kRejectAfterTime = 180 * kSecondNs;
inline constexpr Nanos kRekeyAttemptTime = 90 * kSecondNs;
inline constexpr Nanos kRekeyTimeout = 5 * kSecondNs;
inline constexpr Nanos kKeepaliveTimeout = 10 * kSecondNs;
// Keys are wiped when no new session was made for this long.
inline constexpr Nanos kZeroKeysAfter = 3 * kRejectAfterTime;
// Up to this much random delay is added to each handshake retry.
inline constexpr std::uint32_t kRetryJitterMs = 334;
// What next_due answers when nothing is scheduled.
inline constexpr Nanos kNothingDue = INT64_MAX;

// What the timers need to know of the rest of the engine at one moment.
struct TimerFacts {
  bool pending = false;        // our initiation waits for its answer
  bool usable = false;         // the current keys can send
  bool can_initiate = false;   // the keys allow a handshake at all
  Nanos oldest_keys = kNever;  // creation time of the oldest keys held
};

class Timers {
 public:
  explicit Timers(Nanos persistent_keepalive) : persistent_(persistent_keepalive) {}

  // What the engine did.
  void initiation_sent(Nanos t);
  void initiation_answered() {
    attempts_started_ = kNever;
    handshake_wanted_ = false;
  }
  void keys_derived(Nanos t) { session_derived_ = t; }
  void sent(Nanos t);                 // any transport or handshake message
  void data_sent(Nanos t);            // a packet (not a keepalive)
  void received() { data_unanswered_since_ = kNever; }
  void data_received(Nanos t);        // a packet (not a keepalive)
  void want_handshake() { handshake_wanted_ = true; }

  // Decisions at `t`.
  bool keys_too_old(Nanos t) const { return elapsed(t, session_derived_, kZeroKeysAfter); }
  bool retry_due(Nanos t, bool pending) const {
    return pending && t - last_initiation_sent_ >= kRekeyTimeout + retry_jitter_;
  }
  bool attempts_exhausted(Nanos t) const { return elapsed(t, attempts_started_, kRekeyAttemptTime); }
  // Data went out and nothing came back for a while: the session may be
  // dead, so a handshake is wanted.
  void check_unanswered(Nanos t);
  bool persistent_due(Nanos t) const {
    return persistent_ > 0 && (last_sent_ == kNever || t - last_sent_ >= persistent_);
  }
  // An initiation went out less than the rekey timeout ago.
  bool initiation_recent(Nanos t) const {
    return elapsed(t, last_initiation_sent_, 0) && t - last_initiation_sent_ < kRekeyTimeout;
  }
  bool may_initiate(Nanos t, bool pending) const { return handshake_wanted_ && !pending && !initiation_recent(t); }
  bool passive_keepalive_due(Nanos t) const { return elapsed(t, keepalive_due_since_, kKeepaliveTimeout); }

  // No more retries until something wants the tunnel again.
  void give_up();
  // Everything forgotten, as after the keys were wiped.
  void forget();

  // Time from `t` until update_timers has something to do: 0 when due now,
  // kNothingDue when nothing is scheduled.
  Nanos next_due(Nanos t, const TimerFacts& facts) const;

 private:
  Nanos persistent_ = 0;
  Nanos last_sent_ = kNever;
  Nanos session_derived_ = kNever;
  Nanos keepalive_due_since_ = kNever;    // data arrived and nothing was sent since
  Nanos data_unanswered_since_ = kNever;  // data sent and nothing arrived since
  Nanos last_initiation_sent_ = kNever;
  Nanos attempts_started_ = kNever;
  Nanos retry_jitter_ = 0;
  bool handshake_wanted_ = false;
};

}  // namespace pelko::vpn::wg
