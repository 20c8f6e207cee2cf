#pragma once
// What the stack's fuzz targets reach inside lwIP: its list of connections in
// time-wait, how one is dropped, the reassembly timers, its UDP input and its
// IPv6 reassembly (below). Declared here: lwIP's headers do not mix with the C library's
// byte-order helpers that the fuzz support code brings in.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

extern "C" {
struct tcp_pcb;
extern struct tcp_pcb* tcp_tw_pcbs;
void tcp_abort(struct tcp_pcb* pcb);
void ip_reass_tmr(void);
void ip6_reass_tmr(void);
}

namespace pelko::fuzz {

// Checks that each datagram a UDP socket of the stack delivers is as long as
// its UDP Length says. lwIP's UDP input is wrapped (the stack targets link
// with --wrap=udp_input, lwip_hooks.cpp): it notes the Length of the datagram
// it is handed, and a datagram the socket queued meanwhile (the socket wakes
// its owner for each one, and lwIP hands a datagram to one socket at most)
// joins the queue of expected sizes. One of these at a time.
class UdpLengths {
 public:
  UdpLengths();
  ~UdpLengths();
  UdpLengths(const UdpLengths&) = delete;
  UdpLengths& operator=(const UdpLengths&) = delete;

  // The checked socket woke its owner: it queued a datagram.
  void woken();
  // The socket's next datagram had `payload` bytes: aborts unless its UDP
  // Length said so (a Length under 8 or past the IP payload says that no
  // datagram is to be delivered).
  void check(std::size_t payload);

  // What the wrapper of lwIP's UDP input notes (not for the targets): the
  // datagram's UDP Length field (0 when its header is not all there) and the
  // bytes lwIP was handed for it.
  void input_begins(std::uint16_t length, std::size_t ip_payload);
  void input_ends();

 private:
  struct Seen {
    std::uint16_t length = 0;
    std::size_t ip_payload = 0;
  };
  std::optional<Seen> current_;  // in lwIP's UDP input: what it was handed
  bool queued_ = false;          // the socket queued that datagram
  std::deque<Seen> expected_;    // the queued datagrams, oldest first
};

// The IPv6 datagrams that lwIP's reassembly has handed on whole so far in
// this process: the stack targets link with --wrap=ip6_reass too, and the
// wrapper counts each datagram it returns.
std::uint64_t ipv6_datagrams_reassembled();

}  // namespace pelko::fuzz
