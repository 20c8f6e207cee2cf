#pragma once
// Inside the user-space stack: the lwIP state behind NetStack, StackTcp and
// StackUdp, shared by the glue's files (netstack.cpp, netstack_tcp.cpp,
// netstack_udp.cpp). Only they include lwIP; keep the libc byte-order
// headers out of them (their helpers clash with lwIP's in C++).

#include <cstring>
#include <deque>
#include <limits>
#include <vector>

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
}

#include "vpn/netstack.hpp"

namespace pelko::vpn {

// What the glue relies on in our lwIP build (src/vpn/lwip_port/lwipopts.h).
static_assert(NO_SYS == 1, "the stack runs on the worker's loop thread, without a thread of its own");
static_assert(!LWIP_NETIF_LOOPBACK && !LWIP_HAVE_LOOPIF, "nothing may be looped back to a local address");
static_assert(!IP_FORWARD && !LWIP_IPV6_FORWARD, "the stack must not route packets between addresses");
static_assert(!SO_REUSE, "a local port in use must be refused, not shared");
static_assert(!LWIP_SOCKET && !LWIP_NETCONN, "only the raw API is used");
static_assert(LWIP_SINGLE_NETIF, "the tunnel is the stack's one interface");
static_assert(LWIP_CALLBACK_API && !LWIP_EVENT_API, "the glue registers callbacks on each pcb");
static_assert(LWIP_WND_SCALE && TCP_WND > 0xFFFF, "the receive window is scaled past 64 KiB");
// Writes are cut into pieces that tcp_write's u16_t length can carry, and the
// queue of unsent segments must hold a full send buffer of them, or
// send_room() would promise room that tcp_write then refuses.
inline constexpr std::size_t kTcpWriteChunk = std::numeric_limits<u16_t>::max();
static_assert(TCP_SND_QUEUELEN >= 2 * (TCP_SND_BUF / TCP_MSS) + 2, "the segment queue must hold a full send buffer");
static_assert(TCP_SND_BUF <= std::numeric_limits<tcpwnd_size_t>::max());
// tcp_recved also takes a u16_t: consume() hands the window back in pieces.
inline constexpr std::size_t kTcpRecvedChunk = std::numeric_limits<u16_t>::max();
// Each connection starts with a 64 KiB receive window and gets the whole
// TCP_WND once it has delivered 1 MiB: a client that stops reading holds at
// most 64 KiB unless it was moving bulk data (window scaling makes the
// window TCP_WND when both sides agree; the part held back is granted later
// like any window that reopens).
inline constexpr tcpwnd_size_t kInitialWindow = 64 * 1024;
inline constexpr std::uint64_t kWindowGrowsAfter = std::uint64_t{1} << 20;
static_assert(kInitialWindow >= 0xFFFF && kInitialWindow <= TCP_WND);
// A packet handed to the stack is one pbuf, whose length is a u16_t.
inline constexpr std::size_t kMaxPacket = std::numeric_limits<u16_t>::max();
static_assert(NetStack::kMtu <= kMaxPacket);

inline ip_addr_t to_lwip(const IpAddress& a) {
  ip_addr_t r;
  std::memset(&r, 0, sizeof r);
  if (a.v6) {
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&r)->addr, a.bytes.data(), 16);
  } else {
    IP_SET_TYPE_VAL(r, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&r)->addr, a.bytes.data(), 4);
  }
  return r;
}

inline IpAddress from_lwip(const ip_addr_t* a) {
  IpAddress r;
  if (IP_IS_V6(a)) {
    r.v6 = true;
    std::memcpy(r.bytes.data(), ip_2_ip6(a)->addr, 16);
  } else {
    std::memcpy(r.bytes.data(), &ip_2_ip4(a)->addr, 4);
  }
  return r;
}

struct NetStack::Impl {
  Output output;
  Wake wake;
  netif nif{};
  std::optional<IpAddress> own_v4;
  std::uint8_t v4_prefix = 32;
  std::vector<IpAddress> own_v6;
  std::vector<std::uint8_t> scratch;  // a chained packet, made contiguous for the output
  // A pure acknowledgement held back until the end of the turn: lwIP
  // acknowledges every second segment, and the acknowledgements of one
  // turn's segments are cumulative, so a later one of the same connection
  // that acknowledges more replaces it.
  std::vector<std::uint8_t> held_ack;

  void emit(pbuf* p);
  void send(std::span<const std::uint8_t> packet);
  bool is_own(const IpAddress& a) const noexcept;
  bool can_reach(const IpAddress& a) const noexcept;
};

struct StackTcp::Impl {
  NetStack::Impl* stack = nullptr;
  std::uint64_t token = 0;
  tcp_pcb* pcb = nullptr;
  // Received data as lwIP handed it over, oldest first (each chain at most
  // 64 KiB); the first chain's consumed bytes are already cut off.
  std::deque<pbuf*> rx;
  std::size_t rx_bytes = 0;
  tcpwnd_size_t withheld = 0;  // receive window held back until the connection proves busy
  std::uint64_t delivered = 0;
  bool remote_fin = false;
  bool failed = false;
  bool shut_tx = false;

  ~Impl();
  void register_callbacks();
  // Lets go of the pcb: lwIP finishes or frees it on its own from here on
  // and calls nothing of ours.
  void detach() noexcept;
  // Once both sides have sent their FIN the connection needs nothing more
  // from us: lwIP acknowledges, retransmits and holds time-wait on its own,
  // and frees the pcb later without telling anyone, so it is let go now.
  void detach_when_finished() noexcept;
};

struct StackUdp::Impl {
  NetStack::Impl* stack = nullptr;
  std::uint64_t token = 0;
  udp_pcb* pcb = nullptr;
  std::size_t slots = 0;
  std::size_t bytes = 0;
  std::deque<Datagram> rx;
  std::size_t rx_bytes = 0;
};

}  // namespace pelko::vpn
