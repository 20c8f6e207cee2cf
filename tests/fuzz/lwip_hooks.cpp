// The UDP Length check of the stack's fuzz targets (lwip_hooks.hpp), and the
// wrapper of lwIP's UDP input it takes the Length from: the stack targets
// link with --wrap=udp_input, so that lwIP's IP input calls the wrapper,
// which calls lwIP's own function (__real_udp_input). The same way, the
// wrapper of its IPv6 reassembly (--wrap=ip6_reass) counts the datagrams
// that reassembly hands on.

#include "lwip_hooks.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <lwip/pbuf.h>
}

namespace pelko::fuzz {

namespace {
UdpLengths* g_active = nullptr;
std::uint64_t g_reassembled6 = 0;

[[noreturn]] void fail(const char* what, std::size_t payload, std::uint16_t length, std::size_t ip_payload) {
  std::fprintf(stderr, "the stack %s: %zu bytes delivered, UDP Length %u, %zu bytes in the IP payload\n", what,
               payload, static_cast<unsigned>(length), ip_payload);
  std::abort();
}
}  // namespace

UdpLengths::UdpLengths() {
  if (g_active) std::abort();
  g_active = this;
}

UdpLengths::~UdpLengths() { g_active = nullptr; }

void UdpLengths::input_begins(std::uint16_t length, std::size_t ip_payload) {
  current_ = Seen{length, ip_payload};
  queued_ = false;
}

void UdpLengths::input_ends() {
  if (current_ && queued_) expected_.push_back(*current_);
  current_.reset();
}

void UdpLengths::woken() {
  if (!current_) {
    std::fprintf(stderr, "the stack queued a datagram that lwIP's UDP input did not hand over\n");
    std::abort();
  }
  queued_ = true;
}

void UdpLengths::check(std::size_t payload) {
  if (expected_.empty()) {
    std::fprintf(stderr, "the stack delivered a datagram of %zu bytes that it never queued\n", payload);
    std::abort();
  }
  const Seen seen = expected_.front();
  expected_.pop_front();
  if (seen.length < 8 || seen.length > seen.ip_payload) {
    fail("delivered a datagram whose UDP Length does not fit it", payload, seen.length, seen.ip_payload);
  }
  if (payload + 8 != seen.length) {
    fail("delivered a datagram not as long as its UDP Length", payload, seen.length, seen.ip_payload);
  }
}

std::uint64_t ipv6_datagrams_reassembled() { return g_reassembled6; }

}  // namespace pelko::fuzz

extern "C" void __real_udp_input(struct pbuf* p, struct netif* inp);

extern "C" void __wrap_udp_input(struct pbuf* p, struct netif* inp) {
  pelko::fuzz::UdpLengths* active = pelko::fuzz::g_active;
  if (active) {
    std::uint16_t length = 0;
    if (p->len >= 8) {
      const auto* header = static_cast<const std::uint8_t*>(p->payload);
      length = static_cast<std::uint16_t>(header[4] << 8 | header[5]);
    }
    active->input_begins(length, p->tot_len);
  }
  __real_udp_input(p, inp);
  if (active) active->input_ends();
}

extern "C" struct pbuf* __real_ip6_reass(struct pbuf* p);

extern "C" struct pbuf* __wrap_ip6_reass(struct pbuf* p) {
  struct pbuf* whole = __real_ip6_reass(p);
  if (whole) ++pelko::fuzz::g_reassembled6;
  return whole;
}
