// The statistics document: strict reading, the written form, load and save.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"
#include "traffic/traffic_stats.hpp"

namespace pelko::traffic {
namespace {

namespace fs = std::filesystem;
using pelko::testing::read_file;
using pelko::testing::TempDir;
using pelko::testing::write_file;

const std::string kMinimal =
    R"({"proxy_id":"proxy_1_2","session_start":10,"last_update":20,"total_bytes_sent":1,)"
    R"("total_bytes_received":2,"total_requests":3})";

// A document with only the six required members parses, with `profile_id` absent,
// `last_flush_timestamp` 0 and all four collections empty. The writer then emits every member in a
// fixed order, including a null profile and empty containers. So the written text is longer than
// the text that was read.
TEST(TrafficStatsFile, MinimalDocumentGetsDefaultsAndIsWrittenInFull) {
  auto doc = parse_traffic_stats(kMinimal);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->profile_id);
  EXPECT_EQ(doc->last_flush_timestamp, 0u);
  EXPECT_TRUE(doc->bandwidth_history.empty() && doc->domains.empty() && doc->domain_access_history.empty() &&
              doc->unique_ips.empty());
  EXPECT_EQ(serialize_traffic_stats(*doc),
            R"({"proxy_id":"proxy_1_2","profile_id":null,"session_start":10,"last_update":20,)"
            R"("last_flush_timestamp":0,"total_bytes_sent":1,"total_bytes_received":2,"total_requests":3,)"
            R"("bandwidth_history":[],"domains":{},"domain_access_history":[],"unique_ips":[]})");
}

TEST(TrafficStatsFile, FullDocumentRoundTripsByteForByte) {
  const std::string text =
      R"({"proxy_id":"p","profile_id":"prof","session_start":1,"last_update":2,"last_flush_timestamp":3,)"
      R"("total_bytes_sent":18446744073709551615,"total_bytes_received":5,"total_requests":6,)"
      R"("bandwidth_history":[{"timestamp":7,"bytes_sent":8,"bytes_received":9}],)"
      R"("domains":{"a\"b\\c\u0001\n/é":{"domain":"a.com","request_count":1,"bytes_sent":2,"bytes_received":3,)"
      R"("first_access":4,"last_access":5}},)"
      R"("domain_access_history":[{"timestamp":1,"domain":"a.com","bytes_sent":2,"bytes_received":3}],)"
      R"("unique_ips":["1.2.3.4","::1"]})";
  auto doc = parse_traffic_stats(text);
  ASSERT_TRUE(doc);
  // 18446744073709551615 is 2^64 − 1, so the totals hold the full unsigned 64-bit range.
  EXPECT_EQ(doc->total_bytes_sent, 18446744073709551615u);
  ASSERT_EQ(doc->domains.count("a\"b\\c\x01\n/\xC3\xA9"), 1u);
  // The member name and the inner domain are separate texts.
  EXPECT_EQ(doc->domains.begin()->second.domain, "a.com");
  EXPECT_EQ(serialize_traffic_stats(*doc), text);
}

// Each text is paired with whether `parse_traffic_stats` must accept it. Counts must be
// non-negative plain decimal integers that fit 64 bits. Known keys may not repeat, unknown keys
// are skipped whatever they hold, and only white space may surround the value. A positional array
// form is also accepted: eight leading values are required, up to twelve are allowed, and nested
// records take the array form too.
TEST(TrafficStatsFile, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // `kMinimal` without its outer braces, so a case can append members as `"{" + body + ",...}"`. A
  // second `total_requests` built this way is a duplicate key.
  const std::string body = kMinimal.substr(1, kMinimal.size() - 2);
  // 18446744073709551616 is 2^64, one past the largest count. A leading UTF-8 byte-order mark is
  // rejected, although leading white space is accepted.
  const Case cases[] = {
      {"negative total", R"({"proxy_id":"p","session_start":1,"last_update":2,"total_bytes_sent":-1,"total_bytes_received":0,"total_requests":0})", false},
      {"fraction", R"({"proxy_id":"p","session_start":1.5,"last_update":2,"total_bytes_sent":1,"total_bytes_received":0,"total_requests":0})", false},
      {"exponent", R"({"proxy_id":"p","session_start":1e2,"last_update":2,"total_bytes_sent":1,"total_bytes_received":0,"total_requests":0})", false},
      {"beyond 64 bits", R"({"proxy_id":"p","session_start":18446744073709551616,"last_update":2,"total_bytes_sent":1,"total_bytes_received":0,"total_requests":0})", false},
      {"count as string", R"({"proxy_id":"p","session_start":1,"last_update":2,"total_bytes_sent":"1","total_bytes_received":0,"total_requests":0})", false},
      {"missing required", R"({"proxy_id":"p","session_start":1,"last_update":2,"total_bytes_sent":1,"total_bytes_received":0})", false},
      {"null where a number belongs", R"({"proxy_id":"p","session_start":null,"last_update":2,"total_bytes_sent":1,"total_bytes_received":0,"total_requests":0})", false},
      {"duplicate total_requests", "{" + body + R"(,"total_requests":3})", false},
      {"trailing text", kMinimal + " x", false},
      {"trailing white space", kMinimal + " \r\n\t", true},
      {"leading white space", "\n " + kMinimal, true},
      {"byte-order mark", "\xEF\xBB\xBF" + kMinimal, false},
      {"not UTF-8", R"({"proxy_id":"p)" "\xFF" R"(","session_start":1,"last_update":2,"total_bytes_sent":1,"total_bytes_received":0,"total_requests":0})", false},
      {"extra keys skipped, even nested and repeated", "{" + body + R"(,"x":{"y":[1,-2,{"z":null}]},"x":1.5})", true},
      {"profile null", "{" + body + R"(,"profile_id":null})", true},
      {"profile number", "{" + body + R"(,"profile_id":1})", false},
      {"malformed history point", "{" + body + R"(,"bandwidth_history":[{"timestamp":1,"bytes_sent":2}]})", false},
      {"history point with repeated key", "{" + body + R"(,"bandwidth_history":[{"timestamp":1,"timestamp":1,"bytes_sent":2,"bytes_received":3}]})", false},
      {"domains as array", "{" + body + R"(,"domains":[]})", false},
      {"unique_ips with a number", "{" + body + R"(,"unique_ips":["a",1]})", false},
      {"array form, eight values", R"(["p",null,1,2,3,4,5,6])", true},
      {"array form, seven values", R"(["p",null,1,2,3,4,5])", false},
      {"array form, all twelve", R"(["p","q",1,2,3,4,5,6,[[1,2,3]],{"d":["d",1,2,3,4,5]},[[1,"d",2,3]],["ip"]])", true},
      {"array form, thirteen", R"(["p","q",1,2,3,4,5,6,[],{},[],[],1])", false},
      {"nested array form short", "{" + body + R"(,"bandwidth_history":[[1,2]]})", false},
      // The document is level 1: an unknown key may hold 126 more levels.
      {"nesting below the limit", "{" + body + R"(,"x":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
      {"nesting at the limit", "{" + body + R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
      {"nesting far past the limit", "{" + body + R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"a plain number", "5", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // The case name is streamed only on failure, to identify which row broke.
    EXPECT_EQ(parse_traffic_stats(c.text).has_value(), c.valid) << c.name;
  }
}

// Inside `domains` a repeated member name is not an error, unlike a repeated top-level key. The
// later object replaces the earlier, so `request_count` is 9, not 1 or 10.
TEST(TrafficStatsFile, LaterDuplicateDomainMemberWins) {
  const std::string body = kMinimal.substr(1, kMinimal.size() - 2);
  auto doc = parse_traffic_stats(
      "{" + body +
      R"(,"domains":{"a":{"domain":"a","request_count":1,"bytes_sent":1,"bytes_received":1,"first_access":1,"last_access":1},)"
      R"("a":{"domain":"a","request_count":9,"bytes_sent":9,"bytes_received":9,"first_access":9,"last_access":9}}})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->domains.size(), 1u);
  EXPECT_EQ(doc->domains.at("a").request_count, 9u);
}

// The 0xFF byte is not valid UTF-8. The writer replaces it so that the written text still parses,
// and the key read back holds the replacement character's UTF-8 bytes in its place.
TEST(TrafficStatsFile, TextsThatAreNotUtf8AreWrittenReadably) {
  TrafficStats doc;
  doc.proxy_id = "p";
  record_domain_access(doc, "bad\xFF" "domain", 1, 2, 100);
  std::string text = serialize_traffic_stats(doc);
  auto back = parse_traffic_stats(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(back->domains.begin()->first, "bad\xEF\xBF\xBD" "domain");
}

// The file for a document is `<key>.json` in `dir`. The key is `profile_id` when set, otherwise
// `proxy_id`. Saving creates `dir` as needed.
TEST(TrafficStatsFile, SaveAndLoadUnderTheDocumentsKey) {
  TempDir tmp;
  fs::path dir = tmp.path() / "cache" / "traffic_stats";
  // Nothing has been saved yet, so loading yields no document and must not create the directory.
  EXPECT_FALSE(load_traffic_stats(dir, "prof"));
  EXPECT_FALSE(fs::exists(dir)) << "loading creates nothing";

  auto doc = *parse_traffic_stats(kMinimal);
  doc.profile_id = "prof";
  ASSERT_TRUE(save_traffic_stats(dir, doc));
  EXPECT_TRUE(fs::exists(dir / "prof.json"));
  EXPECT_EQ(fs::status(dir / "prof.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto loaded = load_traffic_stats(dir, "prof");
  ASSERT_TRUE(loaded);
  // The loaded document is compared through its written form, since that covers every member.
  EXPECT_EQ(serialize_traffic_stats(*loaded), serialize_traffic_stats(doc));

  // Without a profile the proxy id names it; an empty profile names ".json".
  doc.profile_id.reset();
  ASSERT_TRUE(save_traffic_stats(dir, doc));
  EXPECT_TRUE(fs::exists(dir / "proxy_1_2.json"));
  doc.profile_id = "";
  ASSERT_TRUE(save_traffic_stats(dir, doc));
  EXPECT_TRUE(fs::exists(dir / ".json"));
  // The empty key is usable for loading too, reading `.json`.
  EXPECT_TRUE(load_traffic_stats(dir, ""));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir)) {
    // Every entry must end in `.json`. A leftover temporary file from the save would fail this
    // check.
    EXPECT_TRUE(e.path().filename().string().ends_with(".json")) << e.path();
  }
}

// Keys with a path separator of either kind, a colon, a dot name, or an embedded NUL are refused
// by both save and load. The directory is never created, and `evil.json` one level up is
// unchanged.
TEST(TrafficStatsFile, KeyThatIsNotOneFileNameTouchesNothing) {
  TempDir tmp;
  fs::path dir = tmp.path() / "traffic_stats";
  write_file(tmp.path() / "evil.json", kMinimal);
  auto doc = *parse_traffic_stats(kMinimal);
  // The length argument of 5 keeps the embedded NUL, which a plain C string would end at.
  const std::string keys[] = {"../evil", "a/b", "a\\b", "c:d", ".", "..", std::string("nul\0x", 5)};
  for (const std::string& k : keys) {
    doc.profile_id = k;
    auto r = save_traffic_stats(dir, doc);
    EXPECT_FALSE(r) << k;
    EXPECT_FALSE(load_traffic_stats(dir, k)) << k;
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(read_file(tmp.path() / "evil.json"), kMinimal);
}

// When the final rename fails, save reports failure and leaves whatever was at the target in
// place. Once the obstacle is removed, the same save succeeds and the file loads.
TEST(TrafficStatsFile, FailedRenameKeepsTheOldDocument) {
  TempDir tmp;
  fs::path dir = tmp.path();
  // A non-empty directory where the document belongs: the rename fails.
  fs::create_directories(dir / "k.json" / "inside");
  auto doc = *parse_traffic_stats(kMinimal);
  doc.profile_id = "k";
  EXPECT_FALSE(save_traffic_stats(dir, doc));
  EXPECT_TRUE(fs::is_directory(dir / "k.json" / "inside"));
  fs::remove_all(dir / "k.json");
  ASSERT_TRUE(save_traffic_stats(dir, doc));
  EXPECT_TRUE(load_traffic_stats(dir, "k"));
}

// With cutoff = now − `kRetentionSecs`, history points stamped at or after the cutoff stay and
// older ones go. A domain last seen before the cutoff is removed only if its bytes are small and
// no remaining history entry names it. Here sent plus received of 1,000,000 is removed and
// 1,000,001 kept. The running totals are untouched.
TEST(TrafficStatsFile, PruneKeepsTheWindowAndLargeOrNamedDomains) {
  const std::uint64_t now = 10'000'000;
  const std::uint64_t cutoff = now - kRetentionSecs;
  TrafficStats doc;
  doc.proxy_id = "p";
  doc.total_bytes_sent = 77;
  doc.bandwidth_history = {{cutoff - 1, 1, 1}, {cutoff, 2, 2}, {now, 3, 3}};
  doc.domain_access_history = {{cutoff - 1, "old.com", 1, 1}, {cutoff, "edge.com", 1, 1}};
  auto add = [&](const char* name, std::uint64_t last, std::uint64_t sent, std::uint64_t received) {
    doc.domains[name] = DomainAccess{name, 1, sent, received, last, last};
  };
  add("old.com", cutoff - 1, 500000, 500000);     // old, small, history pruned: removed
  add("big.com", cutoff - 1, 500000, 500001);     // over the threshold: kept
  add("edge.com", cutoff - 1, 1, 1);              // named in remaining history: kept
  add("recent.com", cutoff, 1, 1);                // at the cutoff: kept
  add("huge.com", cutoff - 1, 1ull << 63, 1ull << 63);  // sum wraps to 0, still large: kept
  prune_traffic_history(doc, now);
  // Points at cutoff − 1 are dropped, and the point exactly at the cutoff is kept.
  EXPECT_EQ(doc.bandwidth_history, (std::vector<BandwidthDataPoint>{{cutoff, 2, 2}, {now, 3, 3}}));
  ASSERT_EQ(doc.domain_access_history.size(), 1u);
  EXPECT_EQ(doc.domain_access_history[0].domain, "edge.com");
  EXPECT_FALSE(doc.domains.contains("old.com"));
  for (const char* kept : {"big.com", "edge.com", "recent.com", "huge.com"}) EXPECT_TRUE(doc.domains.contains(kept)) << kept;
  EXPECT_EQ(doc.total_bytes_sent, 77u);

  // A clock before the window's length (or before 1970, read as 0): nothing goes.
  TrafficStats early;
  early.bandwidth_history = {{0, 1, 1}};
  early.domains["x"] = DomainAccess{"x", 1, 0, 0, 0, 0};
  prune_traffic_history(early, 0);
  EXPECT_EQ(early.bandwidth_history.size(), 1u);
  EXPECT_EQ(early.domains.size(), 1u);
}

// `add_unique_ip` ignores an address already present and keeps first-insertion order.
TEST(TrafficStatsFile, AddUniqueIpKeepsOneOfEach) {
  TrafficStats doc;
  doc.add_unique_ip("192.0.2.1");
  doc.add_unique_ip("::1");
  doc.add_unique_ip("192.0.2.1");
  EXPECT_EQ(doc.unique_ips, (std::vector<std::string>{"192.0.2.1", "::1"}));
}

}  // namespace
}  // namespace pelko::traffic
