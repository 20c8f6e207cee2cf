/* lwIP options of the VPN worker's stack.
 *
 * One IP-medium interface whose packets go to and come from the WireGuard
 * tunnel; the raw API only, called from the worker's one loop thread (no
 * operating-system layer, no thread of the stack's own). Nothing is ever sent
 * to the stack's own or a loopback address: there is no loopback interface,
 * and the glue refuses such destinations before they reach the stack.
 * src/vpn/netstack_lwip.hpp holds the glue's assumptions about these values
 * as static_asserts. */
#ifndef PELKO_LWIPOPTS_H
#define PELKO_LWIPOPTS_H

/* Single-threaded, driven from the worker's loop. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_RAW 0
#define LWIP_ALTCP 0

/* Memory comes from the C library's allocator, so that the stack holds only
 * what its connections use and gives it back when they end. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

/* One interface: the tunnel. No link layer, no loopback, no forwarding. */
#define LWIP_SINGLE_NETIF 1
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* IPv4 and IPv6 unicast. Addresses are set by the program: no DHCP, no
 * autoconfiguration, no router solicitations, no multicast groups. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_IPV6_NUM_ADDRESSES 6
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_DNS 0
#define LWIP_UDP 1
#define LWIP_UDPLITE 0
#define SO_REUSE 0
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

/* Fragments: large datagrams go out fragmented and come back reassembled;
 * a datagram being reassembled holds at most 128 fragments (about 180 KiB). */
#define IP_FRAG 1
#define IP_REASSEMBLY 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define IP_REASS_MAX_PBUFS 128
/* On a 64-bit machine lwIP's bookkeeping of an IPv6 fragment does not fit in
 * the fragment header it would overwrite: it copies the header aside. */
#define IPV6_FRAG_COPYHEADER 1

/* TCP. The tunnel's MTU is 1420: 1380 bytes of segment over IPv4 (IPv6
 * segments are made 20 bytes smaller from the interface's MTU). The receive
 * window is scaled, so that one download keeps the path full. The send
 * buffer stays at 64 KiB: what lwIP sends leaves in bursts of up to a whole
 * window, and a larger one overran the UDP receive buffer of a wireguard-go
 * peer (about 200 KiB; 67,750 datagrams dropped in one 6 s upload with
 * 256 KiB), while lwIP, which reads no SACK, recovers from a burst of losses
 * only by retransmission timeouts: the upload fell from 0.9 to 0.02 Gbit/s. */
#define LWIP_TCP 1
#define TCP_MSS 1380
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (64 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT (4 * TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0

/* No statistics, no debug output. Assertions stay on: a broken invariant is
 * logged and ends the process (arch/cc.h). */
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define LWIP_NOASSERT_ON_ERROR 0

/* The byte-order helpers come from arch/cc.h as compiler builtins; lwIP must
 * not also define htons and friends (the C library has them). */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#endif /* PELKO_LWIPOPTS_H */
