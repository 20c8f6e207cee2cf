#pragma once
// The VPN worker's event loop and its SOCKS5 clients (started by
// run_vpn_socks5_server).
//
// One thread owns everything: the tunnel, the user-space stack, the resolver
// and the clients. Each turn waits in epoll for the listener, the tunnel's
// socket and the clients' sockets, at most until the next timer of the
// stack, the resolver or the tunnel; then it takes what the tunnel received
// into the stack, runs the due timers, accepts new clients and serves the
// clients that something happened to (an event on their sockets, or the
// stack or the resolver woke them), and sends what the stack emitted. A
// client nothing happened to costs nothing in a turn.

#include <sys/epoll.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/half_close.hpp"
#include "common/text.hpp"
#include "vpn/netstack.hpp"
#include "vpn/netstack_dns.hpp"
#include "vpn/wg_tunnel.hpp"

namespace pelko::vpn {

struct LoopSettings {
  // Clients served at once; further connections wait in the listener's
  // backlog until one ends.
  std::size_t max_clients = 512;
  // The pause of the listener after accept failed for want of descriptors
  // or memory.
  std::chrono::milliseconds accept_backoff{100};
  // How long a connection whose end is bounded may have no traffic before it
  // is cut (common/half_close.hpp), and where that came from. Of the clients
  // whose connection has ended with nothing waiting or moving toward them,
  // at most half of max_clients are held at once.
  text::MillisecondSetting half_closed_idle{kHalfClosedIdleDefault};
};

// A datagram for a SOCKS5 UDP client: 00 00 00, ATYP 01 + 4 bytes or 04 + 16
// bytes, the port big-endian, then the payload, written into `out` (room for
// 22 bytes more than the payload); returns the length.
std::size_t write_vpn_socks5_udp_datagram(const IpEndpoint& source, std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> out) noexcept;

class VpnSocksLoop {
 public:
  VpnSocksLoop(std::unique_ptr<TunnelDevice> device, UniqueFd listener, std::uint16_t listener_port,
               LoopSettings settings = {});
  ~VpnSocksLoop();
  VpnSocksLoop(const VpnSocksLoop&) = delete;
  VpnSocksLoop& operator=(const VpnSocksLoop&) = delete;

  NetStack& stack() { return *stack_; }
  // The resolver's one server, reached through the tunnel.
  void set_dns_server(const IpEndpoint& server);

  [[noreturn]] void run();

 private:
  struct Client;
  struct UdpAssociation;
  using TimePoint = std::chrono::steady_clock::time_point;

  // The tunnel: every call the loop makes to it.
  bool tunnel_receive(bool readable);
  void tunnel_flush();
  void tunnel_timers();
  TimePoint tunnel_due(TimePoint now) const;

  // The loop (vpn_socks_loop.cpp).
  void turn();
  int wait_timeout(TimePoint now) const;
  void handle_event(const epoll_event& event);
  void accept_clients(TimePoint now);
  void set_listening(bool on);
  void wake(std::uint64_t token);
  Client* client_of(std::uint64_t token);
  void serve_ready();
  void remove(Client& c);
  void look_at_clients(TimePoint now);
  void count_idle_client(Client& c, bool idle);
  void cut(Client& c, TunnelCut why);

  // One client's steps (vpn_socks_client.cpp); each returns true when the
  // client is finished.
  bool serve(Client& c);
  bool handshake_step(Client& c);
  bool request_step(Client& c);
  bool start_lookup(Client& c, std::string name, std::uint16_t port);
  bool lookup_step(Client& c);
  bool connect(Client& c, const IpEndpoint& target);
  bool connect_step(Client& c);
  bool relay_tcp(Client& c);
  bool relay_up(Client& c);
  bool relay_down(Client& c);
  bool reply(Client& c, std::span<const std::uint8_t> bytes);
  bool fail(Client& c, std::uint8_t rep);

  // UDP associations (vpn_socks_udp.cpp).
  bool udp_associate(Client& c, const IpEndpoint& named);
  bool relay_udp(Client& c);
  void relay_udp_up(Client& c);
  void relay_udp_down(Client& c);

  std::unique_ptr<TunnelDevice> device_;
  std::unique_ptr<NetStack> stack_;
  std::unique_ptr<DnsClient> dns_;
  std::unique_ptr<StackUdp> dns_socket_;
  UniqueFd listener_;
  std::uint16_t port_;
  LoopSettings settings_;
  UniqueFd epoll_;

  std::vector<std::unique_ptr<Client>> slots_;  // by slot index; null when free
  std::vector<std::uint32_t> generations_;
  std::vector<std::uint32_t> free_slots_;
  std::size_t clients_ = 0;
  std::vector<std::uint64_t> ready_;
  // The next look at the relaying clients' ends, while there are clients,
  // and whether the last one found a client whose connection had ended and
  // that did not count among those with nothing moving toward them (the
  // looks then come more often).
  std::optional<TimePoint> next_look_;
  bool ended_uncounted_ = false;
  // Relaying clients whose connection has ended with nothing waiting or
  // moving toward them, and the relays started so far.
  std::size_t ended_clients_ = 0;
  std::uint64_t relays_started_ = 0;

  bool listening_ = true;
  std::optional<TimePoint> backoff_until_;
  bool tunnel_more_ = false;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536 + 64);
};

}  // namespace pelko::vpn
