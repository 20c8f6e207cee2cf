// IPv4 and IPv6 packets from the tunnel into the VPN worker's TCP/IP stack,
// with a bound UDP socket and a TCP connection of each family in place (set
// up or left waiting for the peer's SYN-ACK), so that IP with its options,
// extension headers and reassembly, ICMP, UDP and TCP with its options and
// states are all reached. The input is a script of steps: a packet, or what
// the stack's user does (send, read, close, send a datagram, run the timers).
//
// Unless a packet's step says "raw", the harness makes it one the stack takes
// in: the family from the step, the peer's source and the stack's own
// destination address, the length fields (a UDP datagram's Length: the whole
// IP payload), the checksums (a UDP checksum over the datagram its Length
// delimits, as a sender computes it), and TCP sequence and acknowledgement
// numbers counted from the connection's start (so that segments land in the
// window). Each of these can be left as fuzzed.
//
// Every packet the stack sends must go to a host that sent it one, or that
// it was told to reach (an answer built from the wrong bytes goes elsewhere),
// and every datagram it delivers is as long as its UDP Length says (which is
// never longer than one packet carries).
//
// In fragment mode (bit 0x80 of the first byte; PELKO_FUZZ_FRAGMENTS=1 sets
// it in every input the fuzzer makes) each such packet is cut into valid
// fragments, in or out of order, and fragments are cut again (an IPv6
// fragment into the fragments of an outer datagram), so that what lies
// behind reassembly is reached with whole datagrams too; the plan can first
// bring the datagram to a size limit (64 KiB, or 32 KiB of headers in front
// of the Fragment header), and end its pieces early or leave the last out.
// An IPv6 datagram cut once can get one more piece that overlaps its first
// two, sent among them or alone, its own pieces waiting behind the next
// step's packets (which can press on reassembly meanwhile): no datagram
// whose fragments overlap is ever reassembled (RFC 5722), and reassembly
// that hands one on fails the run.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "lwip_hooks.hpp"
#include "vpn/netstack.hpp"

namespace {

using namespace pelko;
using namespace pelko::vpn;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPeerIsn = 0x10000000;  // the peer's initial sequence number
constexpr std::uint16_t kUdpPort = 5353;
constexpr std::uint64_t kUdpToken = 1;  // the UDP socket's, in the stack's wake calls
constexpr std::uint16_t kLocalPort = 40000;  // of both connections
constexpr std::uint16_t kPeerPort4 = 80;
constexpr std::uint16_t kPeerPort6 = 443;

// Packet flags of a step.
constexpr std::uint8_t kRaw = 0x01;            // hand the bytes over untouched
constexpr std::uint8_t kKeepLengths = 0x02;    // leave the IP and UDP length fields as fuzzed
constexpr std::uint8_t kKeepChecksums = 0x04;  // leave every checksum as fuzzed
constexpr std::uint8_t kAbsoluteSeq = 0x08;    // TCP numbers are not counted from the start
constexpr std::uint8_t kV6 = 0x10;             // an IPv6 packet (else IPv4)
// In fragment mode, an IPv6 datagram cut once:
constexpr std::uint8_t kOverlap = 0x20;          // one more piece overlaps its first two
constexpr std::uint8_t kPiecesLater = 0x40;      // with kOverlap: its own pieces wait for the next step

constexpr std::uint8_t kFragmentMode = 0x80;  // of the first byte

const IpAddress kOwn4 = *IpAddress::parse("10.9.0.2");
const IpAddress kPeer4 = *IpAddress::parse("10.9.0.1");
const IpAddress kOwn6 = *IpAddress::parse("fd00::2");
const IpAddress kPeer6 = *IpAddress::parse("fd00::1");

using fuzz::fold;
using fuzz::get16;
using fuzz::put16;
using fuzz::sum16;

std::uint32_t get32(const Bytes& b, std::size_t at) { return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}

// The upper-layer checksum at `field` of the part from `at` (`length` bytes
// of it; all when 0), over the pseudo header of addresses `addresses` (8 or
// 32 bytes) when there is one.
void fix_checksum(Bytes& p, std::size_t at, std::size_t field, std::uint8_t proto, const std::uint8_t* addresses,
                  std::size_t address_bytes, std::size_t length = 0) {
  if (at + field + 2 > p.size()) return;
  put16(p, at + field, 0);
  if (length == 0 || length > p.size() - at) length = p.size() - at;
  std::uint32_t sum = 0;
  if (address_bytes) {
    sum = sum16(addresses, address_bytes);
    sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xFFFF) + proto;
  }
  put16(p, at + field, fold(sum16(p.data() + at, length, sum)));
}

// Where the Fragment header of an IPv6 packet is (behind the IPv6 header and
// any Hop-by-Hop, Routing and Destination Options headers).
std::optional<std::size_t> fragment_header_at(const Bytes& p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return std::nullopt;
  std::size_t at = 40;
  std::uint8_t next = p[6];
  while ((next == 0 || next == 43 || next == 60) && at + 8 <= p.size()) {
    next = p[at];
    at += 8 * (std::size_t{p[at + 1]} + 1);
  }
  if (next != 44 || at + 8 > p.size()) return std::nullopt;
  return at;
}

// A piece that overlaps the first two `pieces` of an IPv6 datagram cut once:
// the first one with the first 8 bytes of the second behind it, and where
// that first piece is among them. Nothing when the datagram has no such two
// pieces.
struct Overlap {
  Bytes across;
  std::size_t first;
};
std::optional<Overlap> overlapping_piece(const std::vector<Bytes>& pieces) {
  std::optional<std::size_t> first;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto header = fragment_header_at(pieces[i]);
    if (header && get16(pieces[i], *header + 2) == 1) {  // offset 0, more to come
      first = i;
      at = *header;
    }
  }
  if (!first) return std::nullopt;
  const Bytes& head = pieces[*first];
  const std::size_t end = head.size() - at - 8;  // where the second one starts
  for (const Bytes& p : pieces) {
    const auto header = fragment_header_at(p);
    if (!header || (get16(p, *header + 2) & 0xFFF8) != end || p.size() < *header + 16 ||
        get32(p, *header + 4) != get32(head, at + 4)) {
      continue;
    }
    Bytes across = head;
    across.insert(across.end(), p.begin() + static_cast<std::ptrdiff_t>(*header + 8),
                  p.begin() + static_cast<std::ptrdiff_t>(*header + 16));
    put16(across, 4, static_cast<std::uint32_t>(across.size() - 40));
    return Overlap{std::move(across), *first};
  }
  return std::nullopt;
}

struct Harness {
  std::vector<Bytes> out;
  fuzz::Correspondents hosts;  // whom the stack may send to
  fuzz::UdpLengths udp_lengths;  // what the UDP socket's datagrams must be
  NetStack stack{[this](std::span<const std::uint8_t> p) {
                   hosts.check_destination(p);
                   out.emplace_back(p.begin(), p.end());
                 },
                 [this](std::uint64_t token) {
                   if (token == kUdpToken) udp_lengths.woken();
                 }};
  // As the worker's relay: a 64 KiB datagram fits.
  std::unique_ptr<StackUdp> udp = stack.udp_socket(kUdpToken, 8, 65536);
  std::unique_ptr<StackTcp> tcp4 = stack.tcp_socket(2);
  std::unique_ptr<StackTcp> tcp6 = stack.tcp_socket(3);
  std::uint32_t isn4 = 0, isn6 = 0;  // ours, from our SYNs
  bool foreign_fragments = false;    // an IPv6 fragment the harness did not cut came in

  Harness() {
    hosts.add({kPeer4.bytes.data(), kPeer4.size()});
    hosts.add({kPeer6.bytes.data(), kPeer6.size()});
    if (stack.set_addresses({{kOwn4, 24}, {kOwn6, 64}})) std::abort();
    stack.set_default_route_v4(kPeer4);
    stack.set_default_route_v6(kPeer6);
    if (!udp->bind(kUdpPort) ||
        tcp4->connect({kPeer4, kPeerPort4}, kLocalPort) != StackTcp::ConnectResult::Ok ||
        tcp6->connect({kPeer6, kPeerPort6}, kLocalPort) != StackTcp::ConnectResult::Ok) {
      std::abort();
    }
    for (const Bytes& p : out) {
      if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6) isn4 = get32(p, 24);
      if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) isn6 = get32(p, 44);
    }
    out.clear();
  }

  // Hands a packet from the tunnel to the stack.
  void input(const Bytes& packet) {
    hosts.note_source(packet);
    stack.input(packet);
  }

  // Hands over pieces of a datagram whose fragments overlap: reassembly
  // must hand on no datagram meanwhile. Unless an IPv6 fragment that the
  // harness did not cut came in before: with an identification the harness
  // gives its own datagrams, it can make one of them whole before an
  // overlap shows.
  void input_overlapped(const std::vector<Bytes>& pieces) {
    const std::uint64_t before = fuzz::ipv6_datagrams_reassembled();
    for (const Bytes& p : pieces) input(p);
    if (!foreign_fragments && fuzz::ipv6_datagrams_reassembled() != before) {
      std::fprintf(stderr, "the stack reassembled a datagram whose fragments overlap\n");
      std::abort();
    }
  }

  // Makes the step's bytes a packet for the stack (see the top of the file).
  Bytes shape(std::uint8_t flags, std::span<const std::uint8_t> body) const {
    Bytes p(body.begin(), body.end());
    if (flags & kRaw) return p;
    const bool v6 = flags & kV6;
    const std::size_t fixed = v6 ? 40 : 20;
    if (p.size() < fixed) p.resize(fixed);
    const IpAddress& from = v6 ? kPeer6 : kPeer4;
    const IpAddress& to = v6 ? kOwn6 : kOwn4;
    std::size_t at = 0;  // where the upper layer starts
    std::uint8_t proto = 0;
    bool whole = true;  // the upper layer is all here (not a fragment)
    if (v6) {
      p[0] = static_cast<std::uint8_t>(0x60 | (p[0] & 0x0F));
      std::copy_n(from.bytes.begin(), 16, p.begin() + 8);
      std::copy_n(to.bytes.begin(), 16, p.begin() + 24);
      if (!(flags & kKeepLengths)) put16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
      proto = p[6];
      at = 40;
      // Through the extension headers, and an atomic fragment header.
      for (int n = 0; n < 8 && at + 8 <= p.size(); ++n) {
        if (proto == 0 || proto == 43 || proto == 60) {
          const std::size_t next = at + 8 * (std::size_t{p[at + 1]} + 1);
          proto = p[at];
          at = next;
        } else if (proto == 44) {
          whole = (get16(p, at + 2) & 0xFFF9) == 0;
          proto = p[at];
          at += 8;
          if (!whole) break;
        } else {
          break;
        }
      }
    } else {
      p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0F));
      std::copy_n(from.bytes.begin(), 4, p.begin() + 12);
      std::copy_n(to.bytes.begin(), 4, p.begin() + 16);
      if (!(flags & kKeepLengths)) put16(p, 2, static_cast<std::uint32_t>(p.size()));
      proto = p[9];
      at = std::size_t{p[0] & 0x0Fu} * 4;
      whole = (get16(p, 6) & 0x3FFF) == 0;  // neither more fragments nor an offset
    }
    const std::size_t tcp = at;
    if (whole && proto == 6 && tcp + 20 <= p.size() && !(flags & kAbsoluteSeq)) {
      const std::uint32_t isn = v6 ? isn6 : isn4;
      put32(p, tcp + 4, get32(p, tcp + 4) + kPeerIsn);
      put32(p, tcp + 8, get32(p, tcp + 8) + isn);
    }
    const std::size_t udp = at;  // a datagram as long as the IP payload
    if (whole && proto == 17 && udp + 8 <= p.size() && !(flags & kKeepLengths)) {
      put16(p, udp + 4, static_cast<std::uint32_t>(p.size() - udp));
    }
    if (flags & kKeepChecksums) return p;
    if (!v6 && at <= p.size()) {
      put16(p, 10, 0);
      put16(p, 10, fold(sum16(p.data(), std::min(at, p.size()))));
    }
    if (!whole || at > p.size()) return p;
    std::array<std::uint8_t, 32> addresses{};
    const std::size_t n = v6 ? 16 : 4;
    std::copy_n(from.bytes.begin(), n, addresses.begin());
    std::copy_n(to.bytes.begin(), n, addresses.begin() + static_cast<std::ptrdiff_t>(n));
    switch (proto) {
      case 6: fix_checksum(p, at, 16, 6, addresses.data(), 2 * n); break;
      case 17:  // over the datagram its Length delimits, as a sender computes it
        fix_checksum(p, at, 6, 17, addresses.data(), 2 * n, at + 8 <= p.size() ? get16(p, at + 4) : 0);
        break;
      case 1:
        if (!v6) fix_checksum(p, at, 2, 1, nullptr, 0);
        break;
      case 58:
        if (v6) fix_checksum(p, at, 2, 58, addresses.data(), 2 * n);
        break;
      default: break;
    }
    return p;
  }

  // The peer's SYN-ACK with the usual options, which sets a connection up.
  void accept(bool v6) {
    Bytes p(v6 ? 40 : 20, 0);
    p[v6 ? 6 : 9] = 6;
    const Bytes tcp = {
        static_cast<std::uint8_t>((v6 ? kPeerPort6 : kPeerPort4) >> 8), static_cast<std::uint8_t>(v6 ? kPeerPort6 : kPeerPort4),
        0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0x12, 0xFF, 0xFF, 0, 0, 0, 0,
        2, 4, 0x05, 0x64, 1, 3, 3, 7, 4, 2, 0, 0};  // MSS 1380, window scale 7, SACK permitted
    p.insert(p.end(), tcp.begin(), tcp.end());
    if (!v6) p[0] = 0x45;
    put16(p, (v6 ? 40 : 20) + 2, kLocalPort);
    input(shape(v6 ? kV6 : 0, p));
    stack.flush();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t setup = in.u8();
  const bool fragments = setup & kFragmentMode;
  std::uint32_t fragment_id = 1;
  {
    Harness h;
    if (setup & 1) h.accept(false);
    if (setup & 2) h.accept(true);
    std::array<iovec, 8> pieces{};
    std::vector<Bytes> later;  // pieces that wait for the end of the next step
    int steps = 0;
    while (!in.empty() && steps++ < 64) {
      const std::vector<Bytes> waiting = std::move(later);
      later.clear();
      const std::uint8_t op = in.u8();
      StackTcp& tcp = (op & 0x80) ? *h.tcp6 : *h.tcp4;
      switch (op & 0x07) {
        case 4: {  // our side sends
          static const Bytes kData(70000, 'a');
          const std::size_t n = std::size_t{in.u16()} * 2;
          tcp.send({kData.data(), std::min(n, std::min(kData.size(), tcp.send_room()))});
          break;
        }
        case 5:  // our side reads what arrived, and maybe closes its half
          (void)tcp.peek(pieces);
          tcp.consume(tcp.received());
          if (op & 0x40) tcp.shutdown_send();
          break;
        case 6: {  // a datagram out, and those that came in read
          static const Bytes kPayload(4000, 'u');
          const IpEndpoint to{(op & 0x80) ? kPeer6 : kPeer4, 53};
          (void)h.udp->send_to(to, {kPayload.data(), std::min<std::size_t>(in.u16() % 4000, kPayload.size())});
          while (const auto datagram = h.udp->receive()) {
            fuzz::check_delivered_datagram(datagram->source.address.v6, datagram->payload.size());
            h.udp_lengths.check(datagram->payload.size());
          }
          break;
        }
        case 7: h.stack.poll(); break;
        default: {  // a packet from the tunnel
          const std::uint8_t flags = in.u8();
          const auto body = in.bytes(in.u16() % 2048);
          if (!fragments || (flags & kRaw)) {
            const Bytes packet = h.shape(flags, body);
            h.foreign_fragments |= fragment_header_at(packet).has_value();
            h.input(packet);
            break;
          }
          const fuzz::FragmentPlan plan = fuzz::fragment_plan(in);
          const std::uint8_t where = (flags & kOverlap) ? in.u8() : 0;
          Bytes grown(body.begin(), body.end());
          fuzz::grow_to_limit(grown, flags & kV6, plan);
          const Bytes packet = h.shape(flags, grown);
          h.foreign_fragments |= fragment_header_at(packet).has_value();  // left whole, or nested when cut
          std::vector<Bytes> fragments = fuzz::cut_into_fragments(packet, plan, fragment_id);
          // The overlapping piece can take the place of the first two: so
          // that the datagram is not whole before an overlap shows, the
          // first piece comes right before it, and both before the last of
          // the other pieces (or, when those wait, the first piece leads
          // them). Not when a middle piece ends the datagram, as pieces
          // past its end may be all that come after.
          const auto overlap = ((flags & kOverlap) && (flags & kV6) && plan.depth == 0 &&
                                plan.ending != fuzz::Ending::early)
                                   ? overlapping_piece(fragments)
                                   : std::nullopt;
          if (!overlap) {
            for (const Bytes& fragment : fragments) h.input(fragment);
          } else if (flags & kPiecesLater) {
            h.input_overlapped({overlap->across});
            std::rotate(fragments.begin(), fragments.begin() + static_cast<std::ptrdiff_t>(overlap->first),
                        fragments.begin() + static_cast<std::ptrdiff_t>(overlap->first) + 1);
            later = std::move(fragments);
          } else {
            Bytes first = std::move(fragments[overlap->first]);
            fragments.erase(fragments.begin() + static_cast<std::ptrdiff_t>(overlap->first));
            const auto at = fragments.begin() + static_cast<std::ptrdiff_t>(where % fragments.size());
            fragments.insert(at, {std::move(first), overlap->across});
            h.input_overlapped(fragments);
          }
          break;
        }
      }
      h.input_overlapped(waiting);
      h.stack.flush();
      h.out.clear();
    }
    h.input_overlapped(later);
    h.stack.flush();
    h.out.clear();
    // The datagrams the script left unread are checked too.
    while (const auto datagram = h.udp->receive()) h.udp_lengths.check(datagram->payload.size());
    // Datagrams still being reassembled time out now (their maximum ages are
    // 15 and 60 ticks), so that each run starts from the same state. (On a
    // 64-bit machine lwIP keeps the link between the fragments of an IPv6
    // datagram at an unaligned place, where the leak checker cannot see it.)
    for (int tick = 0; tick < 256; ++tick) {
      ip_reass_tmr();
      ip6_reass_tmr();
    }
  }
  // Connections that closed cleanly wait in time-wait for minutes of real
  // time: they go now, so that the next run finds its port free (the stack's
  // end took every other connection with it).
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int) {
  return fuzz::mutate_in_mode(data, size, max_size, kFragmentMode);
}
