// Live counters, the process-wide slot and the per-association tracker.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "traffic/connection_tracker.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::traffic {
namespace {

// `record_domain_request` adds one request plus the given bytes to both the totals and that
// domain. `add_domain_bytes` touches only the domain, creating it with zero requests.
TEST(TrafficTracker, RequestsAndDomainBytesLandWhereTheyBelong) {
  TrafficTracker t("proxy_1_2", std::nullopt);
  t.record_domain_request("a.com", 0, 0);
  // `TrafficTotals` is {sent, received, requests}. `DomainCounters` is {requests, sent, received}.
  EXPECT_EQ(t.totals(), (TrafficTotals{0, 0, 1}));
  EXPECT_EQ(t.domain("a.com"), (DomainCounters{1, 0, 0}));

  // Bytes alone: a new entry without a request, totals untouched.
  t.add_domain_bytes("b.com", 10, 20);
  EXPECT_EQ(t.domain("b.com"), (DomainCounters{0, 10, 20}));
  EXPECT_EQ(t.totals(), (TrafficTotals{0, 0, 1}));

  // Keys are taken as given: another letter case is another domain.
  t.record_domain_request("A.com", 5, 7);
  EXPECT_EQ(t.domain("A.com"), (DomainCounters{1, 5, 7}));
  EXPECT_EQ(t.domain("a.com"), (DomainCounters{1, 0, 0}));
  // 0+5 sent, 0+7 received, and 1+1 requests from the `a.com` and `A.com` calls.
  EXPECT_EQ(t.totals(), (TrafficTotals{5, 7, 2}));
  EXPECT_EQ(t.domain_count(), 3u);

  // Per-write additions reach the totals only.
  t.add_bytes_sent(100);
  t.add_bytes_received(1);
  // 5+100 = 105 sent and 7+1 = 8 received. The domain count stays 3.
  EXPECT_EQ(t.totals(), (TrafficTotals{105, 8, 2}));
  EXPECT_EQ(t.domain_count(), 3u);
}

// Any present profile, even an empty one, becomes the key. This matches the `.json` file saved for
// an empty profile.
TEST(TrafficTracker, KeyIsProfileWhenPresentEvenEmpty) {
  EXPECT_EQ(TrafficTracker("proxy_1_2", std::nullopt).key(), "proxy_1_2");
  EXPECT_EQ(TrafficTracker("proxy_1_2", "prof").key(), "prof");
  EXPECT_EQ(TrafficTracker("proxy_1_2", "").key(), "");
}

// `init_traffic_stats` installs a new tracker in the process-wide slot. Handles already taken keep
// the old tracker alive with its own counts. The slot is reset at both ends so other tests see no
// tracker.
TEST(TrafficTracker, SlotReplacesButOldHandlesStayValid) {
  reset_traffic_stats_for_tests();
  EXPECT_EQ(current_traffic_stats(), nullptr);
  init_traffic_stats("proxy_1_1", std::nullopt);
  auto first = current_traffic_stats();
  ASSERT_NE(first, nullptr);
  record_domain_request(*first, "a.com", 1, 2);
  init_traffic_stats("proxy_2_2", "p");
  auto second = current_traffic_stats();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->proxy_id(), "proxy_2_2");
  EXPECT_EQ(first->totals(), (TrafficTotals{1, 2, 1}));
  EXPECT_EQ(second->totals(), (TrafficTotals{}));
  reset_traffic_stats_for_tests();
}

// The take calls return the counts and zero them. The give-back calls add the returned counts to
// whatever was counted since.
TEST(TrafficTracker, TakeAndGiveBackAreExact) {
  TrafficTracker t("x", std::nullopt);
  t.record_domain_request("a", 3, 4);
  t.record_domain_request("a", 1, 1);
  t.add_bytes_sent(10);
  TrafficTotals taken = t.take_totals();
  // 3+1+10 = 14 sent, 4+1 = 5 received, 2 requests. `add_bytes_sent` counts toward totals only.
  EXPECT_EQ(taken, (TrafficTotals{14, 5, 2}));
  EXPECT_EQ(t.totals(), (TrafficTotals{}));
  auto domains = t.take_domains();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].second, (DomainCounters{2, 4, 5}));
  EXPECT_EQ(t.domain_count(), 0u);

  // Counted in the meantime, then the taken part comes back: sums, not overwrites.
  t.record_domain_request("a", 100, 0);
  t.give_back_totals(taken);
  t.give_back_domains(domains);
  // 100+14 = 114 sent, 0+5 = 5 received, 1+2 = 3 requests. The domain becomes {1+2, 100+4, 0+5}.
  EXPECT_EQ(t.totals(), (TrafficTotals{114, 5, 3}));
  EXPECT_EQ(t.domain("a"), (DomainCounters{3, 104, 5}));
}

// Many writers and a concurrent drainer: every byte is counted exactly once.
TEST(TrafficTracker, ConcurrentWritersAndDrainerLoseNothing) {
  TrafficTracker t("x", std::nullopt);
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  std::atomic<bool> stop{false};
  // Only the drainer thread touches these until it is joined, so reading them afterwards needs no
  // lock.
  TrafficTotals drained;
  std::vector<std::pair<std::string, DomainCounters>> drained_domains;
  std::thread drainer([&] {
    while (!stop.load()) {
      TrafficTotals got = t.take_totals();
      drained.bytes_sent += got.bytes_sent;
      drained.bytes_received += got.bytes_received;
      drained.requests += got.requests;
      auto d = t.take_domains();
      // One domain can appear in many drained batches. The check sums every batch.
      drained_domains.insert(drained_domains.end(), d.begin(), d.end());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      std::string domain = fmt::format("d{}.example", w % 3);
      for (int i = 0; i < kIterations; ++i) {
        t.add_bytes_sent(3);
        t.add_bytes_received(5);
        if (i % 10 == 0) t.record_domain_request(domain, 1, 2);
        if (i % 10 == 5) t.add_domain_bytes(domain, 7, 0);
      }
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  drainer.join();
  // Whatever arrived after the drainer's last pass is taken here, so nothing is left uncounted.
  TrafficTotals rest = t.take_totals();
  auto rest_domains = t.take_domains();
  drained_domains.insert(drained_domains.end(), rest_domains.begin(), rest_domains.end());

  // n = 8 × 20000 = 160000 iterations. Requests come on i % 10 == 0, giving 16000.
  // `add_domain_bytes` also runs 16000 times, but its 7 bytes reach only the domain counters.
  const std::uint64_t n = std::uint64_t{kThreads} * kIterations;
  const std::uint64_t requests = n / 10;
  EXPECT_EQ(drained.bytes_sent + rest.bytes_sent, 3 * n + 1 * requests);
  EXPECT_EQ(drained.bytes_received + rest.bytes_received, 5 * n + 2 * requests);
  EXPECT_EQ(drained.requests + rest.requests, requests);
  DomainCounters sum;
  for (const auto& [name, c] : drained_domains) {
    sum.request_count += c.request_count;
    sum.bytes_sent += c.bytes_sent;
    sum.bytes_received += c.bytes_received;
  }
  // Domain sent is 1 per request plus 7 per `add_domain_bytes` call. Domain received is 2 per
  // request.
  EXPECT_EQ(sum, (DomainCounters{requests, requests * 1 + requests * 7, requests * 2}));
}

// --- per-association tracker ------------------------------------------------

struct FakeSteady {
  // The clock starts at 1000 s rather than zero. The returned function captures `this`, so a
  // `FakeSteady` must outlive the tracker using it.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  ConnectionTrafficTracker::SteadyClock clock() {
    return [this] { return now; };
  }
};

// Sending counts a request once per name and learns the address-to-name mapping. Totals change at
// once, but domain bytes are batched. Received bytes go to the name learned for the address, or
// else to the host given as fallback.
TEST(TrafficConnectionTracker, CountsRequestsOncePerNameAndBatchesBytes) {
  auto shared = std::make_shared<TrafficTracker>("x", std::nullopt);
  FakeSteady clock;
  ConnectionTrafficTracker c(shared, clock.clock());

  c.record_sent_bytes("dns.example", "10.0.0.1:53", 40);
  // The request and the total at once; the domain's bytes wait for a flush.
  EXPECT_EQ(shared->totals(), (TrafficTotals{40, 0, 1}));
  EXPECT_EQ(shared->domain("dns.example"), (DomainCounters{1, 0, 0}));

  clock.now += std::chrono::milliseconds(500);
  c.record_sent_bytes("dns.example", "10.0.0.1:53", 60);
  c.record_received_bytes("10.0.0.1:53", "10.0.0.1", 100);   // known address: under the name
  c.record_received_bytes("10.0.0.9:53", "10.0.0.9", 7);     // unknown: under the fallback
  EXPECT_EQ(shared->totals(), (TrafficTotals{100, 107, 1}));
  EXPECT_EQ(shared->domain("dns.example"), (DomainCounters{1, 0, 0}));
  EXPECT_FALSE(shared->domain("10.0.0.9").has_value());

  // Two seconds after the last flush the next datagram moves the batch.
  clock.now += std::chrono::milliseconds(1500);
  // At 1002.0 s, two seconds have passed since the tracker's start at 1000 s, so this datagram
  // flushes the batch. `dns.example` gets 40+60 = 100 sent and 100+1 = 101 received.
  c.record_received_bytes("10.0.0.1:53", "10.0.0.1", 1);
  EXPECT_EQ(shared->domain("dns.example"), (DomainCounters{1, 100, 101}));
  EXPECT_EQ(shared->domain("10.0.0.9"), (DomainCounters{0, 0, 7}));
  EXPECT_EQ(c.pending_domains(), 0u);

  // Within two seconds again: pending until the final flush.
  c.record_sent_bytes("dns.example", "10.0.0.1:53", 5);
  EXPECT_EQ(shared->domain("dns.example"), (DomainCounters{1, 100, 101}));
  // The explicit flush moves the 5 pending bytes regardless of time. A name already seen adds no
  // second request, so requests stay at 1.
  c.flush_connection_traffic();
  EXPECT_EQ(shared->domain("dns.example"), (DomainCounters{1, 105, 101}));
  EXPECT_EQ(shared->totals().requests, 1u);
}

TEST(TrafficConnectionTracker, AddressMapStopsLearningAtItsLimit) {
  auto shared = std::make_shared<TrafficTracker>("x", std::nullopt);
  FakeSteady clock;
  ConnectionTrafficTracker c(shared, clock.clock());
  for (std::size_t i = 0; i < ConnectionTrafficTracker::kMaxAddresses; ++i) {
    c.record_sent_bytes("many.example", fmt::format("10.0.{}.{}:1", i / 256, i % 256), 1);
  }
  EXPECT_EQ(c.known_addresses(), 1024u);
  // A full map: the datagram is still counted, but its address is not learned
  // and a known address keeps its name.
  c.record_sent_bytes("late.example", "192.0.2.1:1", 10);
  c.record_sent_bytes("late.example", "10.0.0.0:1", 10);
  EXPECT_EQ(c.known_addresses(), 1024u);
  c.record_received_bytes("192.0.2.1:1", "192.0.2.1", 3);
  c.record_received_bytes("10.0.0.0:1", "10.0.0.0", 4);
  c.flush_connection_traffic();
  // 1024 + 10 + 10 sent and 3 + 4 received. Requests are 2: one per name (`many.example` and
  // `late.example`).
  EXPECT_EQ(shared->totals(), (TrafficTotals{1024 + 20, 7, 2}));
  EXPECT_EQ(shared->domain("late.example"), (DomainCounters{1, 20, 0}));
  EXPECT_EQ(shared->domain("192.0.2.1"), (DomainCounters{0, 0, 3}));
  EXPECT_EQ(shared->domain("many.example"), (DomainCounters{1, 1024, 4}));
}

// A default-constructed tracker takes whatever the slot holds at construction. With the slot empty
// it counts nothing and learns no addresses.
TEST(TrafficConnectionTracker, WithoutTrackerNothingIsCounted) {
  reset_traffic_stats_for_tests();
  ConnectionTrafficTracker c;  // nothing installed
  EXPECT_FALSE(c.has_tracker());
  c.record_sent_bytes("a", "1.2.3.4:5", 10);
  c.record_received_bytes("1.2.3.4:5", "1.2.3.4", 10);
  EXPECT_EQ(c.known_addresses(), 0u);
  c.flush_connection_traffic();
  EXPECT_EQ(c.pending_domains(), 0u);
  // A tracker installed later does not reach an existing association.
  init_traffic_stats("x", std::nullopt);
  c.record_sent_bytes("a", "1.2.3.4:5", 10);
  EXPECT_EQ(current_traffic_stats()->totals(), (TrafficTotals{}));
  reset_traffic_stats_for_tests();
}

}  // namespace
}  // namespace pelko::traffic
