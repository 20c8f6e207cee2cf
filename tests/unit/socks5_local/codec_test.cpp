// Address fields, replies, datagram headers and target texts.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "socks5_local/endpoint_asio.hpp"

namespace pelko::socks5_local {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Builds a UDP endpoint from address text, so each table row can spell its address as it would be
// written.
udp_endpoint ep(const char* address, std::uint16_t port) { return udp_endpoint(ip::make_address(address), port); }

// Takes ints so that byte values such as 0xFF and character literals such as 'x' fit in one list
// without casts; each value is narrowed to its low byte.
Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Expected replies are VER 5, REP, RSV 0, ATYP (1 for IPv4, 4 for IPv6), the address bytes, then
// the port big-endian: 50000 is 0xC350 and 1080 is 0x0438.
TEST(Socks5Codec, Replies) {
  struct Case {
    std::uint8_t rep;
    udp_endpoint bound;
    Bytes expected;
  };
  const Case cases[] = {
      {0x07, ep("0.0.0.0", 0), hex({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {0x00, ep("127.0.0.1", 50000), hex({5, 0, 0, 1, 0x7F, 0, 0, 1, 0xC3, 0x50})},
      {0x00, ep("::1", 1080), hex({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0x38})},
      {0x01, ep("::", 0), hex({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {0x02, ep("10.1.2.3", 443), hex({5, 2, 0, 1, 10, 1, 2, 3, 0x01, 0xBB})},
  };
  for (const auto& c : cases) {
    const auto reply = encode_socks5_reply(c.rep, c.bound);
    // The bound endpoint is streamed so a failure names its row.
    EXPECT_EQ(Bytes(reply.span().begin(), reply.span().end()), c.expected) << c.bound;
  }
}

// Only IPv6 endpoint texts get brackets; address_text drops the port and the brackets.
TEST(Socks5Codec, EndpointTexts) {
  struct Case {
    udp_endpoint ep;
    std::string text;
    std::string address;
  };
  const Case cases[] = {
      {ep("192.0.2.1", 53), "192.0.2.1:53", "192.0.2.1"},
      {ep("0.0.0.0", 0), "0.0.0.0:0", "0.0.0.0"},
      {ep("2001:db8::1", 53), "[2001:db8::1]:53", "2001:db8::1"},
      {ep("::ffff:192.0.2.1", 65535), "[::ffff:192.0.2.1]:65535", "::ffff:192.0.2.1"},
      {udp_endpoint(ip::make_address_v6("fe80::1"), 9), "[fe80::1]:9", "fe80::1"},
  };
  for (const auto& c : cases) {
    TextBuffer a{}, b{};
    EXPECT_EQ(endpoint_text(c.ep, a), c.text);
    EXPECT_EQ(address_text(c.ep, b), c.address);
  }
  // A nonzero scope id shows as a decimal after '%' inside the brackets.
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  TextBuffer buf{};
  EXPECT_EQ(endpoint_text(udp_endpoint(scoped, 9), buf), "[fe80::1%3]:9");
  // The longest text fits the buffer.
  ip::address_v6 longest = ip::make_address_v6("1111:2222:3333:4444:5555:6666:7777:8888");
  // 4294967295 is the largest 32-bit scope id; with eight full groups and port 65535 the text is
  // 58 characters.
  longest.scope_id(4294967295u);
  EXPECT_EQ(endpoint_text(udp_endpoint(longest, 65535), buf),
            "[1111:2222:3333:4444:5555:6666:7777:8888%4294967295]:65535");
}

// ipv6_text works from the 16 raw bytes, so the mixed case and zero padding of the input text are
// already gone.
TEST(Socks5Codec, Ipv6TextFollowsRfc5952) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},      // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::1.2.3.4", "::102:304"},  // only IPv4-mapped addresses use the dotted form
      {"64:ff9b::c000:221", "64:ff9b::c000:221"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ipv6_text(ip::make_address_v6(in).to_bytes()), out) << in;
}

// A datagram header is RSV (2 bytes), FRAG (1), ATYP (1), the address and a big-endian port;
// header_len counts only these, not the payload after them.
TEST(Socks5Codec, ParsesDatagramHeaders) {
  using Kind = Socks5UdpHeaderView::Kind;
  DatagramHost host;
  // IPv4 header: 4 + 4 + 2 = 10 bytes, port 0x0035 = 53, then two payload bytes.
  const Bytes v4 = hex({0, 0, 0, 1, 0x7F, 0, 0, 1, 0, 0x35, 'x', 'y'});
  auto h = parse_socks5_udp_header(v4);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, Kind::Ipv4);
  EXPECT_EQ(to_udp_endpoint(h->endpoint()), ep("127.0.0.1", 53));
  EXPECT_EQ(h->header_len, 10u);
  EXPECT_EQ(h->fragment, 0);
  // One DatagramHost is reused for every case, and set returns the host text for the header it is
  // given.
  EXPECT_EQ(host.set(*h), "127.0.0.1");

  // A zero-length name still parses: 4 + 1 + 0 + 2 = 7 bytes, and the port is 0x01BB = 443.
  const Bytes empty_name = hex({0, 0, 0, 3, 0, 0x01, 0xBB});
  h = parse_socks5_udp_header(empty_name);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, Kind::Domain);
  EXPECT_EQ(h->name, "");
  EXPECT_EQ(h->port, 443);
  EXPECT_EQ(h->header_len, 7u);

  // RSV is not examined; FRAG comes back as it is; the name's invalid byte
  // becomes U+FFFD in its host text.
  const Bytes named = hex({0xAB, 0xCD, 1, 3, 4, 'a', 0xFF, 'b', 'c', 0, 53, 'p'});
  // Length byte 4 takes 'a', 0xFF, 'b', 'c'; then the port is 53; the header is 4 + 1 + 4 + 2 = 11
  // bytes, and 'p' is payload.
  h = parse_socks5_udp_header(named);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fragment, 1);
  EXPECT_EQ(h->name, "a\xFF" "bc");
  EXPECT_EQ(h->port, 53);
  EXPECT_EQ(h->header_len, 11u);
  EXPECT_EQ(host.set(*h), "a\xEF\xBF\xBD" "bc");

  // Fifteen zeros then 1 give ::1, and the port 0x14E9 is 5353, for 4 + 16 + 2 = 22 bytes.
  Bytes v6 = hex({0, 0, 0, 4});
  for (int i = 0; i < 15; ++i) v6.push_back(0);
  v6.push_back(1);
  v6.push_back(0x14);
  v6.push_back(0xE9);
  h = parse_socks5_udp_header(v6);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, Kind::Ipv6);
  EXPECT_EQ(to_udp_endpoint(h->endpoint()), ep("::1", 5353));
  EXPECT_EQ(h->header_len, 22u);
  EXPECT_EQ(host.set(*h), "::1");

  // Incomplete headers and unknown address types.
  const Bytes bad[] = {
      {},
      hex({0, 0, 0}),
      hex({0, 0, 0, 1, 127, 0, 0, 1, 0}),           // 9 bytes with ATYP 01
      hex({0, 0, 0, 3}),                            // no length byte
      hex({0, 0, 0, 3, 5, 'a', 'b', 'c', 0, 80}),  // the name promises more
      Bytes(v6.begin(), v6.end() - 1),             // 21 bytes with ATYP 04
      hex({0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}),
      hex({0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8}),
  };
  // Each input is shorter than its ATYP needs, or uses ATYP 2 or 5; its size is streamed to tell
  // failures apart.
  for (const auto& b : bad) EXPECT_FALSE(parse_socks5_udp_header(b)) << b.size();
}

TEST(Socks5Codec, WritesDatagramHeadersInPlace) {
  // Right in front of a payload already in the buffer, as the relay does.
  struct Case {
    udp_endpoint source;
    Bytes expected;
  };
  const Case cases[] = {
      {ep("10.0.0.9", 8080), hex({0, 0, 0, 1, 10, 0, 0, 9, 0x1F, 0x90, 'h', 'i'})},
      {ep("::1", 5353), hex({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x14, 0xE9, 'h', 'i'})},
  };
  for (const auto& c : cases) {
    // 22 bytes of room is the IPv6 header size; the 0xEE fill makes writes outside the header show
    // up in the comparison.
    Bytes buf(22 + 2, 0xEE);
    buf[22] = 'h';
    buf[23] = 'i';
    const std::size_t len = udp_header_size(c.source);
    // The header ends right at the payload, so it starts at 22 - len; for the IPv4 case len is 10,
    // so it starts at offset 12, and 8080 is written as 0x1F90.
    write_udp_header_in_place(buf.data() + 22 - len, c.source);
    EXPECT_EQ(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(22 - len), buf.end()), c.expected) << c.source;
    // What was written reads back as the same source.
    auto h = parse_socks5_udp_header(std::span<const std::uint8_t>(buf.data() + 22 - len, len + 2));
    ASSERT_TRUE(h);
    EXPECT_EQ(to_udp_endpoint(h->endpoint()), c.source);
  }
}

}  // namespace
}  // namespace pelko::socks5_local
