#include "vpn/wg_engine.hpp"

#include "vpn/wg_cookie.hpp"
#include "vpn/wg_handshake.hpp"
#include "vpn/wg_session.hpp"
#include "vpn/wg_timers.hpp"

namespace pelko::vpn {

using namespace wg;

static_assert(WgEngine::kInitiationSize == wg::kInitiationSize && WgEngine::kResponseSize == wg::kResponseSize &&
              WgEngine::kCookieReplySize == wg::kCookieReplySize);
static_assert(WgEngine::kStagedLimit == StagedPackets::kLimit);
static_assert(WgEngine::encapsulated_size(1420) == transport_size(1420));

std::string_view wg_error_name(WgError error) noexcept {
  switch (error) {
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::WrongPacketType: return "WrongPacketType";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::WrongKey: return "WrongKey";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::InvalidTimestamp: return "InvalidTai64nTimestamp";
    case WgError::HandshakeFlood: return "HandshakeFlood";
    case WgError::RateLimited: return "RateLimited";
    case WgError::DuplicateCounter: return "DuplicateCounter";
    case WgError::ConnectionExpired: return "ConnectionExpired";
    case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
  }
  return "Unknown";
}

WgMessage WgEngine::message_type(std::span<const std::uint8_t> datagram) noexcept {
  if (datagram.size() < 4) return WgMessage::Unknown;
  // The type is a little-endian 32-bit word: the three reserved bytes are zero.
  switch (load_u32(datagram.data())) {
    case kInitiation: return WgMessage::Initiation;
    case kResponse: return WgMessage::Response;
    case kCookieReply: return WgMessage::CookieReply;
    case kData: return WgMessage::Data;
    default: return WgMessage::Unknown;
  }
}

namespace {

WgResult done() { return {}; }
WgResult error(WgError e) { return {WgOutcome::Error, e, {}}; }
WgResult network(std::span<std::uint8_t> out, std::size_t n) {
  return {WgOutcome::WriteToNetwork, WgError::InvalidPacket, out.first(n)};
}

// The engine's two clocks: monotonic for every timer, wall time for the
// handshake timestamps.
struct Clocks {
  std::function<std::chrono::nanoseconds()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;

  explicit Clocks(WgEngineOptions& options)
      : monotonic(options.clock ? std::move(options.clock)
                                : [] {
                                    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch());
                                  }),
        wall(options.wall_clock ? std::move(options.wall_clock) : [] { return std::chrono::system_clock::now(); }) {}

  Nanos now() const { return monotonic().count(); }
};

// The handshake messages: the Noise state, the macs and cookie of what we
// send, and the guard over what we receive.
struct HandshakeSide {
  Handshake handshake;
  CookieJar jar;
  CookieGuard guard;
  std::uint64_t completed = 0;

  HandshakeSide(const WgPeerKeys& keys, std::uint32_t load_threshold)
      : handshake(keys), jar(handshake.peer_public()), guard(handshake.own_public(), load_threshold) {}

  // Under load a handshake message may get a cookie reply or nothing instead
  // of an answer. Returns the result when the message must not be processed.
  std::optional<WgResult> admit(std::span<const std::uint8_t> msg, const WgSource& source,
                                std::span<std::uint8_t> out, Nanos t) {
    switch (guard.admit(msg, source, t, out)) {
      case CookieGuard::Verdict::Accept: return std::nullopt;
      case CookieGuard::Verdict::Reply: return network(out, kCookieReplySize);
      case CookieGuard::Verdict::RateLimited: return error(WgError::RateLimited);
      case CookieGuard::Verdict::Failed: break;
    }
    return error(WgError::InvalidAeadTag);
  }
};

// The transport sessions and the packets that wait for one.
struct TransportSide {
  Sessions sessions;
  StagedPackets staged;

  bool usable(Nanos t) const { return sessions.usable(t, kRejectAfterTime); }

  // A transport message opened: the keys it came under, or why not.
  struct Opened {
    Keypair* keys = nullptr;
    WgError refused = WgError::InvalidPacket;
  };

  // Opens a transport message into `out`. Its counter is taken, and keys the
  // peer used for the first time become the ones in use.
  Opened open(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Nanos t) {
    Keypair* kp = sessions.find(load_u32(msg.data() + 4));
    if (!kp) return {nullptr, WgError::WrongIndex};
    if (t - kp->created >= kRejectAfterTime) return {nullptr, WgError::ConnectionExpired};
    const std::uint64_t counter = load_u64(msg.data() + 8);
    if (!kp->replay.fresh(counter)) return {nullptr, WgError::DuplicateCounter};
    const std::size_t plain_size = msg.size() - kTransportOverhead;
    if (out.size() < plain_size) return {nullptr, WgError::DestinationBufferTooSmall};
    std::uint8_t none[1];
    if (!kp->receive.open(counter, {}, msg.subspan(kTransportHeader), plain_size ? out.data() : none)) {
      return {nullptr, WgError::InvalidAeadTag};
    }
    if (!kp->replay.accept(counter)) return {nullptr, WgError::DuplicateCounter};
    sessions.confirm(*kp);
    return {kp};
  }
};

// The IP packet inside an opened transport message of `plain_size` bytes.
WgResult tunnel_packet(std::span<std::uint8_t> out, std::size_t plain_size) {
  const std::uint8_t version = out[0] >> 4;
  if (version == 4 && plain_size >= 20) {
    const std::size_t total = (std::size_t{out[2]} << 8) | out[3];
    if (total >= 20 && total <= plain_size) return {WgOutcome::WriteToTunnelV4, WgError::InvalidPacket, out.first(total)};
  } else if (version == 6 && plain_size >= 40) {
    const std::size_t total = 40 + ((std::size_t{out[4]} << 8) | out[5]);
    if (total <= plain_size) return {WgOutcome::WriteToTunnelV6, WgError::InvalidPacket, out.first(total)};
  }
  return error(WgError::InvalidPacket);
}

}  // namespace

// The engine's parts, and what needs more than one of them: every step that
// sends or receives also moves the timers.
struct WgEngine::State {
  Clocks clocks;
  HandshakeSide hs;
  TransportSide transport;
  Timers timers;

  State(const WgPeerKeys& keys, WgEngineOptions& options)
      : clocks(options),
        hs(keys, options.handshakes_per_second_before_load),
        timers(keys.persistent_keepalive ? Nanos{*keys.persistent_keepalive} * kSecondNs : 0) {}

  Nanos now() const { return clocks.now(); }
  bool usable(Nanos t) const { return transport.usable(t); }

  std::uint32_t new_index() const;
  void wipe();
  WgResult initiate(Nanos t, std::span<std::uint8_t> out);
  WgResult seal(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, Nanos t);
  WgResult consume_initiation(std::span<const std::uint8_t> msg, const WgSource& source, std::span<std::uint8_t> out,
                              Nanos t);
  WgResult consume_response(std::span<const std::uint8_t> msg, const WgSource& source, std::span<std::uint8_t> out,
                            Nanos t);
  WgResult consume_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Nanos t);
  WgResult update_timers(std::span<std::uint8_t> out, Nanos t);
};

// A local index that names neither a session nor the pending handshake.
std::uint32_t WgEngine::State::new_index() const {
  for (;;) {
    const std::uint32_t i = crypto::random_u32();
    if (!transport.sessions.index_in_use(i) && !(hs.handshake.pending() && hs.handshake.pending_index() == i)) {
      return i;
    }
  }
}

// Everything of the old sessions goes, packets waiting for a new one too.
void WgEngine::State::wipe() {
  transport.sessions.clear();
  hs.handshake.clear_pending();
  transport.staged.clear();
  timers.forget();
}

WgResult WgEngine::State::initiate(Nanos t, std::span<std::uint8_t> out) {
  if (out.size() < kInitiationSize) return error(WgError::DestinationBufferTooSmall);
  hs.handshake.clear_pending();
  const std::uint32_t index = new_index();
  if (!hs.handshake.write_initiation(index, clocks.wall(), out.first<kInitiationSize>())) {
    hs.handshake.clear_pending();
    return error(WgError::WrongKey);
  }
  hs.jar.add_macs(out.first(kInitiationSize), index, t);
  timers.initiation_sent(t);
  return network(out, kInitiationSize);
}

// A transport message with `packet` (empty: a keepalive) under `kp`.
WgResult WgEngine::State::seal(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                               Nanos t) {
  if (out.size() < transport_size(packet.size())) return error(WgError::DestinationBufferTooSmall);
  const std::size_t size = seal_transport(kp, packet, out);
  if (size == 0) return error(WgError::InvalidAeadTag);
  timers.sent(t);
  if (!packet.empty()) timers.data_sent(t);
  // Keep the keys fresh: a new handshake once these keys are old or worn.
  if (kp.send_counter >= kRekeyAfterMessages || (kp.initiator && t - kp.created >= kRekeyAfterTime)) {
    timers.want_handshake();
  }
  return network(out, size);
}

WgResult WgEngine::State::consume_initiation(std::span<const std::uint8_t> msg, const WgSource& source,
                                             std::span<std::uint8_t> out, Nanos t) {
  if (!hs.guard.mac1_valid(msg)) return error(WgError::InvalidMac);
  if (out.size() < kResponseSize) return error(WgError::DestinationBufferTooSmall);
  if (auto refused = hs.admit(msg, source, out, t)) return *refused;
  SessionKeys keys;
  const std::uint32_t index = new_index();
  if (auto e = hs.handshake.consume_initiation(msg, index, t, out.first<kResponseSize>(), keys)) return error(*e);
  timers.received();
  hs.jar.add_macs(out.first(kResponseSize), index, t);
  // Confirmed (and made current) by the initiator's first transport message.
  if (!transport.sessions.install(keys, t)) return error(WgError::InvalidAeadTag);
  timers.keys_derived(t);
  ++hs.completed;
  timers.sent(t);
  return network(out, kResponseSize);
}

WgResult WgEngine::State::consume_response(std::span<const std::uint8_t> msg, const WgSource& source,
                                           std::span<std::uint8_t> out, Nanos t) {
  if (!hs.guard.mac1_valid(msg)) return error(WgError::InvalidMac);
  if (out.size() < kCookieReplySize) return error(WgError::DestinationBufferTooSmall);
  if (auto refused = hs.admit(msg, source, out, t)) return *refused;
  SessionKeys keys;
  if (auto e = hs.handshake.consume_response(msg, keys)) return error(*e);
  if (!transport.sessions.install(keys, t)) return error(WgError::InvalidAeadTag);
  timers.initiation_answered();
  timers.keys_derived(t);
  ++hs.completed;
  timers.received();
  // A keepalive confirms the session to the responder at once.
  return seal(*transport.sessions.current(), {}, out, t);
}

WgResult WgEngine::State::consume_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Nanos t) {
  const TransportSide::Opened opened = transport.open(msg, out, t);
  if (!opened.keys) return error(opened.refused);
  Keypair* kp = opened.keys;
  timers.received();
  // Keys we made as initiator are renewed a little before the peer would drop them.
  if (kp == transport.sessions.current() && kp->initiator &&
      t - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    timers.want_handshake();
  }
  const std::size_t plain_size = msg.size() - kTransportOverhead;
  if (plain_size == 0) return done();  // keepalive
  timers.data_received(t);
  return tunnel_packet(out, plain_size);
}

// Whatever is due at `t` is done; what cannot go out in this call (one
// datagram per call) stays due. When it answers Done, nothing is due.
WgResult WgEngine::State::update_timers(std::span<std::uint8_t> out, Nanos t) {
  if (timers.keys_too_old(t)) wipe();
  transport.sessions.expire(t, kRejectAfterTime);
  if (timers.retry_due(t, hs.handshake.pending())) {
    if (!timers.attempts_exhausted(t)) return initiate(t, out);
    // Give up until something wants the tunnel again; what waited is dropped.
    hs.handshake.clear_pending();
    transport.staged.clear();
    timers.give_up();
  }
  timers.check_unanswered(t);
  const bool can_send = usable(t);
  const bool persistent_due = timers.persistent_due(t);
  if (persistent_due && !can_send) timers.want_handshake();
  if (timers.may_initiate(t, hs.handshake.pending())) return initiate(t, out);
  if (can_send && (timers.passive_keepalive_due(t) || persistent_due)) {
    return seal(*transport.sessions.current(), {}, out, t);
  }
  return done();
}

WgEngine::WgEngine(const WgPeerKeys& keys, WgEngineOptions options) : s_(std::make_unique<State>(keys, options)) {}

WgEngine::~WgEngine() = default;

WgResult WgEngine::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
  State& s = *s_;
  const Nanos t = s.now();
  if (!force && s.timers.initiation_recent(t)) return done();
  return s.initiate(t, out);
}

WgResult WgEngine::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                               const WgSource& source) {
  State& s = *s_;
  const Nanos t = s.now();
  switch (message_type(datagram)) {
    case WgMessage::Initiation:
      if (datagram.size() != kInitiationSize) return error(WgError::InvalidPacket);
      return s.consume_initiation(datagram, source, out, t);
    case WgMessage::Response:
      if (datagram.size() != kResponseSize) return error(WgError::InvalidPacket);
      return s.consume_response(datagram, source, out, t);
    case WgMessage::CookieReply:
      if (datagram.size() != kCookieReplySize) return error(WgError::InvalidPacket);
      if (auto e = s.hs.jar.consume_reply(datagram, t)) return error(*e);
      return done();
    case WgMessage::Data:
      if (datagram.size() < kKeepaliveSize) return error(WgError::InvalidPacket);
      return s.consume_data(datagram, out, t);
    case WgMessage::Unknown:
      break;
  }
  return error(datagram.size() < 4 ? WgError::InvalidPacket : WgError::WrongPacketType);
}

WgResult WgEngine::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  State& s = *s_;
  const Nanos t = s.now();
  if (s.usable(t)) return s.seal(*s.transport.sessions.current(), packet, out, t);
  // No usable session: the packet waits for one, and a handshake starts.
  s.transport.staged.push(packet);
  s.timers.want_handshake();
  if (s.timers.may_initiate(t, s.hs.handshake.pending())) return s.initiate(t, out);
  return done();
}

WgResult WgEngine::next_staged(std::span<std::uint8_t> out) {
  State& s = *s_;
  const Nanos t = s.now();
  if (s.transport.staged.empty() || !s.usable(t)) return done();
  WgResult r = s.seal(*s.transport.sessions.current(), s.transport.staged.front(), out, t);
  // A packet that cannot be sealed is dropped like any other send failure.
  s.transport.staged.pop();
  return r;
}

std::size_t WgEngine::staged_packets() const noexcept { return s_->transport.staged.size(); }

WgResult WgEngine::update_timers(std::span<std::uint8_t> out) { return s_->update_timers(out, s_->now()); }

std::chrono::nanoseconds WgEngine::next_timer() const {
  const State& s = *s_;
  const Nanos t = s.now();
  TimerFacts facts;
  facts.pending = s.hs.handshake.pending();
  facts.usable = s.usable(t);
  facts.can_initiate = s.hs.handshake.usable();
  facts.oldest_keys = s.transport.sessions.oldest();
  return std::chrono::nanoseconds(s.timers.next_due(t, facts));
}

bool WgEngine::has_session() const noexcept { return s_->transport.sessions.current() != nullptr; }
std::uint64_t WgEngine::handshakes_completed() const noexcept { return s_->hs.completed; }
std::optional<std::uint32_t> WgEngine::session_index() const noexcept {
  if (!s_->transport.sessions.current()) return std::nullopt;
  return s_->transport.sessions.current()->local_index;
}

}  // namespace pelko::vpn
