// The VPN worker's resolver: names it takes, answers it believes, retries
// and giving up on an injected clock.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vpn/netstack_dns.hpp"

namespace pelko::vpn {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const IpEndpoint kServer{IpAddress::v4_from(10, 9, 0, 1), 53};

// A resolver whose ids count up from 0x100 (unless told to use the system's
// random source), recording what it sends and whom it wakes.
struct Fixture {
  std::vector<Bytes> sent;
  std::vector<std::uint64_t> woken;
  bool reachable = true;
  std::uint16_t next = 0x100;
  DnsClient::TimePoint now{std::chrono::seconds(100)};
  DnsClient client;

  explicit Fixture(bool random_ids = false)
      : client(DnsClient::Settings{kServer, random_ids ? std::function<std::uint16_t()>{} : [this] { return next++; }},
               [this](const IpEndpoint& to, std::span<const std::uint8_t> q) {
                 EXPECT_EQ(to, kServer);
                 sent.emplace_back(q.begin(), q.end());
                 return reachable;
               },
               [this](std::uint64_t token) { woken.push_back(token); }) {}

  std::uint32_t start(const std::string& name, DnsType type = DnsType::A, std::uint64_t token = 7) {
    auto started = client.start(name, type, token, now);
    EXPECT_TRUE(started.handle) << name << ": " << started.error;
    return started.handle.value_or(0);
  }
};

// An answer to `query`: its header with QR set, its question, then records.
struct Answer {
  Bytes bytes;
  explicit Answer(const Bytes& query, std::uint16_t flags = 0x8180) : bytes(query) {
    bytes[2] = static_cast<std::uint8_t>(flags >> 8);
    bytes[3] = static_cast<std::uint8_t>(flags);
  }
  Answer& record(std::uint16_t type, const Bytes& data) {
    bytes[7] = static_cast<std::uint8_t>(bytes[7] + 1);
    const Bytes head = {0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
                        0,    0,    0,
                        60,   static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
};

TEST(VpnResolver, NamesItTakesAndItsSlots) {
  Fixture f;
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string("a.."), std::string("a..b"), std::string(64, 'a') + ".x",
        std::string(254, 'a')}) {
    auto started = f.client.start(bad, DnsType::A, 1, f.now);
    EXPECT_FALSE(started.handle) << bad;
    EXPECT_EQ(started.error, "invalid name") << bad;
  }
  EXPECT_TRUE(f.sent.empty());
  // 253 bytes in labels of 63 encode into 255 bytes: the longest name there is.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  const auto first = f.start(longest + ".", DnsType::AAAA);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].size(), 12u + 255 + 4);
  EXPECT_EQ(f.sent[0][f.sent[0].size() - 3], 28);  // QTYPE AAAA
  for (std::size_t i = 1; i < DnsClient::kSlots; ++i) f.start("x.test");
  auto refused = f.client.start("y.test", DnsType::A, 1, f.now);
  EXPECT_FALSE(refused.handle);
  EXPECT_EQ(refused.error, "no free query slot");
  f.client.cancel(first);
  EXPECT_TRUE(std::holds_alternative<DnsClient::Failed>(f.client.result(first)));
  f.start("y.test");
  // A server that cannot be reached refuses the query at once.
  Fixture unreachable;
  unreachable.reachable = false;
  auto r = unreachable.client.start("z.test", DnsType::A, 1, unreachable.now);
  EXPECT_FALSE(r.handle);
  EXPECT_EQ(unreachable.client.in_use(), 0u);
}

TEST(VpnResolver, BelievesOnlyItsServersAnswerToItsQuestion) {
  Fixture f;
  const auto handle = f.start("Host.test", DnsType::AAAA, 42);
  const Bytes query = f.sent.at(0);
  const Bytes v6(16, 0xFD);
  auto deliver = [&](const IpEndpoint& from, const Bytes& data) { f.client.on_datagram(from, data); };

  Answer good(query);
  good.record(1, {10, 0, 0, 1}).record(28, v6);
  // From another address or port, under another id, without the response
  // bit, or for another name: ignored.
  deliver({IpAddress::v4_from(10, 9, 0, 2), 53}, good.bytes);
  deliver({kServer.address, 5353}, good.bytes);
  Answer other_id = good;
  other_id.bytes[1] ^= 1;
  deliver(kServer, other_id.bytes);
  Answer not_response(query, 0x0180);
  not_response.record(28, v6);
  deliver(kServer, not_response.bytes);
  Answer other_name = good;
  other_name.bytes[13] = 'X';  // the first letter of "Host"
  deliver(kServer, other_name.bytes);
  EXPECT_TRUE(std::holds_alternative<DnsClient::Pending>(f.client.result(handle)));
  EXPECT_TRUE(f.woken.empty());

  // The name in another letter case is the same question; only AAAA records count.
  Answer upper = good;
  upper.bytes[14] = 'O';
  deliver(kServer, upper.bytes);
  EXPECT_EQ(f.woken, std::vector<std::uint64_t>{42});
  auto result = f.client.result(handle);
  ASSERT_TRUE(std::holds_alternative<std::vector<IpAddress>>(result));
  EXPECT_EQ(std::get<std::vector<IpAddress>>(result),
            std::vector<IpAddress>{IpAddress::v6_from({0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD,
                                                       0xFD, 0xFD, 0xFD, 0xFD, 0xFD, 0xFD})});
  EXPECT_EQ(f.client.in_use(), 0u);

  // An error code fails the query with its reason.
  const auto missing = f.start("missing.test");
  deliver(kServer, Answer(f.sent.back(), 0x8183).bytes);
  auto failed = f.client.result(missing);
  ASSERT_TRUE(std::holds_alternative<DnsClient::Failed>(failed));
  EXPECT_EQ(std::get<DnsClient::Failed>(failed).reason, "no such name");
}

TEST(VpnResolver, RetriesThenGivesUp) {
  Fixture f;
  const auto handle = f.start("slow.test", DnsType::A, 9);
  const auto t0 = f.now;
  EXPECT_EQ(f.client.next_due(), t0 + 1s);
  // Sent again 1, 2 and 4 seconds after the one before, then no more.
  for (auto at : {1s, 3s, 7s}) {
    f.client.on_timers(t0 + at - 1ms);
    f.client.on_timers(t0 + at);
  }
  EXPECT_EQ(f.sent.size(), 4u);
  for (const auto& q : f.sent) EXPECT_EQ(q, f.sent[0]);
  EXPECT_EQ(f.client.next_due(), t0 + 10s);
  f.client.on_timers(t0 + 9999ms);
  EXPECT_TRUE(std::holds_alternative<DnsClient::Pending>(f.client.result(handle)));
  f.client.on_timers(t0 + 10s);
  EXPECT_EQ(f.sent.size(), 4u);
  EXPECT_EQ(f.woken, std::vector<std::uint64_t>{9});
  auto result = f.client.result(handle);
  ASSERT_TRUE(std::holds_alternative<DnsClient::Failed>(result));
  EXPECT_EQ(std::get<DnsClient::Failed>(result).reason, "timed out");
  EXPECT_FALSE(f.client.next_due());
}

TEST(VpnResolver, QueryIdsComeFromTheRandomSource) {
  Fixture f(/*random_ids=*/true);
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    f.start("r.test");
    ids.insert(static_cast<std::uint16_t>(f.sent.back()[0] << 8 | f.sent.back()[1]));
  }
  EXPECT_GT(ids.size(), 8u);
}

}  // namespace
}  // namespace pelko::vpn
