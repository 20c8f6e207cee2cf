#pragma once
// The VPN worker's user-space TCP/IP stack: one IP-medium interface whose
// packets go to and come from the WireGuard tunnel, with TCP sockets (64 KiB
// receive ring, 64 KiB send window), UDP sockets with bounded datagram
// queues, and the stack's own DNS client (A and AAAA queries to one server).
//
// Built on lwIP, driven from one thread: every call below must come from the
// thread that created the stack. lwIP is process-wide state, so a process
// holds at most one NetStack at a time. This header is free of lwIP and libc
// network headers on purpose (their byte-order helpers clash in C++).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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

class NetStack;

// A TCP connection of the stack, opened by connect(). Destroying it resets a
// live connection, or lets a cleanly finished one close.
class StackTcp {
 public:
  static constexpr std::size_t kRingSize = 65536;

  enum class State { Closed, Connecting, Established, CloseWait, Closing, TimeWait };
  enum class ConnectResult { Ok, PortInUse, Refused };

  ~StackTcp();
  StackTcp(const StackTcp&) = delete;
  StackTcp& operator=(const StackTcp&) = delete;

  // Connects from `local_port` on any local address of the target's family.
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

  // The next contiguous run of received bytes (empty when none).
  std::span<const std::uint8_t> peek() const noexcept;
  std::size_t received() const noexcept;
  // Frees `n` bytes of the run and reopens the window by as much.
  void consume(std::size_t n);
  // The peer's FIN has arrived (and every byte before it is in the ring).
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
  // Refused (false) for an unspecified address, port 0, a payload beyond the
  // queue's room, or no route.
  bool send_to(const IpEndpoint& remote, std::span<const std::uint8_t> payload);
  std::optional<Datagram> receive();
  bool has_data() const noexcept;

  struct Impl;

 private:
  friend class NetStack;
  explicit StackUdp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class DnsType : std::uint16_t { A = 1, AAAA = 28 };

class NetStack {
 public:
  static constexpr std::size_t kMtu = 1420;
  static constexpr std::size_t kDnsSlots = 64;

  // `output` receives every packet the stack emits.
  explicit NetStack(std::function<void(std::span<const std::uint8_t>)> output);
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // The interface's addresses, in order; the stack keeps the first IPv4
  // address and up to six IPv6 ones. Fails (with a reason) for addresses that
  // are not unicast.
  std::optional<std::string> set_addresses(const std::vector<InterfaceAddress>& addresses);
  // Default routes through a gateway; a later one of a family replaces the
  // earlier. A failure gives the stack's reason.
  std::optional<std::string> set_default_route_v4(const IpAddress& gateway);
  std::optional<std::string> set_default_route_v6(const IpAddress& gateway);

  // Hands one packet from the tunnel to the stack.
  void input(std::span<const std::uint8_t> packet);
  // Runs the stack's due timers.
  void poll();
  // Time until the next timer is due.
  std::chrono::milliseconds next_timer() const;

  std::unique_ptr<StackTcp> tcp_socket();
  std::unique_ptr<StackUdp> udp_socket(std::size_t slots, std::size_t bytes);

  // DNS: one server, 64 query slots.
  void set_dns_server(const IpEndpoint& server);
  struct DnsStart {
    std::optional<std::uint32_t> handle;
    std::string error;  // the reason when no handle
  };
  // Drops one trailing '.'; the name must split into labels of 1 to 63 bytes
  // and encode into at most 255 bytes.
  DnsStart dns_query(std::string_view name, DnsType type);
  struct DnsPending {};
  struct DnsFailed {
    std::string reason;
  };
  using DnsResult = std::variant<DnsPending, std::vector<IpAddress>, DnsFailed>;
  // The result; a finished query frees its slot when it is read.
  DnsResult dns_result(std::uint32_t handle);
  void dns_cancel(std::uint32_t handle);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko::vpn
