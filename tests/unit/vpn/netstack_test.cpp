// The user-space stack's borders: which packets from the tunnel it takes,
// and which destinations it refuses to send to. A SYN to a closed port of
// the stack's own address draws a RST: that RST is the sign that a packet
// got in.

#include <gtest/gtest.h>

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

// A TCP SYN from `from`:40000 to `to`:9 in an IPv4 or IPv6 packet, with
// correct checksums.
Bytes syn(const IpAddress& from, const IpAddress& to) {
  Bytes tcp(20, 0);
  put16(tcp, 0, 40000);
  put16(tcp, 2, 9);
  tcp[7] = 1;        // sequence number
  tcp[12] = 5 << 4;  // header length
  tcp[13] = 0x02;    // SYN
  put16(tcp, 14, 65535);
  Bytes pseudo(from.bytes.begin(), from.bytes.begin() + static_cast<std::ptrdiff_t>(from.size()));
  pseudo.insert(pseudo.end(), to.bytes.begin(), to.bytes.begin() + static_cast<std::ptrdiff_t>(to.size()));
  pseudo.insert(pseudo.end(), {0, 0, 0, 6, 0, 20});
  pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
  put16(tcp, 16, checksum(pseudo));
  Bytes packet;
  if (!from.v6) {
    packet.assign(20, 0);
    packet[0] = 0x45;
    put16(packet, 2, 40);
    packet[8] = 64;
    packet[9] = 6;
    std::copy_n(from.bytes.begin(), 4, packet.begin() + 12);
    std::copy_n(to.bytes.begin(), 4, packet.begin() + 16);
    put16(packet, 10, checksum(packet));
  } else {
    packet.assign(40, 0);
    packet[0] = 0x60;
    put16(packet, 4, 20);
    packet[6] = 6;
    packet[7] = 64;
    std::copy_n(from.bytes.begin(), 16, packet.begin() + 8);
    std::copy_n(to.bytes.begin(), 16, packet.begin() + 24);
  }
  packet.insert(packet.end(), tcp.begin(), tcp.end());
  return packet;
}

// A stack on 10.9.0.2/24 and fd00::2/64 that records what it emits.
struct Stack {
  std::vector<Bytes> out;
  NetStack stack{[this](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); },
                 [](std::uint64_t) {}};
  Stack() {
    EXPECT_FALSE(stack.set_addresses({{ip("10.9.0.2"), 24}, {ip("fd00::2"), 64}}));
    EXPECT_FALSE(stack.set_default_route_v4(ip("10.9.0.1")));
    EXPECT_FALSE(stack.set_default_route_v6(ip("fd00::1")));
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

}  // namespace
}  // namespace pelko::vpn
