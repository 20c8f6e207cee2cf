#pragma once
// The WireGuard tunnel of a VPN worker: the peer endpoint, one UDP socket,
// the first handshake with bounded retries (wg_tunnel.cpp), and the packet
// device that joins the engine to the user-space TCP/IP stack through two
// queues (wg_device.cpp).

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "vpn/vpn_error.hpp"
#include "vpn/wg_engine.hpp"
#include "vpn/wireguard_config.hpp"

namespace pelko::vpn {

// One socket address (IPv4 or IPv6).
struct PeerEndpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family() const noexcept { return address.ss_family; }
  // "1.2.3.4:51820" or "[fd00::1]:51820".
  std::string to_string() const;
  // Whether a sender's address and port are this endpoint's.
  bool matches(const sockaddr_storage& from, socklen_t from_length) const noexcept;
};

// A sender as the engine's cookies and rate limits see it.
WgSource wg_source_of(const sockaddr_storage& from, socklen_t from_length) noexcept;

// A Base64 key text as 32 bytes. Failures: "Invalid key encoding: {}" (the
// decoder's text) or "Invalid key length: {} (expected 32)", as InvalidConfig.
VpnResult<crypto::Key> decode_wireguard_key(std::string_view text);

// The engine for a configuration's keys and keepalive.
VpnResult<std::unique_ptr<WgEngine>> create_wireguard_tunnel(const WireGuardConfig& config,
                                                             WgEngineOptions options = {});

// The first address the system resolver gives for the "host:port" endpoint.
VpnResult<PeerEndpoint> resolve_wireguard_endpoint(const WireGuardConfig& config);

// A UDP socket on the wildcard address of the endpoint's family, any port.
VpnResult<UniqueFd> open_wireguard_socket(const PeerEndpoint& endpoint);

struct HandshakeSettings {
  std::chrono::milliseconds attempt_timeout{5000};  // receive wait per attempt
  int attempts = 5;
};

// Sends initiations and waits for the answer, up to `attempts` times, on a
// blocking socket, until the engine holds a session. Only datagrams from the
// endpoint count; a cookie reply (the peer is under load) gets the
// initiation again at once, now with its mac2. Logs each failed attempt at
// warn level.
VpnResult<void> wireguard_handshake_with_retries(WgEngine& engine, int socket, const PeerEndpoint& endpoint,
                                                 const HandshakeSettings& settings = {});

// The packet device between the engine and the user-space stack. The stack
// takes inbound packets (decrypted from the peer) and leaves outbound ones
// (to be encrypted); the operations below move them between the queues and
// the UDP socket, many datagrams per system call. Used from the event loop's
// thread.
class TunnelDevice {
 public:
  static constexpr std::size_t kMtu = 1420;
  // Datagrams handled per wg_receive_datagrams call at most, so that the
  // loop serves its clients between batches however fast datagrams come.
  static constexpr std::size_t kReceiveBatch = 64;
  // Datagrams handed to the system per send call at most.
  static constexpr std::size_t kSendBatch = 64;
  // Receive room per datagram: every UDP datagram fits; one that does not
  // is dropped, never cut short.
  static constexpr std::size_t kMaxDatagram = 65536;

  TunnelDevice(std::unique_ptr<WgEngine> engine, UniqueFd socket, PeerEndpoint endpoint);
  ~TunnelDevice();
  TunnelDevice(const TunnelDevice&) = delete;
  TunnelDevice& operator=(const TunnelDevice&) = delete;

  // The stack's side: IP medium (no link-layer header), MTU 1420.
  std::size_t mtu() const noexcept { return kMtu; }
  // The oldest packet from the peer, if any.
  std::optional<std::vector<std::uint8_t>> receive();
  // A packet from the stack, queued for the peer.
  void transmit(std::span<const std::uint8_t> packet);

  std::deque<std::vector<std::uint8_t>>& inbound() noexcept { return inbound_; }
  std::deque<std::vector<std::uint8_t>>& outbound() noexcept { return outbound_; }
  int socket() const noexcept { return socket_.get(); }
  const PeerEndpoint& endpoint() const noexcept { return endpoint_; }

  // Runs `f` with the engine under the engine lock.
  template <typename F>
  decltype(auto) with_engine(F&& f) {
    std::lock_guard lock(engine_mutex_);
    return std::forward<F>(f)(*engine_);
  }

 private:
  friend bool wg_receive_datagrams(TunnelDevice&);
  friend void wg_send_queued_packets(TunnelDevice&);
  friend void wg_update_timers(TunnelDevice&);
  friend std::chrono::milliseconds wg_timer_wait(const TunnelDevice&);
  struct Batches;

  void handle_datagram(std::span<const std::uint8_t> datagram, const WgSource& source);
  void seal_staged();
  void encapsulate_outbound();

  std::deque<std::vector<std::uint8_t>> inbound_;
  std::deque<std::vector<std::uint8_t>> outbound_;
  PeerEndpoint endpoint_;
  mutable std::mutex engine_mutex_;
  std::unique_ptr<WgEngine> engine_;
  UniqueFd socket_;
  std::unique_ptr<Batches> batches_;
};

// Receives up to kReceiveBatch datagrams: each is decapsulated once; answers
// go to the peer, decrypted packets to the inbound queue, and packets that
// waited for a session go out once it is there. True when it stopped at the
// bound (more may be waiting: call again before sleeping). Never fails.
bool wg_receive_datagrams(TunnelDevice& device);
// Encrypts and sends every queued outbound packet; failures are logged and
// the packet dropped. Never fails.
void wg_send_queued_packets(TunnelDevice& device);
// Runs the engine's timers that are due and sends what they produce; does
// nothing when nothing is due. Never fails.
void wg_update_timers(TunnelDevice& device);
// Time until the engine's next timer is due (zero: due now), at most an hour.
std::chrono::milliseconds wg_timer_wait(const TunnelDevice& device);

struct TunnelSettings {
  HandshakeSettings handshake;
  WgEngineOptions engine;
};

// The tunnel's start-up, in order: resolve the endpoint, create the engine,
// open the socket, complete the handshake, switch the socket to non-blocking.
VpnResult<std::unique_ptr<TunnelDevice>> start_wireguard_tunnel(const WireGuardConfig& config,
                                                                TunnelSettings settings = {});

}  // namespace pelko::vpn
