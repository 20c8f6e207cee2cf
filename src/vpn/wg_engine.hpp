#pragma once
// A WireGuard protocol engine for one peer, in user space: the Noise IKpsk2
// handshake as initiator and responder (wg_handshake), mac1/mac2 with cookie
// replies and limits on handshake work (wg_cookie), transport sessions with
// a replay window and the packets that wait for one (wg_session), and the
// protocol's timers (wg_timers). It does no I/O: the caller hands it
// datagrams and IP packets with an output buffer and sends or delivers what
// comes back. Transport packets are sealed and opened in the caller's
// buffers without allocating.
//
// Not thread-safe: one caller at a time (the tunnel device holds a lock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "vpn/wg_types.hpp"

namespace pelko::vpn {

struct WgEngineOptions {
  // Monotonic time for every timer; steady_clock when empty.
  std::function<std::chrono::nanoseconds()> clock;
  // Wall-clock time for handshake timestamps; system_clock when empty.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // Handshake messages per second above which the engine answers with cookie
  // replies instead of doing the handshake work.
  std::uint32_t handshakes_per_second_before_load = 64;
};

class WgEngine {
 public:
  static constexpr std::size_t kInitiationSize = 148;
  static constexpr std::size_t kResponseSize = 92;
  static constexpr std::size_t kCookieReplySize = 64;
  static constexpr std::size_t kKeepaliveSize = 32;
  // Largest datagram any handshake message needs.
  static constexpr std::size_t kMinOutput = kInitiationSize;
  // The datagram size for an IP packet of n bytes (header, padding to 16, tag).
  static constexpr std::size_t encapsulated_size(std::size_t n) noexcept { return 16 + ((n + 15) & ~std::size_t{15}) + 16; }
  // The largest IP packet a transport message of n bytes can carry.
  static constexpr std::size_t decapsulated_size(std::size_t n) noexcept { return n > 32 ? n - 32 : 0; }
  static WgMessage message_type(std::span<const std::uint8_t> datagram) noexcept;

  explicit WgEngine(const WgPeerKeys& keys, WgEngineOptions options = {});
  ~WgEngine();
  WgEngine(const WgEngine&) = delete;
  WgEngine& operator=(const WgEngine&) = delete;

  // A handshake initiation for the peer. Without `force`, Done while the
  // last initiation is younger than the rekey timeout.
  WgResult format_handshake_initiation(std::span<std::uint8_t> out, bool force);
  // One datagram from the network. The sender counts only when under load:
  // cookies are bound to it and its handshakes are rate limited. `out` must
  // hold decapsulated_size(datagram) bytes for transport data and kMinOutput
  // for handshake messages.
  WgResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                       const WgSource& source = {});
  // One IP packet for the peer. Without a usable session the packet waits
  // (see next_staged) and a handshake initiation comes back instead (or Done
  // when one is already under way).
  WgResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // The oldest packet that waited for a session, sealed, once a session is
  // usable; Done when none waits or there is no session yet. Call it until
  // Done after every decapsulate that leaves packets waiting.
  WgResult next_staged(std::span<std::uint8_t> out);
  // Packets waiting for a session (at most kStagedLimit; the oldest goes first).
  std::size_t staged_packets() const noexcept;
  static constexpr std::size_t kStagedLimit = 256;
  // Runs the timers: a handshake retry or renewal, a keepalive, or Done.
  // Call it when next_timer says so; it may be called any time.
  WgResult update_timers(std::span<std::uint8_t> out);
  // Time until update_timers has something to do (zero: now).
  std::chrono::nanoseconds next_timer() const;

  // Diagnostics.
  bool has_session() const noexcept;
  std::uint64_t handshakes_completed() const noexcept;
  std::optional<std::uint32_t> session_index() const noexcept;  // local index of the current session

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pelko::vpn
