#pragma once
// The VPN worker's user-space TCP/IP stack: one IP-medium interface whose
// packets go to and come from the WireGuard tunnel, with TCP connections and
// UDP sockets on it.
//
// Built on lwIP, driven from one thread: every call below must come from the
// thread that created the stack. lwIP is process-wide state, so a process
// holds at most one NetStack at a time. This header is free of lwIP and of
// the libc byte-order headers on purpose (their helpers clash in C++).
//
// The stack never blocks and never calls back into its user's code except
// through the wake callback: each socket carries a token, and whatever the
// stack does to a socket (data or a FIN arrived, send room freed, the
// connection was established, reset or failed, a datagram arrived) calls
// wake(token) so that the loop serves that socket's owner, and only it.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ip_address.hpp"

namespace pelko::vpn {

using pelko::IpAddress;
using pelko::IpEndpoint;

// An interface address with its prefix length.
struct InterfaceAddress {
  IpAddress address;
  std::uint8_t prefix = 0;
  bool operator==(const InterfaceAddress&) const = default;
};

// An address no host behind the tunnel can have, in either direction:
// unspecified, loopback (127.0.0.0/8, ::1), IPv4-mapped IPv6 (::ffff:0:0/96),
// multicast, "this network" (0.0.0.0/8) and the reserved 240.0.0.0/4 with the
// limited broadcast.
bool is_martian(const IpAddress& address) noexcept;

class NetStack;

// Moves the stack's clock, which its timers read (retransmissions, time-wait,
// reassembly), forward: tests see minutes of timers pass in moments. The
// clock is the steady clock plus what was added; process-wide, like lwIP.
void advance_stack_clock_for_tests(std::chrono::milliseconds by) noexcept;

// A TCP connection of the stack, opened by connect(). Destroying it resets a
// live connection, or lets a cleanly finished one close.
class StackTcp {
 public:
  enum class State { Closed, Connecting, Established, CloseWait, Closing, TimeWait };
  enum class ConnectResult { Ok, PortInUse, Refused };

  ~StackTcp();
  StackTcp(const StackTcp&) = delete;
  StackTcp& operator=(const StackTcp&) = delete;

  // Connects from `local_port` on the interface's address of the target's
  // family. Refused for a target the stack cannot reach (a martian or the
  // stack's own address, a family it has no address of).
  ConnectResult connect(const IpEndpoint& remote, std::uint16_t local_port);
  State state() const noexcept;
  // True once the connection was reset or aborted (not a clean close).
  bool failed() const noexcept;

  // Bytes the send side takes now (0 unless established or in close-wait,
  // and before the own FIN).
  std::size_t send_room() const noexcept;
  // Queues as much of `data` as fits and pushes it out; returns how much.
  std::size_t send(std::span<const std::uint8_t> data);
  // Sends FIN once everything queued has gone out.
  void shutdown_send();
  bool send_shut() const noexcept;
  // Sent or queued bytes the peer has not acknowledged yet (a FIN counts at
  // least one until it is): 0 once the peer has taken everything.
  std::size_t unacknowledged() const noexcept;

  // Received bytes not consumed yet, in order, as at most `out.size()`
  // pieces; returns how many pieces it filled. The bytes stay where they
  // arrived (no copy) until consume().
  std::size_t peek(std::span<iovec> out) const noexcept;
  std::size_t received() const noexcept;
  // Frees the first `n` received bytes and reopens the window by as much.
  void consume(std::size_t n);
  // The peer's FIN has arrived (and every byte before it).
  bool remote_closed() const noexcept;

  struct Impl;

 private:
  friend class NetStack;
  explicit StackTcp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A UDP socket of the stack with queues of `slots` datagrams and `bytes`
// payload bytes per direction.
class StackUdp {
 public:
  struct Datagram {
    IpEndpoint source;
    std::vector<std::uint8_t> payload;
  };

  ~StackUdp();
  StackUdp(const StackUdp&) = delete;
  StackUdp& operator=(const StackUdp&) = delete;

  bool bind(std::uint16_t port);
  // Refused (false) for a destination the stack cannot reach (see
  // StackTcp::connect), port 0, or a payload beyond the queue's room.
  bool send_to(const IpEndpoint& remote, std::span<const std::uint8_t> payload);
  std::optional<Datagram> receive();
  bool has_data() const noexcept;

  struct Impl;

 private:
  friend class NetStack;
  explicit StackUdp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class NetStack {
 public:
  static constexpr std::size_t kMtu = 1420;

  using Output = std::function<void(std::span<const std::uint8_t>)>;
  using Wake = std::function<void(std::uint64_t token)>;

  // `output` receives every packet the stack emits; `wake` the token of each
  // socket the stack did something to.
  NetStack(Output output, Wake wake);
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // The interface's addresses, in order; the stack keeps the first IPv4
  // address and up to six IPv6 ones. Fails (with a reason) for addresses that
  // are not unicast.
  std::optional<std::string> set_addresses(const std::vector<InterfaceAddress>& addresses);
  // Default routes through a gateway; a later one of a family replaces the
  // earlier. They cannot fail: the one interface is the default for both.
  void set_default_route_v4(const IpAddress& gateway);
  void set_default_route_v6(const IpAddress& gateway);
  bool has_v4() const noexcept;
  bool has_v6() const noexcept;
  // Whether a packet to `address` can leave through the tunnel: not a
  // martian, not one of the interface's own addresses (nor its IPv4 subnet's
  // broadcast), and of a family the interface has an address of.
  bool can_reach(const IpAddress& address) const noexcept;

  // Hands one packet from the tunnel to the stack. Dropped unless it is
  // addressed to one of the interface's addresses from a source that is
  // neither a martian nor one of those addresses.
  void input(std::span<const std::uint8_t> packet);
  // Runs the stack's due timers.
  void poll();
  // Sends the acknowledgement the stack held back (see below): the loop
  // calls it at the end of every turn, before the tunnel sends.
  void flush();
  // Time until the next timer is due (a large value when none is).
  std::chrono::milliseconds next_timer() const;

  std::unique_ptr<StackTcp> tcp_socket(std::uint64_t token);
  std::unique_ptr<StackUdp> udp_socket(std::uint64_t token, std::size_t slots, std::size_t bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko::vpn
