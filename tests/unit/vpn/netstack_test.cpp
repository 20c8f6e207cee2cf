// The user-space stack's borders: which packets from the tunnel it takes,
// and which destinations it refuses to send to. A SYN to a closed port of
// the stack's own address draws a RST: that RST is the sign that a packet
// got in.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vpn/netstack.hpp"

namespace pelko::vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t checksum(const Bytes& data, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (data.size() % 2) sum += static_cast<std::uint32_t>(data.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct Segment {
  std::uint16_t from_port = 40000;
  std::uint16_t to_port = 9;
  std::uint32_t seq = 1;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0x02;  // SYN
  std::size_t payload = 0;    // bytes of 'x'
  Bytes options = {};         // a multiple of 4 bytes
  std::uint16_t window = 65535;
};

// The checksum of a TCP or UDP `segment` (its own checksum field zero) over
// the pseudo header of `from` and `to`.
std::uint16_t transport_checksum(const IpAddress& from, const IpAddress& to, std::uint8_t proto,
                                 const Bytes& segment) {
  Bytes pseudo(from.bytes.begin(), from.bytes.begin() + static_cast<std::ptrdiff_t>(from.size()));
  pseudo.insert(pseudo.end(), to.bytes.begin(), to.bytes.begin() + static_cast<std::ptrdiff_t>(to.size()));
  pseudo.insert(pseudo.end(), {0, 0, 0, proto, static_cast<std::uint8_t>(segment.size() >> 8),
                               static_cast<std::uint8_t>(segment.size())});
  pseudo.insert(pseudo.end(), segment.begin(), segment.end());
  return checksum(pseudo);
}

// A TCP segment in an IPv4 or IPv6 packet, with correct checksums.
Bytes tcp_packet(const IpAddress& from, const IpAddress& to, const Segment& seg = {}) {
  Bytes tcp(20, 0);
  put16(tcp, 0, seg.from_port);
  put16(tcp, 2, seg.to_port);
  put32(tcp, 4, seg.seq);
  put32(tcp, 8, seg.ack);
  tcp[12] = static_cast<std::uint8_t>((5 + seg.options.size() / 4) << 4);  // header length
  tcp[13] = seg.flags;
  put16(tcp, 14, seg.window);
  tcp.insert(tcp.end(), seg.options.begin(), seg.options.end());
  tcp.insert(tcp.end(), seg.payload, 'x');
  put16(tcp, 16, transport_checksum(from, to, 6, tcp));
  Bytes packet;
  if (!from.v6) {
    packet.assign(20, 0);
    packet[0] = 0x45;
    put16(packet, 2, static_cast<std::uint32_t>(20 + tcp.size()));
    packet[8] = 64;
    packet[9] = 6;
    std::copy_n(from.bytes.begin(), 4, packet.begin() + 12);
    std::copy_n(to.bytes.begin(), 4, packet.begin() + 16);
    put16(packet, 10, checksum(packet));
  } else {
    packet.assign(40, 0);
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint32_t>(tcp.size()));
    packet[6] = 6;
    packet[7] = 64;
    std::copy_n(from.bytes.begin(), 16, packet.begin() + 8);
    std::copy_n(to.bytes.begin(), 16, packet.begin() + 24);
  }
  packet.insert(packet.end(), tcp.begin(), tcp.end());
  return packet;
}

Bytes syn(const IpAddress& from, const IpAddress& to) { return tcp_packet(from, to); }

// A stack on 10.9.0.2/24 and fd00::2/64 that records what it emits.
struct Stack {
  std::vector<Bytes> out;
  NetStack stack{[this](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); },
                 [](std::uint64_t) {}};
  Stack() {
    EXPECT_FALSE(stack.set_addresses({{ip("10.9.0.2"), 24}, {ip("fd00::2"), 64}}));
    stack.set_default_route_v4(ip("10.9.0.1"));
    stack.set_default_route_v6(ip("fd00::1"));
  }
};

TEST(StackBorder, PacketsFromMartianOrOwnSourcesAreDropped) {
  struct Case {
    const char* source;
    const char* destination;
    bool answered;
  };
  const Case cases[] = {
      {"10.9.0.1", "10.9.0.2", true},       {"fd00::1", "fd00::2", true},
      {"127.0.0.1", "10.9.0.2", false},     {"127.0.0.2", "10.9.0.2", false},
      {"10.9.0.2", "10.9.0.2", false},      {"0.0.0.0", "10.9.0.2", false},
      {"224.0.0.5", "10.9.0.2", false},     {"255.255.255.255", "10.9.0.2", false},
      {"::1", "fd00::2", false},            {"fd00::2", "fd00::2", false},
      {"ff02::1", "fd00::2", false},        {"::", "fd00::2", false},
      {"::ffff:127.0.0.1", "fd00::2", false}, {"10.9.0.1", "10.9.0.3", false},
      {"10.9.0.1", "10.9.0.255", false},    {"fd00::1", "ff02::1", false},
  };
  Stack s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    s.out.clear();
    s.stack.input(syn(ip(c.source), ip(c.destination)));
    if (!c.answered) {
      EXPECT_TRUE(s.out.empty());
      continue;
    }
    ASSERT_EQ(s.out.size(), 1u);
    const Bytes& rst = s.out[0];
    const std::size_t tcp_at = ip(c.source).v6 ? 40 : 20;
    ASSERT_GT(rst.size(), tcp_at + 13);
    EXPECT_TRUE(rst[tcp_at + 13] & 0x04);  // RST
  }
}

// An IPv6 packet from fd00::1 to fd00::2 whose first Next Header is `next`.
Bytes ip6_packet(std::uint8_t next, const Bytes& payload) {
  Bytes packet(40, 0);
  packet[0] = 0x60;
  put16(packet, 4, static_cast<std::uint32_t>(payload.size()));
  packet[6] = next;
  packet[7] = 64;
  const IpAddress from = ip("fd00::1"), to = ip("fd00::2");
  std::copy_n(from.bytes.begin(), 16, packet.begin() + 8);
  std::copy_n(to.bytes.begin(), 16, packet.begin() + 24);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The stack still takes packets in: a SYN to a closed port draws a RST.
void expect_serving(Stack& s) {
  for (const char* peer : {"10.9.0.1", "fd00::1"}) {
    s.stack.flush();  // an acknowledgement held back before
    s.out.clear();
    const IpAddress from = ip(peer);
    s.stack.input(syn(from, ip(from.v6 ? "fd00::2" : "10.9.0.2")));
    ASSERT_EQ(s.out.size(), 1u) << peer;
    EXPECT_TRUE(s.out[0][(from.v6 ? 40 : 20) + 13] & 0x04) << peer;  // RST
  }
}

// A connection from the stack to `peer` port 80, taken to Established by a
// SYN-ACK from sequence number 5000 with these options and window; returns
// the socket and our initial sequence number.
std::pair<std::unique_ptr<StackTcp>, std::uint32_t> established(Stack& s, const IpAddress& peer,
                                                                std::uint16_t local_port, Bytes options = {},
                                                                std::uint16_t window = 65535) {
  const IpAddress own = ip(peer.v6 ? "fd00::2" : "10.9.0.2");
  s.out.clear();
  auto tcp = s.stack.tcp_socket(1);
  EXPECT_EQ(tcp->connect({peer, 80}, local_port), StackTcp::ConnectResult::Ok);
  EXPECT_EQ(s.out.size(), 1u);
  const std::uint32_t isn = s.out.empty() ? 0 : get32(s.out[0], peer.v6 ? 44 : 24);
  s.stack.input(tcp_packet(peer, own, Segment{80, local_port, 5000, isn + 1, 0x12, 0, std::move(options), window}));
  EXPECT_EQ(tcp->state(), StackTcp::State::Established);
  return {std::move(tcp), isn};
}

// Extension headers that do not fit in the packet (or an option whose length
// byte lies past its header) are dropped without being read past the packet's
// end; the sanitizer build ended on each of these before.
TEST(StackBorder, Ipv6ExtensionHeadersThatDoNotFitAreDropped) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const std::uint8_t kNoNext = 59;
  const Case cases[] = {
      {"hop-by-hop, empty payload", ip6_packet(0, {})},
      {"routing, empty payload", ip6_packet(43, {})},
      {"destination options, empty payload", ip6_packet(60, {})},
      {"hop-by-hop, 4 of its 8 bytes", ip6_packet(0, {kNoNext, 0, 1, 0})},
      {"routing, 7 of its 8 bytes", ip6_packet(43, {kNoNext, 0, 0, 0, 0, 0, 0})},
      {"destination options, 8 of its 16 bytes", ip6_packet(60, {kNoNext, 1, 1, 4, 0, 0, 0, 0})},
      {"hop-by-hop, then an empty routing header", ip6_packet(0, {43, 0, 1, 4, 0, 0, 0, 0})},
      // Pad1 five times, then a PadN whose length byte would be the 9th.
      {"hop-by-hop, option type in its last byte", ip6_packet(0, {kNoNext, 0, 0, 0, 0, 0, 0, 1})},
      {"destination options, option type in its last byte", ip6_packet(60, {kNoNext, 0, 0, 0, 0, 0, 0, 1})},
  };
  Stack s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.out.clear();
    s.stack.input(c.packet);
    s.stack.flush();
    EXPECT_TRUE(s.out.empty());
    expect_serving(s);
  }
}

// An 8-byte Hop-by-Hop or Destination Options header naming `next` (PadN).
Bytes options_header(std::uint8_t next) { return {next, 0, 1, 4, 0, 0, 0, 0}; }

// The fragmentable part of an IPv6 datagram from fd00::1 to fd00::2: a SYN
// with 40 bytes of data (60 bytes) to a closed port, which draws a RST.
Bytes syn6_segment() {
  const Bytes packet = tcp_packet(ip("fd00::1"), ip("fd00::2"), Segment{.payload = 40});
  return Bytes(packet.begin() + 40, packet.end());
}

// Bytes [from, to) of `part` behind a Fragment header (Next Header `next`,
// identification `id`), itself behind the extension headers `before`, the
// first of which the IPv6 header names `first` (the last names 44).
struct Fragment {
  std::size_t from, to;
  bool more;
  std::uint8_t next = 6;
};
Bytes fragment6(const Bytes& part, const Fragment& f, std::uint32_t id, std::uint8_t first = 44,
                const Bytes& before = {}) {
  Bytes payload = before;
  payload.insert(payload.end(), {f.next, 0, 0, 0, 0, 0, 0, 0});
  put16(payload, before.size() + 2, static_cast<std::uint32_t>(f.from | (f.more ? 1 : 0)));
  put32(payload, before.size() + 4, id);
  payload.insert(payload.end(), part.begin() + static_cast<std::ptrdiff_t>(f.from),
                 part.begin() + static_cast<std::ptrdiff_t>(f.to));
  return ip6_packet(first, payload);
}

// What the stack sent back to fd00::1: RSTs (the datagram got in) and ICMPv6
// Parameter Problems.
struct Answers {
  int rst = 0;
  int parameter_problem = 0;
  int other = 0;
};
Answers answers(const std::vector<Bytes>& out) {
  Answers a;
  for (const Bytes& p : out) {
    if (p.size() >= 60 && p[6] == 6 && (p[53] & 0x04)) {
      ++a.rst;
    } else if (p.size() >= 48 && p[6] == 58 && p[40] == 4) {
      ++a.parameter_problem;
    } else {
      ++a.other;
    }
  }
  return a;
}

// A Hop-by-Hop header belongs right after the IPv6 header: in a fragmented
// datagram that is in front of the Fragment header, and the reassembled
// datagram is taken (it was refused as not first, with a Parameter Problem).
// Anywhere else it is refused: behind a Destination Options header, or
// behind the Fragment header, where only the first fragment's Next Header
// counts.
TEST(StackBorder, HopByHopHeaderOfAFragmentedDatagramIsTakenWhereItBelongs) {
  const std::uint8_t kHopByHop = 0, kTcp = 6, kFragment = 44, kDestination = 60;
  const Bytes syn = syn6_segment();
  Bytes hop_by_hop_syn = options_header(kTcp);  // a fragmentable part that starts with Hop-by-Hop
  hop_by_hop_syn.insert(hop_by_hop_syn.end(), syn.begin(), syn.end());
  Bytes hop_by_hop_then_destination = options_header(kDestination);
  const Bytes destination = options_header(kFragment);
  hop_by_hop_then_destination.insert(hop_by_hop_then_destination.end(), destination.begin(), destination.end());
  Bytes unfragmented = options_header(kHopByHop);  // behind Destination Options
  const Bytes hop_by_hop = options_header(kTcp);
  unfragmented.insert(unfragmented.end(), hop_by_hop.begin(), hop_by_hop.end());
  unfragmented.insert(unfragmented.end(), syn.begin(), syn.end());
  const Fragment first{0, 24, true}, last{24, 60, false};
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    bool taken;
  };
  const Case cases[] = {
      {"hop-by-hop in front of the fragment header",
       {fragment6(syn, first, 1, kHopByHop, options_header(kFragment)),
        fragment6(syn, last, 1, kHopByHop, options_header(kFragment))},
       true},
      {"the last fragment first",
       {fragment6(syn, last, 2, kHopByHop, options_header(kFragment)),
        fragment6(syn, first, 2, kHopByHop, options_header(kFragment))},
       true},
      {"hop-by-hop and destination options in front of the fragment header",
       {fragment6(syn, first, 3, kHopByHop, hop_by_hop_then_destination),
        fragment6(syn, last, 3, kHopByHop, hop_by_hop_then_destination)},
       true},
      {"a later fragment's fragment header names hop-by-hop",
       {fragment6(syn, Fragment{24, 60, false, kHopByHop}, 4), fragment6(syn, first, 4)},
       true},
      {"hop-by-hop behind the fragment header",
       {fragment6(hop_by_hop_syn, Fragment{0, 24, true, kHopByHop}, 5),
        fragment6(hop_by_hop_syn, Fragment{24, 68, false, kHopByHop}, 5)},
       false},
      {"hop-by-hop behind destination options, unfragmented", {ip6_packet(kDestination, unfragmented)}, false},
  };
  Stack s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.out.clear();
    for (const Bytes& packet : c.packets) s.stack.input(packet);
    s.stack.flush();
    const Answers a = answers(s.out);
    EXPECT_EQ(a.rst, c.taken ? 1 : 0);
    EXPECT_EQ(a.parameter_problem, c.taken ? 0 : 1);
    EXPECT_EQ(a.other, 0);
    expect_serving(s);
  }
}

// Fragments of one datagram that overlap discard it whole, silently, with
// its fragments that come later; an exact duplicate (the same place, length,
// More Fragments flag and bytes) is dropped on its own. Before, the
// overlapping fragment alone was dropped and the datagram delivered.
TEST(StackBorder, OverlappingIpv6FragmentsDiscardTheDatagram) {
  const Bytes syn = syn6_segment();
  Bytes altered = syn;
  altered[23] ^= 0xFF;  // the first piece's last byte
  struct Piece {
    Fragment fragment;
    bool altered = false;
  };
  const Piece a{{0, 24, true}}, b{{24, 48, true}}, c{{48, 60, false}};
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool taken;
  };
  const Case cases[] = {
      {"whole", {a, b, c}, true},
      {"exact duplicate", {a, a, b, c}, true},
      {"exact duplicate of the last", {c, c, a, b}, true},
      {"overlapping the one before", {a, {{16, 40, true}}, b, c}, false},
      {"overlapping the one after", {b, {{16, 32, true}}, a, c}, false},
      {"covering one", {b, {{16, 56, true}}, a, c}, false},
      {"same offset, shorter", {a, {{0, 16, true}}, b, c}, false},
      {"same offset and length, other bytes", {a, {a.fragment, true}, b, c}, false},
      {"same place, claiming to be the last", {b, {{24, 48, false}}, a, c}, false},
      {"overlap, then every fragment again", {a, {{16, 40, true}}, a, b, c}, false},
  };
  Stack s;
  std::uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    s.out.clear();
    for (const Piece& piece : c.pieces) s.stack.input(fragment6(piece.altered ? altered : syn, piece.fragment, id));
    s.stack.flush();
    const Answers answered = answers(s.out);
    EXPECT_EQ(answered.rst, c.taken ? 1 : 0);
    EXPECT_EQ(answered.parameter_problem + answered.other, 0);
    expect_serving(s);
  }
  // More discarded datagrams than the stack keeps the marks of (128): the
  // oldest give way, silently, and whole datagrams get through again, also
  // one under the first discarded datagram's identification.
  s.out.clear();
  const std::uint32_t first_discarded = id + 1;
  for (int n = 0; n < 300; ++n) {
    ++id;
    s.stack.input(fragment6(syn, a.fragment, id));
    s.stack.input(fragment6(syn, {16, 40, true}, id));
  }
  s.stack.flush();
  EXPECT_TRUE(s.out.empty());
  for (const std::uint32_t whole : {id + 1, first_discarded}) {
    s.out.clear();
    for (const Piece& piece : {a, b, c}) s.stack.input(fragment6(syn, piece.fragment, whole));
    EXPECT_EQ(answers(s.out).rst, 1) << whole;
  }
  expect_serving(s);
}

// An 8-byte IPv6 Fragment header.
Bytes fragment_header(std::uint8_t next, std::size_t offset, bool more, std::uint32_t id) {
  Bytes h = {next, 0, 0, 0, 0, 0, 0, 0};
  put16(h, 2, static_cast<std::uint32_t>(offset | (more ? 1 : 0)));
  put32(h, 4, id);
  return h;
}

// Bytes [from, to) of `part` (a datagram's payload of protocol `proto`) in an
// IPv4 fragment from 10.9.0.1 to 10.9.0.2.
Bytes fragment4(const Bytes& part, std::size_t from, std::size_t to, bool more, std::uint16_t id,
                std::uint8_t proto = 6) {
  Bytes packet(20, 0);
  packet[0] = 0x45;
  put16(packet, 2, static_cast<std::uint32_t>(20 + to - from));
  put16(packet, 4, id);
  put16(packet, 6, static_cast<std::uint32_t>(from / 8 | (more ? 0x2000 : 0)));
  packet[8] = 64;
  packet[9] = proto;
  const IpAddress source = ip("10.9.0.1"), destination = ip("10.9.0.2");
  std::copy_n(source.bytes.begin(), 4, packet.begin() + 12);
  std::copy_n(destination.bytes.begin(), 4, packet.begin() + 16);
  put16(packet, 10, checksum(packet));
  packet.insert(packet.end(), part.begin() + static_cast<std::ptrdiff_t>(from),
                part.begin() + static_cast<std::ptrdiff_t>(to));
  return packet;
}

// A datagram with a second Fragment header, as one whose reassembled payload
// is again a fragment, is dropped, silently, whichever order its fragments
// come in: a deliberate departure from RFC 8200, whose section 4.1 asks a
// receiver to process extension headers however often they occur (senders
// put each in once). Before, the second reassembly measured the distance
// between two buffers and an assertion ended the process. IPv4 has no such
// header: a fragment cut again on its way is reassembled like any other,
// and a datagram that carries a fragment of another one (IP in IP) is
// answered as a protocol the stack does not speak. After each, the stack
// still serves.
TEST(StackBorder, FragmentsOfFragmentsLeaveTheStackServing) {
  const std::uint8_t kTcp = 6, kFragment = 44;
  const Bytes syn = syn6_segment();
  // The two fragments of a SYN (identification 7), each the payload of an
  // outer datagram that is itself fragmented.
  Bytes inner_first = fragment_header(kTcp, 0, true, 7);
  inner_first.insert(inner_first.end(), syn.begin(), syn.begin() + 24);
  Bytes inner_last = fragment_header(kTcp, 24, false, 7);
  inner_last.insert(inner_last.end(), syn.begin() + 24, syn.end());
  const auto outer = [&](const Bytes& inner, std::size_t cut, std::uint32_t id) {
    return std::vector<Bytes>{fragment6(inner, Fragment{0, cut, true, kFragment}, id),
                              fragment6(inner, Fragment{cut, inner.size(), false, kFragment}, id)};
  };
  const auto reversed = [](std::vector<Bytes> packets) {
    std::reverse(packets.begin(), packets.end());
    return packets;
  };
  const auto joined = [](std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Whole: an atomic Fragment header (offset 0, no more fragments) in front.
  Bytes atomic_first = fragment_header(kFragment, 0, false, 9);
  const Bytes first_fragment = fragment6(syn, Fragment{0, 24, true}, 10);
  atomic_first.insert(atomic_first.end(), first_fragment.begin() + 40, first_fragment.end());

  const Bytes syn4 = [] {
    const Bytes packet = tcp_packet(ip("10.9.0.1"), ip("10.9.0.2"), Segment{.payload = 40});
    return Bytes(packet.begin() + 20, packet.end());
  }();
  // [0, 32) cut again into [0, 24) and [24, 32), then [32, 60). (A first
  // fragment too short for the TCP header is not taken.)
  const std::vector<Bytes> refragmented = {fragment4(syn4, 0, 24, true, 20), fragment4(syn4, 24, 32, true, 20),
                                           fragment4(syn4, 32, 60, false, 20)};
  // IP in IP: the first fragment of the SYN inside a fragmented datagram.
  const Bytes inner4 = fragment4(syn4, 0, 32, true, 21);
  const std::vector<Bytes> ip_in_ip = {fragment4(inner4, 0, 16, true, 22, 4),
                                       fragment4(inner4, 16, inner4.size(), false, 22, 4)};

  enum class Seen { nothing, rst, protocol_unreachable };
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    Seen seen;
  };
  const Case cases[] = {
      {"IPv6, a first fragment reassembled, in order", outer(inner_first, 8, 1), Seen::nothing},
      {"IPv6, a first fragment reassembled, reversed", reversed(outer(inner_first, 8, 2)), Seen::nothing},
      {"IPv6, both fragments nested, in order", joined(outer(inner_first, 16, 3), outer(inner_last, 16, 4)),
       Seen::nothing},
      {"IPv6, both fragments nested, reversed",
       reversed(joined(outer(inner_first, 16, 5), outer(inner_last, 16, 6))), Seen::nothing},
      {"IPv6, an atomic fragment in front of a first fragment",
       {ip6_packet(kFragment, atomic_first), fragment6(syn, Fragment{24, 60, false}, 10)},
       Seen::nothing},
      {"IPv4, fragments cut again, in order", refragmented, Seen::rst},
      {"IPv4, fragments cut again, reversed", reversed(refragmented), Seen::rst},
      {"IPv4, a fragment inside a fragmented datagram, in order", ip_in_ip, Seen::protocol_unreachable},
      {"IPv4, a fragment inside a fragmented datagram, reversed", reversed(ip_in_ip), Seen::protocol_unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    for (const Bytes& packet : c.packets) s.stack.input(packet);
    s.stack.flush();
    switch (c.seen) {
      case Seen::nothing: EXPECT_TRUE(s.out.empty()); break;
      case Seen::rst:
        ASSERT_EQ(s.out.size(), 1u);
        EXPECT_TRUE(s.out[0][9] == 6 && (s.out[0][33] & 0x04));
        break;
      case Seen::protocol_unreachable:
        ASSERT_EQ(s.out.size(), 1u);
        EXPECT_EQ(s.out[0][9], 1);  // ICMP
        EXPECT_EQ(s.out[0][20], 3);  // destination unreachable
        EXPECT_EQ(s.out[0][21], 2);  // protocol
        break;
    }
    expect_serving(s);
  }
}

// A reassembled datagram that names a protocol the stack does not speak
// draws a Parameter Problem whose pointer counts from the reassembled
// datagram's own IPv6 header (its Next Header field, byte 6), whichever
// fragment came last; it counted from the last fragment's buffer before.
TEST(StackBorder, ParameterProblemOfAReassembledDatagramPointsIntoIt) {
  const std::uint8_t kUnknown = 253;
  const Bytes syn = syn6_segment();
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    Stack s;
    std::vector<Bytes> packets = {fragment6(syn, Fragment{0, 24, true, kUnknown}, 40),
                                  fragment6(syn, Fragment{24, 60, false, kUnknown}, 40)};
    if (reversed) std::reverse(packets.begin(), packets.end());
    for (const Bytes& packet : packets) s.stack.input(packet);
    s.stack.flush();
    ASSERT_EQ(s.out.size(), 1u);
    const Bytes& problem = s.out[0];
    ASSERT_GE(problem.size(), 48u + 40u);
    EXPECT_EQ(problem[6], 58);   // ICMPv6
    EXPECT_EQ(problem[40], 4);   // Parameter Problem
    EXPECT_EQ(problem[41], 1);   // unrecognised Next Header
    EXPECT_EQ(get32(problem, 44), 6u);
    EXPECT_EQ(problem[48 + 6], kUnknown);  // the reassembled header, quoted
    // with the reassembled payload's length (it came out 8 bytes short)
    EXPECT_EQ(std::size_t{problem[48 + 4]} << 8 | problem[48 + 5], syn.size());
    expect_serving(s);
  }
}

// A TCP exchange with each peer: a connection from the stack, the peer's
// data received, and the stack's data sent.
void expect_exchange(Stack& s, std::uint16_t local_port) {
  for (const char* peer_text : {"10.9.0.1", "fd00::1"}) {
    SCOPED_TRACE(peer_text);
    const IpAddress peer = ip(peer_text), own = ip(peer.v6 ? "fd00::2" : "10.9.0.2");
    auto [tcp, isn] = established(s, peer, local_port);
    s.stack.input(tcp_packet(peer, own, Segment{80, local_port, 5001, isn + 1, 0x18, 100}));
    EXPECT_EQ(tcp->received(), 100u);
    s.out.clear();
    EXPECT_EQ(tcp->send(Bytes(100, 'd')), 100u);
    s.stack.flush();
    const std::size_t tcp_at = peer.v6 ? 40 : 20;
    EXPECT_TRUE(std::any_of(s.out.begin(), s.out.end(), [&](const Bytes& p) { return p.size() == tcp_at + 20 + 100; }));
  }
}

// The IP payload of a UDP datagram from port 5000 to `port`: its header and
// `size` bytes of payload, then `trailing` bytes behind it. Its Length says
// `length` (by default its own, 8 + `size`), and its checksum for `from` ->
// `to` covers what `sum` says.
struct UdpShape {
  std::size_t trailing = 0;
  std::optional<std::uint16_t> length = std::nullopt;
  // The bytes the Length takes in (as a sender computes it), every byte of
  // the IP payload (with its length in the pseudo header), or none (0).
  enum class Sum { datagram, everything, none } sum = Sum::datagram;
};
Bytes udp_part(const IpAddress& from, const IpAddress& to, std::uint16_t port, std::size_t size,
               const UdpShape& shape = {}) {
  Bytes udp(8, 0);
  put16(udp, 0, 5000);
  put16(udp, 2, port);
  const std::size_t length = shape.length.value_or(8 + size);
  put16(udp, 4, static_cast<std::uint32_t>(length));
  for (std::size_t i = 0; i < size + shape.trailing; ++i) udp.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
  if (shape.sum == UdpShape::Sum::none) return udp;
  const bool whole = shape.sum == UdpShape::Sum::everything || length > udp.size();
  const std::uint16_t sum = transport_checksum(
      from, to, 17, whole ? udp : Bytes(udp.begin(), udp.begin() + static_cast<std::ptrdiff_t>(length)));
  put16(udp, 6, sum == 0 ? 0xFFFF : sum);
  return udp;
}

// `part` cut into IPv6 fragments of `unit` bytes of it each, behind the
// extension headers `before` (the first of which the IPv6 header names
// `first`) and a Fragment header naming UDP. By default, packets of 1,280
// bytes.
std::vector<Bytes> fragments6_of(const Bytes& part, std::uint32_t id, std::uint8_t first = 44, const Bytes& before = {},
                                 std::size_t unit = 0) {
  if (unit == 0) unit = 1280 - 40 - before.size() - 8;
  std::vector<Bytes> out;
  for (std::size_t from = 0; from < part.size(); from += unit) {
    const std::size_t to = std::min(from + unit, part.size());
    out.push_back(fragment6(part, Fragment{from, to, to < part.size(), 17}, id, first, before));
  }
  return out;
}

// Destination Options headers of `bytes` bytes in all (2,048 each: PadN
// options), the last naming `next`.
Bytes destination_options(std::size_t bytes, std::uint8_t next) {
  Bytes out;
  for (std::size_t left = bytes; left > 0; left -= 2048) {
    Bytes h(2048, 0);
    h[0] = left > 2048 ? 60 : next;
    h[1] = 255;  // 2,048 bytes
    for (std::size_t at = 2; at + 1 < h.size(); at += 2 + h[at + 1]) {
      h[at] = 1;
      h[at + 1] = static_cast<std::uint8_t>(std::min<std::size_t>(255, h.size() - at - 2));
    }
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

// A UDP datagram in legal fragments whose whole packet would pass 65,535
// bytes (lwIP keeps a packet's length in 16 bits) is dropped, in order and
// reversed, and the stack serves on; one that fits is delivered whole. IPv6:
// a reassembled payload of up to 65,495 bytes, with or without a
// Destination Options header in front of the Fragment header (RFC 8200
// allows 65,535: a deliberate limit). Above that the move back to the IPv6
// header failed an assertion, or the chain's length wrapped and the
// datagram was taken. IPv4 reassembles up to its own limit (65,515 bytes of
// data behind the 20-byte header); a fragment past the last one's end that
// reached further wrapped the chain's length too, and is dropped now (the
// datagram its last fragment ends is delivered). Headers of 32 KiB in front
// of the Fragment header are taken (a signed 16-bit count of them failed
// the assertion).
TEST(StackBorder, DatagramsLongerThanOnePacketAreDropped) {
  const std::uint8_t kFragment = 44, kDestination = 60;
  const IpAddress peer4 = ip("10.9.0.1"), own4 = ip("10.9.0.2"), peer6 = ip("fd00::1"), own6 = ip("fd00::2");
  const std::uint16_t kPort = 7000;
  struct Case {
    std::string name;
    Bytes part;  // the datagram's fragmentable part: the UDP header and its payload
    // Its fragments, in order, under an identification.
    std::function<std::vector<Bytes>(const Bytes& part, std::uint32_t id)> fragments;
    std::size_t delivered;  // payload bytes the socket receives (from the part's ninth byte); 0 for none
  };
  std::vector<Case> cases;
  const Bytes options = options_header(kFragment);
  for (const std::size_t payload : {65495, 65496, 65520, 65535}) {
    for (const bool with_options : {false, true}) {
      const std::size_t before = with_options ? options.size() : 0;
      Bytes part = udp_part(peer6, own6, kPort, payload - before - 8);
      const std::size_t delivered = payload <= 65495 ? part.size() - 8 : 0;
      cases.push_back({"IPv6, payload " + std::to_string(payload) + (with_options ? ", destination options" : ""),
                       std::move(part),
                       [&, with_options](const Bytes& p, std::uint32_t id) {
                         return fragments6_of(p, id, with_options ? kDestination : kFragment,
                                              with_options ? options : Bytes{});
                       },
                       delivered});
    }
  }
  const Bytes long_headers = destination_options(16 * 2048, kFragment);
  cases.push_back({"IPv6, 32 KiB of destination options in front of the fragment header",
                   udp_part(peer6, own6, kPort, 100),
                   [&](const Bytes& p, std::uint32_t id) { return fragments6_of(p, id, kDestination, long_headers, 48); },
                   100});
  cases.push_back({"IPv4, a packet of 65,535 bytes", udp_part(peer4, own4, kPort, 65515 - 8),
                   [](const Bytes& p, std::uint32_t id) {
                     std::vector<Bytes> out;
                     for (std::size_t from = 0; from < p.size(); from += 1400) {
                       const std::size_t to = std::min(from + 1400, p.size());
                       out.push_back(fragment4(p, from, to, to < p.size(), static_cast<std::uint16_t>(id), 17));
                     }
                     return out;
                   },
                   65515 - 8});
  // [8, 16) ends the datagram (its UDP Length says so); [16, 65531) lies
  // past its end and reaches past 65,515 bytes. No UDP checksum (IPv4 allows
  // that).
  const Bytes past_the_end =
      udp_part(peer4, own4, kPort, 8, UdpShape{.trailing = 65531 - 16, .sum = UdpShape::Sum::none});
  cases.push_back({"IPv4, a fragment past the last one's end", past_the_end,
                   [](const Bytes& p, std::uint32_t id) {
                     const auto id16 = static_cast<std::uint16_t>(id);
                     return std::vector<Bytes>{fragment4(p, 0, 8, true, id16, 17),
                                               fragment4(p, 16, 65531, true, id16, 17),
                                               fragment4(p, 8, 16, false, id16, 17)};
                   },
                   8});
  Stack s;
  auto udp = s.stack.udp_socket(9, 4, 1 << 20);
  ASSERT_TRUE(udp->bind(kPort));
  std::uint32_t id = 500;  // a fresh one each time: a dropped datagram's later fragments are dropped too
  std::uint16_t local_port = 11000;
  for (const auto& c : cases) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(c.name + (reversed ? ", reversed" : ", in order"));
      std::vector<Bytes> packets = c.fragments(c.part, ++id);
      if (reversed) std::reverse(packets.begin(), packets.end());
      s.out.clear();
      for (const Bytes& packet : packets) s.stack.input(packet);
      s.stack.flush();
      const auto datagram = udp->receive();
      EXPECT_EQ(datagram ? datagram->payload.size() : 0, c.delivered);
      if (datagram && datagram->payload.size() == c.delivered) {
        EXPECT_TRUE(std::equal(datagram->payload.begin(), datagram->payload.end(), c.part.begin() + 8));
      }
      EXPECT_FALSE(udp->receive());
      EXPECT_TRUE(s.out.empty());  // nothing is answered
      expect_exchange(s, ++local_port);
    }
  }
}

// A UDP datagram is as long as its Length says (RFC 768), and an IP datagram
// ends where its last fragment ends. Bytes behind the datagram in its IP
// payload are cut off, and its checksum covers the datagram alone; a Length
// under 8 or past the IP payload drops it. A fragment past the last one's
// end, whenever it comes, is no part of the datagram; a middle fragment that
// says it is the last ends the datagram there, short of its Length, which
// drops it; and a second last fragment that ends elsewhere is dropped
// (IPv4) or discards the datagram (IPv6). Before, the datagram was
// delivered with everything its IP payload or its fragments held (120 bytes
// for a 100-byte datagram with 20 bytes behind it), or cut short.
TEST(StackBorder, DeliveredDatagramsAreAsLongAsTheirUdpLength) {
  const std::uint16_t kPort = 7100;
  using Sum = UdpShape::Sum;
  struct Piece {
    std::size_t from, to;
    bool more;
  };
  struct Case {
    std::string name;
    bool v6;
    std::size_t size;  // the datagram's payload behind its header
    UdpShape shape;
    std::vector<Piece> pieces;             // its fragments, in the order they come; none: one packet
    std::optional<std::size_t> delivered;  // the payload bytes the socket gets, if any
  };
  std::vector<Case> cases;
  for (const bool v6 : {false, true}) {
    const std::string family = v6 ? "IPv6, " : "IPv4, ";
    const auto add = [&](std::string name, std::size_t size, UdpShape shape, std::vector<Piece> pieces,
                         std::optional<std::size_t> delivered) {
      cases.push_back({family + name, v6, size, shape, std::move(pieces), delivered});
    };
    add("as long as the IP payload", 100, {}, {}, 100);
    add("20 bytes behind it", 100, {.trailing = 20}, {}, 100);
    if (!v6) add("20 bytes behind it, no checksum", 100, {.trailing = 20, .sum = Sum::none}, {}, 100);
    add("20 bytes behind it, the checksum over them too", 100, {.trailing = 20, .sum = Sum::everything}, {},
        std::nullopt);
    add("Length 8, 20 bytes behind it", 0, {.trailing = 20}, {}, 0);
    for (const std::uint16_t length : {0, 7}) {
      add("Length " + std::to_string(length), 100, {.trailing = 20, .length = length, .sum = Sum::everything}, {},
          std::nullopt);
    }
    add("Length past the IP payload", 100, {.trailing = 20, .length = 129, .sum = Sum::everything}, {},
        std::nullopt);
    // A datagram of 112 bytes and a fragment of 16 more past its end.
    const std::pair<const char*, std::vector<Piece>> past_the_end[] = {
        {"in order", {{0, 64, true}, {64, 112, false}, {112, 128, true}}},
        {"reversed", {{112, 128, true}, {64, 112, false}, {0, 64, true}}},
        {"before the last", {{0, 64, true}, {112, 128, true}, {64, 112, false}}},
    };
    for (const auto& [order, pieces] : past_the_end) {
      add(std::string("a fragment past the last one's end, ") + order, 104, {.trailing = 16}, pieces, 104);
      add(std::string("a fragment past the last one's end, the Length and checksum taking it in, ") + order, 120, {},
          pieces, std::nullopt);
    }
    // A datagram of 128 bytes whose middle fragment says it is the last.
    const Piece first{0, 48, true}, middle_last{48, 96, false}, last{96, 128, false};
    add("a middle fragment says it is the last", 120, {}, {first, middle_last, {96, 128, true}}, std::nullopt);
    if (!v6) {
      add("a middle fragment says it is the last, no checksum", 120, {.sum = Sum::none},
          {first, middle_last, {96, 128, true}}, std::nullopt);
    }
    add("a middle fragment says it is the last, reversed", 120, {}, {{96, 128, true}, middle_last, first},
        std::nullopt);
    add("two last fragments", 120, {}, {first, middle_last, last}, std::nullopt);
    add("two last fragments, the true one first", 120, {}, {last, middle_last, first}, std::nullopt);
    add("two last fragments, the false one first", 120, {}, {middle_last, last, first}, std::nullopt);
  }
  const IpAddress peer4 = ip("10.9.0.1"), own4 = ip("10.9.0.2"), peer6 = ip("fd00::1"), own6 = ip("fd00::2");
  Stack s;
  auto udp = s.stack.udp_socket(9, 4, 1 << 16);
  ASSERT_TRUE(udp->bind(kPort));
  std::uint16_t id = 3000;  // a fresh one for each datagram
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes part = udp_part(c.v6 ? peer6 : peer4, c.v6 ? own6 : own4, kPort, c.size, c.shape);
    ++id;
    std::vector<Bytes> packets;
    if (c.pieces.empty()) {
      packets.push_back(c.v6 ? ip6_packet(17, part) : fragment4(part, 0, part.size(), false, id, 17));
    }
    for (const Piece& piece : c.pieces) {
      packets.push_back(c.v6 ? fragment6(part, Fragment{piece.from, piece.to, piece.more, 17}, id)
                             : fragment4(part, piece.from, piece.to, piece.more, id, 17));
    }
    s.out.clear();
    for (const Bytes& packet : packets) s.stack.input(packet);
    s.stack.flush();
    const auto datagram = udp->receive();
    EXPECT_EQ(datagram ? std::optional(datagram->payload.size()) : std::nullopt, c.delivered);
    if (datagram && datagram->payload.size() <= part.size() - 8) {
      EXPECT_TRUE(std::equal(datagram->payload.begin(), datagram->payload.end(), part.begin() + 8));
    }
    EXPECT_FALSE(udp->receive());
    EXPECT_TRUE(s.out.empty());  // nothing is answered
  }
  expect_serving(s);
}

// A datagram stays given up while other datagrams press on reassembly,
// whether its fragments overlapped before the pressure or it held only the
// fragment that overlaps the ones still to come. Three incomplete datagrams
// of 60 KB, more fragments than the queue holds, make room by giving up the
// oldest datagram that holds fragments, which keeps a mark as a discarded
// one does, and the marks are never given up for room: the fragments that
// come after the pressure are dropped. (A discarded datagram's mark went
// first, and its original fragments sent again were reassembled and
// delivered; later an entry holding only the overlapping fragment went
// without a mark, and the originals that came after it were delivered.)
// Whole datagrams get through, and so do the two newer large ones once
// their last fragments come.
TEST(StackBorder, DiscardedIpv6DatagramStaysDiscardedUnderPressure) {
  const Bytes syn = syn6_segment();
  Bytes altered = syn;
  altered[23] ^= 0xFF;  // the first piece's last byte
  struct Piece {
    Fragment fragment;
    bool altered = false;
  };
  const Piece a{{0, 24, true}}, b{{24, 48, true}}, c{{48, 60, false}}, across{{16, 40, true}};
  struct Case {
    const char* name;
    std::vector<Piece> before, after;  // the pressure comes between them
  };
  const Case cases[] = {
      {"overlap seen, then the originals", {a, across}, {a, b, c}},
      {"overlapping fragment alone, then the originals", {across}, {a, b, c}},
      {"other bytes alone, then the originals", {{a.fragment, true}}, {a, b, c}},
      {"last fragment alone, then every fragment", {c}, {a, b, c}},
      {"first original alone, then the overlap and the originals", {a}, {across, a, b, c}},
  };
  const auto port_unreachable = [](const Bytes& p) { return p.size() > 41 && p[6] == 58 && p[40] == 1 && p[41] == 4; };
  const Bytes large = udp_part(ip("fd00::1"), ip("fd00::2"), 7200, 60000);  // to a closed port
  Stack s;
  std::uint32_t id = 7000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::uint32_t given_up = ++id;
    for (const Piece& piece : k.before) s.stack.input(fragment6(piece.altered ? altered : syn, piece.fragment, given_up));
    std::vector<Bytes> last_fragments;
    for (int n = 0; n < 3; ++n) {
      std::vector<Bytes> fragments = fragments6_of(large, ++id);
      last_fragments.push_back(fragments.back());  // stays away for now
      fragments.pop_back();
      for (const Bytes& f : fragments) s.stack.input(f);
    }
    s.stack.flush();
    s.out.clear();
    for (const Piece& piece : k.after) s.stack.input(fragment6(piece.altered ? altered : syn, piece.fragment, given_up));
    s.stack.flush();
    EXPECT_TRUE(s.out.empty());
    s.out.clear();
    ++id;
    for (const Piece& piece : {a, b, c}) s.stack.input(fragment6(syn, piece.fragment, id));
    s.stack.flush();
    EXPECT_EQ(answers(s.out).rst, 1);
    s.out.clear();
    for (const Bytes& f : last_fragments) s.stack.input(f);
    EXPECT_EQ(std::count_if(s.out.begin(), s.out.end(), port_unreachable), 2);
    expect_serving(s);
  }
  // Marks of each kind are bounded (128 of each): datagrams given up for
  // room push out the oldest of theirs, never a discarded datagram's mark.
  // 300 datagrams of one fragment each give up 172 of them; the first 44
  // marks go, and a whole datagram gets through under the first one's
  // identification, while the later ones and the discarded one stay.
  const std::uint32_t discarded = ++id;
  for (const Piece& piece : {a, across}) s.stack.input(fragment6(syn, piece.fragment, discarded));
  const std::uint32_t first_flooded = id + 1;
  for (int n = 0; n < 300; ++n) s.stack.input(fragment6(syn, a.fragment, ++id));
  s.stack.flush();
  for (const auto& [whole, taken] : {std::pair{first_flooded + 171, false}, std::pair{discarded, false},
                                    std::pair{first_flooded, true}}) {
    s.out.clear();
    for (const Piece& piece : {a, b, c}) s.stack.input(fragment6(syn, piece.fragment, whole));
    s.stack.flush();
    EXPECT_EQ(answers(s.out).rst, taken ? 1 : 0) << whole;
  }
  expect_serving(s);
}

// ICMP errors about long datagrams quote them from their IP header: a Time
// Exceeded for a datagram with 32 KiB of headers in front of its Fragment
// header that gives way to newer ones (moving back to its header failed an
// assertion), a Port Unreachable for a datagram with 32 KiB of headers (it
// quoted from inside the payload), and a Protocol Unreachable for an IPv4
// datagram with a fragment past its end that reached past 65,515 bytes (it
// quoted from past the first buffer's end, a heap overflow).
TEST(StackBorder, ErrorsAboutLongDatagramsQuoteThemFromTheirHeader) {
  const std::uint8_t kFragment = 44, kUdp = 17, kDestination = 60, kUnknown = 253;
  const IpAddress peer4 = ip("10.9.0.1"), peer6 = ip("fd00::1"), own6 = ip("fd00::2");
  const Bytes syn = syn6_segment();
  const Bytes long_first = fragment6(syn, Fragment{0, 24, true}, 900, kDestination,
                                     destination_options(16 * 2048, kFragment));
  std::vector<Bytes> giving_way = {long_first};
  for (std::uint32_t id = 901; id < 1100; ++id) giving_way.push_back(fragment6(syn, Fragment{0, 24, true}, id));
  Bytes port_unreachable = destination_options(16 * 2048, kUdp);
  const Bytes closed = udp_part(peer6, own6, 7001, 100);
  port_unreachable.insert(port_unreachable.end(), closed.begin(), closed.end());
  const Bytes unknown(65531, 0xAB);
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::uint8_t type, code;  // of the ICMP or ICMPv6 message
    Bytes quoted;             // the start of the datagram it quotes
  };
  const Case cases[] = {
      {"time exceeded", giving_way, 3, 1, Bytes(long_first.begin(), long_first.begin() + 48)},
      {"port unreachable", {ip6_packet(kDestination, port_unreachable)}, 1, 4, ip6_packet(kDestination, port_unreachable)},
      {"protocol unreachable",
       {fragment4(unknown, 16, 65531, true, 902, kUnknown), fragment4(unknown, 0, 8, true, 902, kUnknown),
        fragment4(unknown, 8, 16, false, 902, kUnknown)},
       3, 2, fragment4(unknown, 0, 16, false, 902, kUnknown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    for (const Bytes& packet : c.packets) s.stack.input(packet);
    s.stack.flush();
    ASSERT_FALSE(s.out.empty());
    const Bytes& error = s.out[0];
    const bool v6 = (error[0] >> 4) == 6;
    const std::size_t icmp = v6 ? 40 : 20, quote = icmp + 8;
    ASSERT_GE(error.size(), quote + 28);
    EXPECT_EQ(error[v6 ? 6 : 9], v6 ? 58 : 1);
    EXPECT_TRUE(std::equal(error.begin() + (v6 ? 24 : 16), error.begin() + (v6 ? 40 : 20),
                           (v6 ? peer6 : peer4).bytes.begin()));  // to the sender
    EXPECT_EQ(error[icmp], c.type);
    EXPECT_EQ(error[icmp + 1], c.code);
    // The quote starts with the datagram's header, as it came (IPv4: its
    // checksum and, reassembled, its length and offset rewritten).
    const std::size_t compared = std::min<std::size_t>(c.quoted.size(), error.size() - quote);
    Bytes expected(c.quoted.begin(), c.quoted.begin() + static_cast<std::ptrdiff_t>(compared));
    Bytes got(error.begin() + static_cast<std::ptrdiff_t>(quote),
              error.begin() + static_cast<std::ptrdiff_t>(quote + compared));
    if (!v6) expected[10] = expected[11] = got[10] = got[11] = 0;
    EXPECT_EQ(got, expected);
    expect_serving(s);
  }
}

// A SYN-ACK whose TCP options end in an option kind without its length byte:
// the options are taken up to there (never read past the segment) and the
// connection is set up.
TEST(StackBorder, SynAckOptionsCutShortAreNotReadPastTheSegment) {
  Stack s;
  for (const char* peer_text : {"10.9.0.1", "fd00::1"}) {
    SCOPED_TRACE(peer_text);
    const IpAddress peer = ip(peer_text);
    // An IPv4 packet of 48 bytes, an IPv6 one of 64: the buffer ends there.
    [[maybe_unused]] auto [tcp, isn] = established(s, peer, 10004, peer.v6 ? Bytes{1, 1, 1, 2} : Bytes{1, 1, 1, 1, 1, 1, 1, 3});
    expect_serving(s);
  }
}

// A FIN whose sequence number lies 2^31 from the next one expected is outside
// the window, not a segment to trim (that ended the process on an assertion).
TEST(StackBorder, SegmentHalfTheSequenceSpaceAwayIsNotTrimmed) {
  Stack s;
  for (const char* peer_text : {"10.9.0.1", "fd00::1"}) {
    SCOPED_TRACE(peer_text);
    const IpAddress peer = ip(peer_text), own = ip(peer.v6 ? "fd00::2" : "10.9.0.2");
    auto [tcp, isn] = established(s, peer, 10005);
    s.stack.input(tcp_packet(peer, own, Segment{80, 10005, 5001 + 0x80000000u, isn + 1, 0x11, 0}));
    EXPECT_EQ(tcp->state(), StackTcp::State::Established);
    EXPECT_FALSE(tcp->remote_closed());
    expect_serving(s);
  }
}

// The largest segment the peer takes can shrink while data waits unsent: by
// an MSS option on a segment after the handshake (which counts only on a
// SYN), or by a window that was below two bytes growing a little. Further
// writes then start new segments (they ended the process on an assertion).
TEST(StackBorder, LargestSegmentShrinkingUnderQueuedDataIsNoFailure) {
  struct Case {
    const char* name;
    std::uint16_t first_window;
    Segment later;  // sent after the first write; ports and numbers filled in
  };
  const std::vector<Case> cases = {
      {"MSS option after the handshake", 100, Segment{.flags = 0x10, .options = {2, 4, 0, 4}, .window = 100}},
      {"window grows from one byte", 1, Segment{.flags = 0x10, .window = 8}},
  };
  const Bytes data(3000, 'd');
  for (const auto& c : cases) {
    for (const char* peer_text : {"10.9.0.1", "fd00::1"}) {
      SCOPED_TRACE(std::string(c.name) + " " + peer_text);
      Stack s;
      const IpAddress peer = ip(peer_text), own = ip(peer.v6 ? "fd00::2" : "10.9.0.2");
      auto [tcp, isn] = established(s, peer, 10006, {}, c.first_window);
      EXPECT_GT(tcp->send(data), 0u);
      Segment later = c.later;
      later.from_port = 80;
      later.to_port = 10006;
      later.seq = 5001;
      later.ack = isn + 1;
      s.stack.input(tcp_packet(peer, own, later));
      EXPECT_GT(tcp->send(data), 0u);
      EXPECT_EQ(tcp->state(), StackTcp::State::Established);
      expect_serving(s);
    }
  }
}

// The MSS a SYN-ACK names limits every segment the stack then sends on that
// connection, also once the window has opened (a later MSS option counts for
// nothing, above), and segments grow up to it.
TEST(StackBorder, SynAckMssLimitsTheSegmentsSent) {
  std::uint16_t local_port = 10007;
  for (const std::uint16_t mss : {536, 1000}) {
    for (const char* peer_text : {"10.9.0.1", "fd00::1"}) {
      SCOPED_TRACE(std::to_string(mss) + " " + peer_text);
      Stack s;
      const IpAddress peer = ip(peer_text), own = ip(peer.v6 ? "fd00::2" : "10.9.0.2");
      const Bytes mss_option = {2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss)};
      auto [tcp, isn] = established(s, peer, ++local_port, mss_option);
      s.out.clear();
      EXPECT_EQ(tcp->send(Bytes(20000, 'd')), 20000u);
      std::size_t largest = 0, sent = 0;
      for (int round = 0; round < 3; ++round) {
        s.stack.flush();
        for (const Bytes& packet : s.out) {
          const std::size_t tcp_at = peer.v6 ? 40 : 20;
          ASSERT_GE(packet.size(), tcp_at + 20);
          const std::size_t payload = packet.size() - tcp_at - std::size_t{packet[tcp_at + 12]} / 16 * 4;
          largest = std::max(largest, payload);
          sent += payload;
        }
        s.out.clear();
        // The peer acknowledges everything: the window opens further.
        s.stack.input(tcp_packet(peer, own,
                                 Segment{80, local_port, 5001, isn + 1 + static_cast<std::uint32_t>(sent), 0x10, 0}));
      }
      EXPECT_GT(sent, 8u * mss);
      EXPECT_EQ(largest, mss);
    }
  }
}

// The tunnel has no neighbours: a neighbour solicitation for the stack's own
// address is dropped unanswered, and so is an advertisement.
TEST(StackBorder, NeighbourDiscoveryIsNotAnswered) {
  const IpAddress own = ip("fd00::2"), peer = ip("fd00::1");
  for (const std::uint8_t type : {135, 136}) {
    SCOPED_TRACE(int{type});
    Bytes icmp = {type, 0, 0, 0, 0x60, 0, 0, 0};
    icmp.insert(icmp.end(), own.bytes.begin(), own.bytes.end());
    icmp.insert(icmp.end(), {type == 135 ? std::uint8_t{1} : std::uint8_t{2}, 1, 2, 0, 0, 0, 0, 1});  // link-layer address
    Bytes pseudo(peer.bytes.begin(), peer.bytes.end());
    pseudo.insert(pseudo.end(), own.bytes.begin(), own.bytes.end());
    pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(icmp.size()), 0, 0, 0, 58});
    pseudo.insert(pseudo.end(), icmp.begin(), icmp.end());
    put16(icmp, 2, checksum(pseudo));
    Bytes packet = ip6_packet(58, icmp);
    packet[7] = 255;  // hop limit of neighbour discovery
    Stack s;
    s.stack.input(packet);
    s.stack.flush();
    EXPECT_TRUE(s.out.empty());
    expect_serving(s);
  }
}

TEST(StackBorder, RefusesToSendToMartianOrOwnAddresses) {
  Stack s;
  const char* refused[] = {"127.0.0.1", "127.0.0.2", "::1", "10.9.0.2", "fd00::2", "0.0.0.0", "::", "224.0.0.1",
                           "ff02::1",   "10.9.0.255", "255.255.255.255", "::ffff:127.0.0.1"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(s.stack.can_reach(ip(text)));
    auto tcp = s.stack.tcp_socket(1);
    EXPECT_EQ(tcp->connect({ip(text), 80}, 10001), StackTcp::ConnectResult::Refused);
    auto udp = s.stack.udp_socket(2, 4, 4096);
    ASSERT_TRUE(udp->bind(20001));
    const Bytes payload = {1, 2, 3};
    EXPECT_FALSE(udp->send_to({ip(text), 53}, payload));
  }
  EXPECT_TRUE(s.out.empty());
  for (const char* text : {"10.9.0.1", "fd00::1", "192.0.2.7"}) {
    SCOPED_TRACE(text);
    s.out.clear();
    auto tcp = s.stack.tcp_socket(1);
    EXPECT_EQ(tcp->connect({ip(text), 80}, 10002), StackTcp::ConnectResult::Ok);
    EXPECT_EQ(s.out.size(), 1u);  // the SYN
  }
}

// Within one turn only the last of a connection's acknowledgements leaves,
// since each one acknowledges all before it; a duplicate acknowledgement
// (which tells the peer that a segment went missing) is never merged away.
TEST(StackAcks, OneTurnSendsTheLastAcknowledgementOnly) {
  Stack s;
  auto tcp = s.stack.tcp_socket(1);
  ASSERT_EQ(tcp->connect({ip("10.9.0.1"), 80}, 10003), StackTcp::ConnectResult::Ok);
  ASSERT_EQ(s.out.size(), 1u);
  const std::uint32_t isn = get32(s.out[0], 24);
  s.out.clear();
  const IpAddress peer = ip("10.9.0.1"), own = ip("10.9.0.2");
  Segment seg{80, 10003, 5000, isn + 1, 0x12, 0};  // SYN-ACK
  s.stack.input(tcp_packet(peer, own, seg));
  EXPECT_EQ(tcp->state(), StackTcp::State::Established);
  s.stack.flush();
  ASSERT_EQ(s.out.size(), 1u);  // the handshake's last acknowledgement
  s.out.clear();

  // Six segments in one turn: lwIP acknowledges every second one, one leaves.
  seg.flags = 0x18;  // PSH, ACK
  seg.payload = 100;
  for (int i = 0; i < 6; ++i) {
    seg.seq = 5001 + 100 * static_cast<std::uint32_t>(i);
    s.stack.input(tcp_packet(peer, own, seg));
  }
  EXPECT_TRUE(s.out.empty());
  s.stack.flush();
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(get32(s.out[0], 28), 5601u);
  EXPECT_EQ(tcp->received(), 600u);

  // Segments beyond a gap: each draws a duplicate acknowledgement of 5601.
  s.out.clear();
  for (int i = 0; i < 3; ++i) {
    seg.seq = 5801 + 100 * static_cast<std::uint32_t>(i);
    s.stack.input(tcp_packet(peer, own, seg));
  }
  s.stack.flush();
  EXPECT_EQ(s.out.size(), 3u);
  for (const auto& packet : s.out) EXPECT_EQ(get32(packet, 28), 5601u);
}

TEST(StackBorder, FamiliesWithoutAnAddressAreUnreachable) {
  NetStack stack([](std::span<const std::uint8_t>) {}, [](std::uint64_t) {});
  ASSERT_FALSE(stack.set_addresses({{ip("10.9.0.2"), 32}}));
  EXPECT_TRUE(stack.has_v4());
  EXPECT_FALSE(stack.has_v6());
  EXPECT_FALSE(stack.can_reach(ip("fd00::1")));
  EXPECT_TRUE(stack.can_reach(ip("10.9.0.1")));
  // A /32 has no subnet broadcast to refuse.
  EXPECT_TRUE(stack.can_reach(ip("10.9.0.255")));
}

TEST(StackBorder, InterfaceAddressesNoHostCanHaveAreRefused) {
  for (const char* text : {"127.0.0.2", "0.0.0.0", "224.0.0.1", "::1", "ff02::1"}) {
    NetStack stack([](std::span<const std::uint8_t>) {}, [](std::uint64_t) {});
    EXPECT_TRUE(stack.set_addresses({{ip(text), 32}})) << text;
  }
}

// The stack's timers over `span` of its clock, a quarter of a second (lwIP's
// TCP timer period) at a time; each packet sent on the way is handed to
// `seen` with the stack time since the start.
void pass_time(Stack& s, std::chrono::milliseconds span,
               const std::function<void(const Bytes&, std::chrono::milliseconds)>& seen) {
  using namespace std::chrono_literals;
  for (auto at = 250ms; at <= span; at += 250ms) {
    advance_stack_clock_for_tests(250ms);
    s.stack.poll();
    s.stack.flush();
    for (const Bytes& packet : s.out) seen(packet, at);
    s.out.clear();
  }
}

// The TCP payload's length of an IPv4 packet.
std::size_t tcp_payload(const Bytes& packet) {
  return packet.size() < 40 ? 0 : packet.size() - 20 - std::size_t{packet[32]} / 16 * 4;
}

// A connection whose SYN went unanswered twice: its first byte, lost, goes
// again as on a connection made at once, after about 3 s and then 7 s more
// (the count of the SYN's retransmissions was kept, and the second retry
// came half a minute after the first). When every retry is lost the stack
// gives up on the connection after its twelve: that is a failure, not a
// clean close, and what it received before stays to be read.
TEST(StackRetransmissions, FirstDataAfterLostSynsBacksOffAfreshAndGivingUpIsAFailure) {
  using namespace std::chrono_literals;
  Stack s;
  const IpAddress peer = ip("10.9.0.1"), own = ip("10.9.0.2");
  auto tcp = s.stack.tcp_socket(1);
  ASSERT_EQ(tcp->connect({peer, 80}, 10008), StackTcp::ConnectResult::Ok);
  ASSERT_EQ(s.out.size(), 1u);
  const std::uint32_t isn = get32(s.out[0], 24);
  s.out.clear();
  int syns = 1;
  pass_time(s, 7s, [&](const Bytes& packet, auto) { syns += packet[33] & 0x02 ? 1 : 0; });
  ASSERT_EQ(syns, 3);
  s.stack.input(tcp_packet(peer, own, Segment{80, 10008, 5000, isn + 1, 0x12, 0}));  // SYN-ACK
  ASSERT_EQ(tcp->state(), StackTcp::State::Established);
  s.stack.input(tcp_packet(peer, own, Segment{80, 10008, 5001, isn + 1, 0x18, 100}));
  ASSERT_EQ(tcp->received(), 100u);

  const Bytes byte = {'D'};
  ASSERT_EQ(tcp->send(byte), 1u);
  s.stack.flush();
  s.out.clear();
  std::vector<std::chrono::milliseconds> retries;
  pass_time(s, 15s, [&](const Bytes& packet, std::chrono::milliseconds at) {
    if (tcp_payload(packet) == 1) retries.push_back(at);
  });
  ASSERT_EQ(retries.size(), 2u) << "retries within 15 s of the first send";
  EXPECT_LE(retries[0], 4s);
  EXPECT_LE(retries[1], 12s);

  // Nothing is ever acknowledged: the stack gives up (the retries back off
  // to a few minutes each, within an hour in all).
  pass_time(s, 3600s, [&](const Bytes& packet, std::chrono::milliseconds) {
    if (tcp_payload(packet) == 1) retries.push_back(0ms);
  });
  EXPECT_EQ(retries.size(), 12u);
  EXPECT_TRUE(tcp->failed());
  EXPECT_EQ(tcp->state(), StackTcp::State::Closed);
  EXPECT_FALSE(tcp->remote_closed());
  EXPECT_EQ(tcp->received(), 100u);
  iovec pieces[4];
  ASSERT_GE(tcp->peek(pieces), 1u);
  EXPECT_EQ(static_cast<const char*>(pieces[0].iov_base)[0], 'x');
}

}  // namespace
}  // namespace pelko::vpn
