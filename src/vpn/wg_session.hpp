#pragma once
// Transport sessions of one WireGuard peer: the keys a handshake made, with
// their send counter and replay window; the three key slots (the keys in use,
// the ones before them, and a responder's new keys that wait for the
// initiator's first message); and the IP packets that wait for a session
// while a handshake runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "vpn/wg_crypto.hpp"

namespace pelko::vpn::wg {

// Engine time in nanoseconds of the monotonic clock.
using Nanos = std::int64_t;
inline constexpr Nanos kNever = std::numeric_limits<Nanos>::min();

// True once `since` lies at least `d` before `now` (never when it is unset).
inline bool elapsed(Nanos now, Nanos since, Nanos d) { return since != kNever && now - since >= d; }

// Counters at or above this are refused: 2^64 - 2^13 - 1.
inline constexpr std::uint64_t kRejectAfterMessages = ~0ULL - (1ULL << 13);
inline constexpr std::uint64_t kRekeyAfterMessages = 1ULL << 60;

std::uint32_t load_u32(const std::uint8_t* p);
void store_u32(std::uint8_t* p, std::uint32_t v);
std::uint64_t load_u64(const std::uint8_t* p);
void store_u64(std::uint8_t* p, std::uint64_t v);

// Sliding window of accepted counters (RFC 6479): a ring of 64-bit blocks,
// so that moving forward clears whole blocks instead of shifting bits.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kBlocks = 128;
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;

  // Whether `counter` would be accepted; changes nothing.
  bool fresh(std::uint64_t counter) const;
  // Marks `counter` seen; false when it was seen or lies behind the window.
  bool accept(std::uint64_t counter);

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kBlocks> ring_{};
};

// What a completed handshake hands to the session side.
struct SessionKeys {
  crypto::Key send;
  crypto::Key receive;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
};

// One set of transport keys.
struct Keypair {
  crypto::ChaChaPoly send;
  crypto::ChaChaPoly receive;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Nanos created = 0;
  bool initiator = false;
};

// Transport message layout: type (4), receiver index (4), counter (8), then
// the sealed packet padded to 16 bytes, then the tag.
inline constexpr std::size_t kTransportHeader = 16;
inline constexpr std::size_t kTransportOverhead = kTransportHeader + crypto::kTagSize;
constexpr std::size_t transport_size(std::size_t packet) noexcept {
  return kTransportOverhead + ((packet + 15) & ~std::size_t{15});
}

// Seals `packet` (empty: a keepalive) under `kp` into `out`; the datagram's
// size, or 0 when `out` is too small or sealing failed.
std::size_t seal_transport(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);

// The key slots of one peer.
class Sessions {
 public:
  Keypair* current() noexcept { return current_.get(); }
  const Keypair* current() const noexcept { return current_.get(); }
  bool index_in_use(std::uint32_t index) const noexcept;
  // The keys for a receiver index, or null.
  Keypair* find(std::uint32_t index) noexcept;
  // Keys from a handshake made at `t`: an initiator's are used at once, a
  // responder's wait until the initiator's first message confirms them.
  // False when the cipher refused them.
  bool install(const SessionKeys& keys, Nanos t);
  // A message opened under `kp`: when those keys were waiting they are now
  // in use. True when that happened.
  bool confirm(const Keypair& kp);
  // Keys can send at `t`: present, young enough, counter not worn out.
  bool usable(Nanos t, Nanos reject_after) const noexcept;
  // Drops keys created at least `reject_after` before `t`.
  void expire(Nanos t, Nanos reject_after);
  // Creation time of the oldest keys held (kNever when none).
  Nanos oldest() const noexcept;
  void clear() noexcept;

 private:
  std::unique_ptr<Keypair> current_, previous_, next_;
};

// IP packets that wait for a session, oldest first. When full, the oldest
// is dropped to make room.
class StagedPackets {
 public:
  static constexpr std::size_t kLimit = 256;

  void push(std::span<const std::uint8_t> packet);
  bool empty() const noexcept { return queue_.empty(); }
  std::size_t size() const noexcept { return queue_.size(); }
  const std::vector<std::uint8_t>& front() const { return queue_.front(); }
  void pop() { queue_.pop_front(); }
  void clear() noexcept { queue_.clear(); }
  // Packets dropped because the queue was full.
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::deque<std::vector<std::uint8_t>> queue_;
  std::uint64_t dropped_ = 0;
};

}  // namespace pelko::vpn::wg
