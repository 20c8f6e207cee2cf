#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

// The list and the looked-up host meet in one form: every trailing dot
// gone (a resolver asks for the same name without them), and international
// names in their ASCII form, whichever spelling either side uses.
TEST(DnsBlocklist, EverySpellingOfANameMatches) {
  auto bl = load("example.com\nb\xc3\xbc\x63her.example\nfa\xc3\x9f.de\nxn--caf-dma.test\nM\xc3\x9cNCHEN.test.\n"
                 "....\n",
                 false);
  struct Case {
    const char* host;
    bool blocked;
  } cases[] = {
      {"example.com..", true},
      {"ads.example.com...", true},
      {"ADS.Example.Com.", true},
      {"xn--bcher-kva.example", true},
      {"www.XN--BCHER-KVA.example..", true},
      {"b\xc3\xbc\x63her.example", true},
      {"B\xc3\x9c\x43HER.example", true},
      {"b\xc3\xbc\x63her\xe3\x80\x82" "example", true},  // an ideographic full stop
      {"xn--fa-hia.de", true},
      {"fa\xc3\x9f.de", true},
      {"fass.de", false},  // a name of its own, as browsers see it
      {"caf\xc3\xa9.test", true},
      {"xn--mnchen-3ya.test", true},
      {"bucher.example", false},
      {"example.com.evil", false},
      {"", false},
      {"...", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_blocklist_is_blocked(bl, c.host), c.blocked) << c.host;
  EXPECT_EQ(bl.domains->size(), 5u);  // a line of dots names nothing

  // The same in allowlist mode: every spelling of a listed name goes through.
  auto allow = load("b\xc3\xbc\x63her.example\nexample.com\n", true);
  for (const char* host : {"xn--bcher-kva.example.", "www.b\xc3\xbc\x63her.example", "example.com..."}) {
    EXPECT_FALSE(dns_blocklist_is_blocked(allow, host)) << host;
  }
  EXPECT_TRUE(dns_blocklist_is_blocked(allow, "bucher.example"));
}

// An address is compared as the address, whatever the spelling on either
// side: every IPv4 number form a URL host may take (one to four parts,
// decimal, octal, hexadecimal, trailing dots), IPv4-mapped IPv6, and IPv6
// with or without brackets in any of its spellings.
TEST(DnsBlocklist, EverySpellingOfAnAddressMatches) {
  auto bl = load("10.66.0.19\n0x7f.1\n[::FFFF:10.1.2.3]\n[0:0::1]\nfe80::0:1\n", false);
  struct Case {
    const char* host;
    bool blocked;
  } cases[] = {
      {"10.66.0.19", true},
      {"172097555", true},
      {"0x0a420013", true},
      {"0X0A420013", true},
      {"10.66.19", true},
      {"10.4325395", true},
      {"012.0102.0.023", true},
      {"0xa.0x42.0.0x13", true},
      {"10.66.0.19.", true},
      {"0x0a420013..", true},
      {"[::ffff:10.66.0.19]", true},
      {"::ffff:10.66.0.19", true},
      {"[::FFFF:a42:13]", true},
      {"0:0:0:0:0:ffff:0a42:0013", true},
      {"127.0.0.1", true},
      {"2130706433", true},
      {"10.1.2.3", true},
      {"::ffff:10.1.2.3", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"FE80::1", true},
      {"[fe80:0::1]", true},
      {"10.66.0.20", false},
      {"10.66.0.190", false},
      {"0x0a420014", false},
      {"::ffff:10.66.0.20", false},
      {"::2", false},
      {"::a42:13", false},  // IPv4-compatible, not mapped: another address
      {"999.66.0.19", false},
      {"0x0a420013.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_blocklist_is_blocked(bl, c.host), c.blocked) << c.host;
  EXPECT_EQ(bl.domains->size(), 5u);

  auto allow = load("10.66.0.19\n", true);
  for (const char* host : {"172097555", "[::ffff:10.66.0.19]", "10.66.19"}) {
    EXPECT_FALSE(dns_blocklist_is_blocked(allow, host)) << host;
  }
  EXPECT_TRUE(dns_blocklist_is_blocked(allow, "10.66.0.20"));
}

// A target host is read once, and the list and the road both use that
// reading: an address in any spelling as its canonical text, a name in its
// comparable form, and a text that some peer could read otherwise refused.
TEST(TargetHost, OneReadingOrNone) {
  using namespace std::string_literals;
  struct Case {
    std::string host;
    const char* reading;  // nullptr: refused
    bool address;
  } cases[] = {
      {"10.66.0.19", "10.66.0.19", true},
      {"172097555", "10.66.0.19", true},
      {"0X0A420013..", "10.66.0.19", true},
      {"10.66.19", "10.66.0.19", true},
      {"012.0102.0.023", "10.66.0.19", true},
      {"[::FFFF:10.66.0.19]", "10.66.0.19", true},
      {"::ffff:a42:13%1", "10.66.0.19", true},
      {"::ffff:10.66.0.19%1", "10.66.0.19", true},
      {"fd00:66::19%2", "fd00:66::19", true},
      {"[FD00:66:0::19%eth0]", "fd00:66::19", true},
      {"fd00:0066:0:0:0:0:0:19", "fd00:66::19", true},
      {"::a42:13", "::a42:13", true},  // IPv4-compatible: another address
      {"\xef\xbc\x91\xef\xbc\x90.66.0.19", "10.66.0.19", true},  // full-width digits
      {"10\xe3\x80\x82" "66.0.19", "10.66.0.19", true},           // an ideographic full stop
      {"Example.COM..", "example.com", false},
      {"b\xc3\xbc\x63her.example", "xn--bcher-kva.example", false},
      {"evil.10.66.0.30", "evil.10.66.0.30", false},
      {"1.10.66.0.30", "1.10.66.0.30", false},
      {"0x0a420013.example", "0x0a420013.example", false},
      {"_srv.host-1.test", "_srv.host-1.test", false},
      {"", nullptr, false},
      {"...", nullptr, false},
      {"10.66.0.19\0.example"s, nullptr, false},
      {"172097555\0.x"s, nullptr, false},
      {"fd00:66::19\0.x"s, nullptr, false},
      {"::ffff:10.66.0.19\0.x"s, nullptr, false},
      {"example.com\0"s, nullptr, false},
      {"10.66.0.19 x", nullptr, false},
      {"10.66.0.19\t", nullptr, false},
      {"\x01" "example.com", nullptr, false},
      {"exa\x7fmple.com", nullptr, false},
      {"a/b", nullptr, false},
      {"10.66.0.19%31", nullptr, false},
      {"%31%30.66.0.19", nullptr, false},
      {"ex%61mple.com", nullptr, false},
      {"10.66.0.19:80", nullptr, false},
      {"user@10.66.0.19", nullptr, false},
      {"[example.com]", nullptr, false},
      {"example.com\xef\xbc\x85" "31", nullptr, false},  // a full-width percent sign
      {"\xef\xbf\xbd.example", nullptr, false},          // a name the mapping refuses
      // The unspecified address, which connect() reads as this machine.
      {"0.0.0.0", nullptr, false},
      {"0", nullptr, false},
      {"0x0", nullptr, false},
      {"0.0", nullptr, false},
      {"000.0.0.0..", nullptr, false},
      {"::", nullptr, false},
      {"[::]", nullptr, false},
      {"0:0:0:0:0:0:0:0", nullptr, false},
      {"::%eth0", nullptr, false},
      {"::ffff:0.0.0.0", nullptr, false},
      {"[::FFFF:0:0%1]", nullptr, false},
      {"0.0.0.1", "0.0.0.1", true},
      {"::0.0.0.1", "::1", true},
      {"0.0.0.0.example", "0.0.0.0.example", false},
  };
  for (const auto& c : cases) {
    auto reading = read_target_host(c.host);
    if (!c.reading) {
      EXPECT_FALSE(reading) << c.host << " read as " << (reading ? reading->text : "");
      continue;
    }
    ASSERT_TRUE(reading) << c.host;
    EXPECT_EQ(reading->text, c.reading) << c.host;
    EXPECT_EQ(reading->address.has_value(), c.address) << c.host;
  }
}

// An address entry matches that address only, in both modes: a name under
// it is a name of its own. A name entry still matches the names under it.
TEST(DnsBlocklist, AnAddressEntryMatchesThatAddressOnly) {
  const std::string entries = "10.66.0.30\nfd00:66::19\nexample.com\n";
  auto block = load(entries, false);
  auto allow = load(entries, true);
  struct Case {
    const char* host;
    bool listed;
  } cases[] = {
      {"10.66.0.30", true},       {"172097566", true},         {"0x0a42001e", true},
      {"10.66.30", true},         {"::ffff:10.66.0.30", true}, {"fd00:66::19%99", true},
      {"evil.10.66.0.30", false}, {"1.10.66.0.30", false},     {"66.0.30", false},
      {"a.example.com", true},    {"example.com.", true},      {"10.66.0.20", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dns_blocklist_is_blocked(block, c.host), c.listed) << c.host;
    EXPECT_EQ(dns_blocklist_is_blocked(allow, c.host), !c.listed) << c.host;
    auto reading = read_target_host(c.host);
    ASSERT_TRUE(reading) << c.host;
    EXPECT_EQ(dns_blocklist_is_blocked(block, *reading), c.listed) << c.host;
  }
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

  // Without the thread that retries, the allowlist would refuse every name
  // for good: the worker's start fails instead, saying why.
  const auto missing = (dir.path() / "never.txt").string();
  testing::NoNewThreads no_threads;
  try {
    (void)open_dns_blocklist(missing, true, 10ms);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.text().rfind("cannot retry loading the allowlist " + missing + ": cannot start the blocklist thread: ",
                             0),
              0u)
        << e.text();
  }
}

// Only regular files of a bounded size are read: a FIFO (which an ordinary
// open would wait on for ever) or a device is refused at once, and so is a
// file past the limit, judged by its size before anything is read.
TEST(DnsBlocklist, ReadsOnlyBoundedRegularFiles) {
  testing::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    auto r = load_dns_blocklist(path, false);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), "file is not a regular file");
  }
  const auto big = dir.path() / "big.txt";
  testing::write_file(big, "");
  std::filesystem::resize_file(big, kMaxBlocklistBytes + 1);
  auto r = load_dns_blocklist(big.string(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "file is larger than 256 MiB");
}

}  // namespace
}  // namespace pelko::relay
