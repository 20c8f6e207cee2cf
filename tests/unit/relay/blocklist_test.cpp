#include <gtest/gtest.h>

#include "relay/blocklist.hpp"
#include "support/test_support.hpp"

namespace pelko::relay {
namespace {

DnsBlocklist load(const std::string& content, bool allow) {
  testing::TempDir dir;
  auto path = dir.path() / "list.txt";
  testing::write_file(path, content);
  auto r = load_dns_blocklist(path.string(), allow);
  EXPECT_TRUE(r.ok());
  return r.value();
}

TEST(DnsBlocklist, SuffixMatchingInBlockMode) {
  auto bl = load("# comment\nB.C\r\n\n   \ncom\n  #not a comment\nx.y # remark\nlast.example", false);
  struct Case {
    const char* host;
    bool blocked;
  } cases[] = {{"b.c", true},          {"a.b.c", true},       {"A.B.C", true},   {"xb.c", false},
               {"b.c.d", false},       {"anything.com", true}, {"com", true},     {"last.example", true},
               {"#not a comment", true}, {"x.y", false},       {"comment", false}, {"b.c.", true},
               {"10.1.2.3", false}};
  for (const auto& c : cases) EXPECT_EQ(dns_blocklist_is_blocked(bl, c.host), c.blocked) << c.host;
  EXPECT_EQ(bl.domains->size(), 5u);
}

TEST(DnsBlocklist, LinesAreTrimmedOfUnicodeWhiteSpace) {
  // U+00A0 after a name, U+3000 and a tab before one, U+2028 alone on a line.
  auto bl = load("b.c\xC2\xA0\n\xE3\x80\x80\td.e\r\n\xE2\x80\xA8\n", false);
  EXPECT_TRUE(dns_blocklist_is_blocked(bl, "b.c"));
  EXPECT_TRUE(dns_blocklist_is_blocked(bl, "x.d.e"));
  EXPECT_EQ(bl.domains->size(), 2u);
}

TEST(DnsBlocklist, AllowlistAndEmptyLists) {
  auto allow = load("b.c\n", true);
  EXPECT_FALSE(dns_blocklist_is_blocked(allow, "a.b.c"));
  EXPECT_FALSE(dns_blocklist_is_blocked(allow, "b.c"));
  EXPECT_TRUE(dns_blocklist_is_blocked(allow, "b.d"));
  // An empty list refuses nothing, in either mode.
  auto empty_allow = load("# nothing\n\n", true);
  EXPECT_FALSE(dns_blocklist_is_blocked(empty_allow, "any.host"));
  EXPECT_FALSE(dns_blocklist_is_blocked(empty_dns_blocklist(), "any.host"));
}

TEST(DnsBlocklist, CountsDistinctEntriesAndKeepsTheBom) {
  auto bl = load("\xEF\xBB\xBF# first\nSame.Name\nsame.name\nSAME.NAME", false);
  // The byte-order mark keeps the first line from being a comment.
  EXPECT_EQ(bl.domains->size(), 2u);
  EXPECT_TRUE(dns_blocklist_is_blocked(bl, "same.name"));
}

TEST(DnsBlocklist, LoadFailures) {
  EXPECT_FALSE(load_dns_blocklist("/nonexistent/list.txt", false).ok());
  testing::TempDir dir;
  auto path = dir.path() / "bad.txt";
  testing::write_file(path, "ok.name\n\xff\xfe\n");
  EXPECT_FALSE(load_dns_blocklist(path.string(), true).ok());
}

// A list that cannot be loaded: block mode blocks nothing, as before, while
// allowlist mode lets nothing through until the file can be read.
TEST(DnsBlocklist, AllowlistThatCannotLoadFailsClosedUntilItLoads) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  const auto path = (dir.path() / "later.txt").string();
  auto block = open_dns_blocklist(path, false, 10ms);
  EXPECT_FALSE(dns_blocklist_is_blocked(block, "any.example"));

  auto allow = open_dns_blocklist(path, true, 10ms);
  for (const char* host : {"b.c", "any.example", "127.0.0.1", ""}) {
    EXPECT_TRUE(dns_blocklist_is_blocked(allow, host)) << host;
  }
  // Copies made before the file loads see it once it has.
  const DnsBlocklist copy = allow;
  testing::write_file(path, "b.c\n");
  ASSERT_TRUE(testing::eventually([&] { return !dns_blocklist_is_blocked(copy, "a.b.c"); }, testing::kPatience));
  EXPECT_FALSE(dns_blocklist_is_blocked(allow, "b.c"));
  EXPECT_TRUE(dns_blocklist_is_blocked(allow, "b.d"));

  // No file configured, or one that loads: nothing is retried.
  EXPECT_FALSE(open_dns_blocklist(std::nullopt, true).pending);
  auto loaded = open_dns_blocklist(path, true);
  EXPECT_FALSE(loaded.pending);
  EXPECT_TRUE(dns_blocklist_is_blocked(loaded, "b.d"));
}

}  // namespace
}  // namespace pelko::relay
