// Persisting the live counters: merge, prune, the key's lock, failures that
// must not lose counts, and several processes writing one key.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/file_lock.hpp"
#include "support/test_support.hpp"
#include "traffic/persist.hpp"

namespace pelko::traffic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelko::testing::Child;
using pelko::testing::eventually;
using pelko::testing::read_file;
using pelko::testing::TempDir;
using pelko::testing::write_file;

constexpr std::uint64_t kNow = 2'000'000'000;

// A document's totals, to compare with a tracker's.
TrafficTotals totals_of(const TrafficStats& doc) {
  return {doc.total_bytes_sent, doc.total_bytes_received, doc.total_requests};
}

PersistOptions options_for(const fs::path& dir, std::uint64_t now = kNow) {
  PersistOptions o;
  o.dir = dir;
  o.clock = [now] { return now; };
  o.lock_wait = 0ms;
  return o;
}

// Another process (a single one, so killing it frees the lock) holding the
// exclusive lock on `lock_path` until it is destroyed.
Child lock_holder(const fs::path& lock_path) {
  return Child({"python3", "-c",
                "import fcntl, sys, time\n"
                "f = open(sys.argv[1], 'a')\n"
                "fcntl.flock(f, fcntl.LOCK_EX)\n"
                "time.sleep(60)\n",
                lock_path.string()});
}

Child hold_lock(const fs::path& lock_path) {
  Child holder = lock_holder(lock_path);
  bool held = eventually(
      [&] {
        auto lock = platform::FileLock::try_acquire(lock_path);
        return lock && !lock->has_value();
      },
      pelko::testing::kPatience);
  EXPECT_TRUE(held);
  return holder;
}

TEST(TrafficPersist, NothingPendingTouchesNoFile) {
  TempDir tmp;
  fs::path dir = tmp.path() / "traffic_stats";
  TrafficTracker t("proxy_1_2", "K");
  t.add_requests(3);  // requests alone are not pending for the file
  auto out = persist_traffic_stats(t, options_for(dir));
  EXPECT_EQ(out.kind, PersistOutcome::Kind::NothingPending);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(TrafficPersist, MergesIntoASeededDocumentAndPrunesIt) {
  TempDir tmp;
  fs::path dir = tmp.path();
  const std::uint64_t cutoff = kNow - kRetentionSecs;
  // Written by another worker of the profile, without a profile id yet.
  TrafficStats seed;
  seed.proxy_id = "proxy_old";
  seed.session_start = 5;
  seed.last_update = 6;
  seed.total_bytes_sent = 1000;
  seed.total_bytes_received = 2000;
  seed.total_requests = 7;
  seed.bandwidth_history = {{cutoff - 1, 1, 1}, {cutoff, 2, 2}};
  seed.domain_access_history = {{cutoff - 1, "stale.com", 1, 1}, {cutoff, "named.com", 1, 1}};
  seed.domains["stale.com"] = DomainAccess{"stale.com", 3, 600000, 400000, 1, cutoff - 1};
  seed.domains["stale-big.com"] = DomainAccess{"stale-big.com", 3, 600000, 400001, 1, cutoff - 1};
  seed.domains["named.com"] = DomainAccess{"named.com", 1, 1, 1, 1, cutoff - 1};
  seed.domains["a.com"] = DomainAccess{"a.com", 2, 10, 10, 100, kNow - 10};
  seed.unique_ips = {"192.0.2.7"};
  ASSERT_TRUE(save_traffic_stats_as(dir, "K", seed));

  TrafficTracker t("proxy_new", "K");
  for (int i = 0; i < 5; ++i) t.record_domain_request("a.com", 240, 0);  // 5 requests, 1200 bytes
  t.add_domain_bytes("bytes-only.com", 10, 20);
  t.add_bytes_sent(300);  // tunnel writes

  auto out = persist_traffic_stats(t, options_for(dir));
  ASSERT_TRUE(out.written()) << out.error.text();
  EXPECT_EQ(out.bytes_sent, 1500u);
  EXPECT_EQ(out.bytes_received, 0u);
  EXPECT_EQ(t.totals(), (TrafficTotals{}));
  EXPECT_EQ(t.domain_count(), 0u);

  auto doc = load_traffic_stats(dir, "K");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->proxy_id, "proxy_new");
  EXPECT_EQ(doc->profile_id, "K");
  EXPECT_EQ(doc->session_start, 5u);
  EXPECT_EQ(doc->last_update, kNow);
  EXPECT_EQ(doc->last_flush_timestamp, kNow);
  // Requests really counted: 5 for a.com, none for the bytes-only domain.
  EXPECT_EQ(totals_of(*doc), (TrafficTotals{2500, 2000, 12}));
  EXPECT_EQ(doc->bandwidth_history, (std::vector<BandwidthDataPoint>{{cutoff, 2, 2}, {kNow, 1500, 0}}));
  EXPECT_EQ(doc->domains.at("a.com"), (DomainAccess{"a.com", 7, 1210, 10, 100, kNow}));
  EXPECT_EQ(doc->domains.at("bytes-only.com"), (DomainAccess{"bytes-only.com", 0, 10, 20, kNow, kNow}));
  EXPECT_FALSE(doc->domains.contains("stale.com"));
  EXPECT_TRUE(doc->domains.contains("stale-big.com"));
  EXPECT_TRUE(doc->domains.contains("named.com"));
  ASSERT_EQ(doc->domain_access_history.size(), 3u);
  EXPECT_EQ(doc->domain_access_history[0].domain, "named.com");
  EXPECT_EQ(doc->unique_ips, (std::vector<std::string>{"192.0.2.7"}));

  // A second persist within the same second merges into the last point.
  t.record_domain_request("a.com", 1, 1);
  ASSERT_TRUE(persist_traffic_stats(t, options_for(dir)).written());
  doc = load_traffic_stats(dir, "K");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->bandwidth_history.back(), (BandwidthDataPoint{kNow, 1501, 1}));
  EXPECT_EQ(doc->bandwidth_history.size(), 2u);
  EXPECT_EQ(doc->domains.at("a.com").request_count, 8u);
  EXPECT_EQ(doc->total_requests, 13u);
}

TEST(TrafficPersist, NewDocumentAndOnlyDomainEntriesPending) {
  TempDir tmp;
  TrafficTracker t("proxy_9_9", std::nullopt);
  t.add_domain_bytes("x.com", 0, 0);
  auto out = persist_traffic_stats(t, options_for(tmp.path()));
  ASSERT_TRUE(out.written());
  auto doc = load_traffic_stats(tmp.path(), "proxy_9_9");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->profile_id);
  EXPECT_EQ(doc->session_start, kNow);
  EXPECT_EQ(doc->bandwidth_history, (std::vector<BandwidthDataPoint>{{kNow, 0, 0}}));
  EXPECT_EQ(doc->total_requests, 0u);
  EXPECT_TRUE(fs::exists(tmp.path() / "proxy_9_9.lock"));
}

TEST(TrafficPersist, BusyLockKeepsEverythingForTheNextTry) {
  TempDir tmp;
  TrafficTracker t("proxy_1_2", "K");
  t.record_domain_request("a.com", 100, 200);
  t.add_bytes_sent(50);
  {
    Child holder = hold_lock(tmp.path() / "K.lock");
    auto out = persist_traffic_stats(t, options_for(tmp.path()));
    ASSERT_TRUE(out.failed());
    EXPECT_EQ(out.error.text(), kLockBusyText);
    EXPECT_EQ(t.totals(), (TrafficTotals{150, 200, 1}));
    EXPECT_EQ(t.domain("a.com"), (DomainCounters{1, 100, 200}));
    EXPECT_FALSE(fs::exists(tmp.path() / "K.json"));
  }
  auto out = persist_traffic_stats(t, options_for(tmp.path()));
  ASSERT_TRUE(out.written()) << out.error.text();
  auto doc = load_traffic_stats(tmp.path(), "K");
  ASSERT_TRUE(doc);
  EXPECT_EQ(totals_of(*doc), (TrafficTotals{150, 200, 1}));
  EXPECT_EQ(doc->domains.at("a.com").bytes_sent, 100u);
}

TEST(TrafficPersist, FailedSaveGivesTheCountsBack) {
  TempDir tmp;
  TrafficTracker t("proxy_1_2", "K");
  t.record_domain_request("a.com", 100, 200);
  t.add_bytes_received(5);

  // Files of this process may not grow beyond a few bytes: the save fails.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto out = persist_traffic_stats(t, options_for(tmp.path()));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_TRUE(out.failed());
  EXPECT_NE(out.error.text().find("os error 27"), std::string::npos) << out.error.text();
  EXPECT_EQ(t.totals(), (TrafficTotals{100, 205, 1}));
  EXPECT_EQ(t.domain("a.com"), (DomainCounters{1, 100, 200}));
  EXPECT_FALSE(fs::exists(tmp.path() / "K.json"));

  // The next persist writes them, once.
  ASSERT_TRUE(persist_traffic_stats(t, options_for(tmp.path())).written());
  auto doc = load_traffic_stats(tmp.path(), "K");
  ASSERT_TRUE(doc);
  EXPECT_EQ(totals_of(*doc), (TrafficTotals{100, 205, 1}));
  EXPECT_EQ(doc->domains.at("a.com").request_count, 1u);
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "temporary file left: " << e.path();
  }
}

TEST(TrafficPersist, CorruptDocumentIsMovedAside) {
  TempDir tmp;
  const std::string bad = "{\"proxy_id\":\"p\", broken";
  write_file(tmp.path() / "K.json", bad);
  TrafficTracker t("proxy_1_2", "K");
  t.record_domain_request("a.com", 1, 2);
  ASSERT_TRUE(persist_traffic_stats(t, options_for(tmp.path())).written());
  EXPECT_EQ(read_file(tmp.path() / ("K.json.corrupt-" + std::to_string(kNow))), bad);
  auto doc = load_traffic_stats(tmp.path(), "K");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->total_bytes_sent, 1u);

  // Another bad file in the same second does not replace the first one kept.
  write_file(tmp.path() / "K.json", "[]");
  t.record_domain_request("a.com", 1, 2);
  ASSERT_TRUE(persist_traffic_stats(t, options_for(tmp.path())).written());
  EXPECT_EQ(read_file(tmp.path() / ("K.json.corrupt-" + std::to_string(kNow))), bad);
  EXPECT_EQ(read_file(tmp.path() / ("K.json.corrupt-" + std::to_string(kNow) + "-1")), "[]");
}

// Every name made for the longest usable key fits in a file name: the
// document, the session snapshot and a corrupt document kept aside, each
// through its temporary file. A key one byte longer is refused before any
// file is touched, whatever the longest temporary name of the moment.
TEST(TrafficPersist, TheLongestUsableKeyNamesEveryFile) {
  TempDir tmp;
  const std::string key(max_key_bytes(), 'k');
  EXPECT_EQ(key.size(), 207u);
  TrafficTracker t("proxy_1_2", key);
  t.record_domain_request("a.com", 1, 2);
  ASSERT_TRUE(persist_traffic_stats(t, options_for(tmp.path())).written());
  EXPECT_TRUE(load_traffic_stats(tmp.path(), key));
  ASSERT_TRUE(write_session_snapshot(t, tmp.path(), [] { return kNow; }));
  EXPECT_TRUE(fs::exists(tmp.path() / (key + ".session.json")));
  // With the widest time a clock can give.
  write_file(tmp.path() / (key + ".json"), "not a document");
  t.record_domain_request("a.com", 1, 2);
  auto out = persist_traffic_stats(t, options_for(tmp.path(), std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(out.written()) << out.error.text();
  EXPECT_TRUE(fs::exists(tmp.path() / (key + ".json.corrupt-18446744073709551615")));

  const std::string longer = key + "k";
  TrafficTracker too_long("proxy_1_2", longer);
  too_long.record_domain_request("a.com", 1, 2);
  out = persist_traffic_stats(too_long, options_for(tmp.path() / "traffic_stats"));
  ASSERT_TRUE(out.failed());
  EXPECT_NE(out.error.text().find("longer than 207 bytes"), std::string::npos) << out.error.text();
  auto snapshot = write_session_snapshot(too_long, tmp.path() / "traffic_stats", [] { return kNow; });
  EXPECT_FALSE(snapshot);
  EXPECT_FALSE(fs::exists(tmp.path() / "traffic_stats"));
}

TEST(TrafficPersist, UnusableKeyOrFolderKeepsCountsAndWritesNothing) {
  TempDir tmp;
  for (const std::string key : {"../K", "a/b", "..", "c:d"}) {
    TrafficTracker t("proxy_1_2", key);
    t.record_domain_request("a.com", 1, 2);
    auto out = persist_traffic_stats(t, options_for(tmp.path() / "traffic_stats"));
    EXPECT_TRUE(out.failed()) << key;
    EXPECT_EQ(t.totals(), (TrafficTotals{1, 2, 1})) << key;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "traffic_stats"));
  EXPECT_FALSE(fs::exists(tmp.path() / "K.json"));

  // The folder cannot be created: a file is in its place.
  write_file(tmp.path() / "file", "x");
  TrafficTracker t("proxy_1_2", "K");
  t.record_domain_request("a.com", 1, 2);
  EXPECT_TRUE(persist_traffic_stats(t, options_for(tmp.path() / "file" / "traffic_stats")).failed());
  EXPECT_EQ(t.totals(), (TrafficTotals{1, 2, 1}));
}

// Two processes persist the same key in a loop: nothing is lost or doubled.
TEST(TrafficPersist, TwoProcessesOnOneKeyAddUpExactly) {
  TempDir tmp;
  constexpr int kRounds = 150;
  auto run_child = [&](int which) -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    TrafficTracker t("proxy_" + std::to_string(which), "shared");
    PersistOptions o;
    o.dir = tmp.path();
    o.lock_wait = 0ms;
    for (int i = 1; i <= kRounds; ++i) {
      t.record_domain_request("d.com", static_cast<std::uint64_t>(i), 1);
      t.add_bytes_received(static_cast<std::uint64_t>(which));
      (void)persist_traffic_stats(t, o);  // a busy lock leaves the counts for the next round
    }
    const auto give_up = std::chrono::steady_clock::now() + pelko::testing::kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      auto out = persist_traffic_stats(t, o);
      if (out.kind == PersistOutcome::Kind::NothingPending) ::_exit(0);
      if (out.failed() && out.error.text() != kLockBusyText) ::_exit(2);
      ::usleep(1000);
    }
    ::_exit(3);
  };
  pid_t a = run_child(1);
  pid_t b = run_child(2);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto doc = load_traffic_stats(tmp.path(), "shared");
  ASSERT_TRUE(doc);
  const std::uint64_t sent_per_child = kRounds * (kRounds + 1) / 2;
  EXPECT_EQ(totals_of(*doc), (TrafficTotals{2 * sent_per_child, 2u * kRounds + 1u * kRounds + 2u * kRounds,
                                             2u * kRounds}));
  EXPECT_EQ(doc->domains.at("d.com").request_count, 2u * kRounds);
  EXPECT_EQ(doc->domains.at("d.com").bytes_sent, 2 * sent_per_child);
  std::uint64_t history_sent = 0;
  for (const auto& p : doc->bandwidth_history) history_sent += p.bytes_sent;
  EXPECT_EQ(history_sent, 2 * sent_per_child);
}

TEST(TrafficPersist, FinalFlushIsBounded) {
  TempDir tmp;
  reset_traffic_stats_for_tests();
  EXPECT_EQ(final_traffic_flush(100ms, tmp.path()).kind, PersistOutcome::Kind::NothingPending);
  init_traffic_stats("proxy_1_2", "K");
  current_traffic_stats()->record_domain_request("a.com", 3, 4);
  {
    Child holder = hold_lock(tmp.path() / "K.lock");
    auto started = std::chrono::steady_clock::now();
    auto out = final_traffic_flush(300ms, tmp.path());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(out.failed());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
  }
  auto out = final_traffic_flush(300ms, tmp.path());
  ASSERT_TRUE(out.written()) << out.error.text();
  EXPECT_EQ(load_traffic_stats(tmp.path(), "K")->total_bytes_received, 4u);
  reset_traffic_stats_for_tests();
}

}  // namespace
}  // namespace pelko::traffic
