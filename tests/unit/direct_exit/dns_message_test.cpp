// DNS query building, answer parsing and the answer cache.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "direct_exit/dns_message.hpp"
#include "direct_fixtures.hpp"

namespace pelko::direct_exit {
namespace {

// Hand-built DNS packets.
class Packet {
 public:
  // Writes big-endian, high byte first: 0x1234 becomes the bytes 0x12 then 0x34.
  Packet& u16(std::uint16_t v) {
    b_.push_back(static_cast<char>(v >> 8));
    b_.push_back(static_cast<char>(v & 0xff));
    return *this;
  }
  Packet& raw(std::string_view bytes) {
    b_.append(bytes);
    return *this;
  }
  // Six 16-bit fields make the 12-byte header, with NSCOUNT and ARCOUNT fixed at zero.
  Packet& header(std::uint16_t id, std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8180) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(0).u16(0);
  }
  // Each label gets a one-byte length prefix, and a zero byte ends the name.
  Packet& name(const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      b_.push_back(static_cast<char>(l.size()));
      b_.append(l);
    }
    b_.push_back('\0');
    return *this;
  }
  // QTYPE and QCLASS are both 1 (A, IN).
  Packet& question(const std::vector<std::string>& labels) { return name(labels).u16(1).u16(1); }
  // The question's name always starts at byte 12, right after the header that header() writes.
  Packet& pointer() { return raw("\xC0\x0C"); }
  // A record owned by a pointer to the question.
  Packet& record(std::uint16_t type, std::uint16_t cls, std::string_view data) {
    // After the owner pointer come type, class, a TTL of 60 written as two 16-bit halves, and the
    // data length: a 12-byte record header, so an A record takes 16 bytes in all.
    pointer().u16(type).u16(cls).u16(0).u16(60).u16(static_cast<std::uint16_t>(data.size()));
    return raw(data);
  }
  Packet& a(std::uint8_t a0, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, std::uint16_t cls = 1) {
    const char d[4] = {static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3)};
    return record(1, cls, std::string_view(d, 4));
  }
  std::string str() const { return b_; }
  // Drops the last n bytes, so a packet can be cut inside a record.
  Packet cut(std::size_t n) const {
    Packet p;
    p.b_ = b_.substr(0, b_.size() - n);
    return p;
  }

 private:
  std::string b_;
};

// Shows each byte as two lowercase hex digits and a space, so a failed comparison points at the
// differing byte: "\x12\x34" becomes "12 34 ".
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(DnsQuery, GoldenBytesAndTrailingDots) {
  // The 12-byte header, then 8 bytes for "example", 4 for "com" and a 5-byte tail of terminator,
  // QTYPE and QCLASS: 29 bytes.
  const std::string expected =
      std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + "\x07" "example" "\x03" "com" +
      std::string("\x00\x00\x01\x00\x01", 5);
  ASSERT_EQ(expected.size(), 29u);
  for (const char* host : {"example.com", "example.com.", "example.com.."}) {
    EXPECT_EQ(hex(build_dns_query(0x1234, host)), hex(expected)) << host;
  }
  // Case and bytes are kept as given.
  EXPECT_NE(build_dns_query(1, "Example.COM").find("\x07" "Example" "\x03" "COM"), std::string::npos);
}

// Whatever the host, the query's name is a well-formed label sequence that
// ends right before QTYPE and QCLASS: no length byte misstates what follows.
TEST(DnsQuery, AlwaysWellFormed) {
  // Empty names, empty labels, a 300-byte label and a 64-byte label all go beyond what a label
  // length byte may state.
  const std::vector<std::string> hosts = {"", ".", "a..b", ".lead", std::string(300, 'x') + ".com",
                                          std::string(64, 'y'), "a.b.c.d.e"};
  for (const auto& host : hosts) {
    std::string q = build_dns_query(7, host);
    // The walk starts past the 12-byte header and follows the length bytes until the zero
    // terminator.
    std::size_t pos = 12;
    while (pos < q.size() && q[pos] != '\0') {
      auto len = static_cast<unsigned char>(q[pos]);
      EXPECT_LE(len, 63u) << host;
      pos += 1 + len;
    }
    // pos stands on the terminator, so it plus QTYPE and QCLASS must be exactly the 5 bytes left.
    EXPECT_EQ(pos + 5, q.size()) << "host of " << host.size() << " bytes";
  }
}

struct ParseCase {
  const char* what;
  std::string packet;
  std::vector<Ipv4> addresses;
  std::string error;  // empty: success
};

// Each case expects either these addresses in order or exactly this error text; all use id 0x4242,
// which the test passes as the expected id.
std::vector<ParseCase> parse_cases() {
  std::vector<std::string> labels64(64, "a");
  std::vector<std::string> labels65(65, "a");
  // The cases show that records of another type, class or data length are skipped, that a record
  // cut in its header or data ends the answers with those read so far, that an owner name missing
  // entirely fails the whole packet, that 64 labels parse while 65 give "dns name loop", and that
  // a length byte of 63 with only three bytes after it overruns.
  return {
      {"11 bytes", std::string(11, '\0'), {}, "short dns"},
      {"bare header", Packet().header(0x4242, 0, 0).str(), {}, ""},
      {"other id", Packet().header(0x4243, 0, 0).str(), {}, "dns id mismatch"},
      {"question missing", Packet().header(0x4242, 1, 0).str(), {}, "dns name overrun"},
      {"CNAME then two A",
       Packet().header(0x4242, 1, 3).question({"example", "com"}).record(5, 1, "\x05" "alias\xC0\x0C").a(192, 0, 2, 1)
           .a(192, 0, 2, 2).str(),
       {{192, 0, 2, 1}, {192, 0, 2, 2}},
       ""},
      {"A of 16 bytes, AAAA, A of class CH",
       Packet().header(0x4242, 1, 3).question({"x"}).record(1, 1, std::string(16, '\1')).record(28, 1, std::string(16, '\2'))
           .a(10, 1, 2, 3, 3).str(),
       {{10, 1, 2, 3}},
       ""},
      {"last record cut in its data",
       Packet().header(0x4242, 1, 2).question({"x"}).a(10, 0, 0, 1).a(10, 0, 0, 2).cut(2).str(),
       {{10, 0, 0, 1}},
       ""},
      {"record header cut short", Packet().header(0x4242, 1, 2).question({"x"}).a(10, 0, 0, 1).pointer().u16(1).str(),
       {{10, 0, 0, 1}},
       ""},
      {"more answers announced than present", Packet().header(0x4242, 1, 5).question({"x"}).a(10, 0, 0, 9).str(), {},
       "dns name overrun"},
      {"64 labels", Packet().header(0x4242, 1, 1).question(labels64).a(10, 0, 0, 3).str(), {{10, 0, 0, 3}}, ""},
      {"65 labels", Packet().header(0x4242, 1, 1).question(labels65).a(10, 0, 0, 3).str(), {}, "dns name loop"},
      {"truncation bit set", Packet().header(0x4242, 1, 1, 0x8380).question({"x"}).a(10, 0, 0, 4).str(),
       {{10, 0, 0, 4}},
       ""},
      {"label runs past the end", Packet().header(0x4242, 1, 0).raw("\x3f" "abc").str(), {}, "dns name overrun"},
  };
}

TEST(DnsParse, Cases) {
  for (const auto& c : parse_cases()) {
    // Any error must carry ErrorKind::InvalidData besides its text.
    auto r = parse_dns_response(c.packet, 0x4242);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
      EXPECT_EQ(r.value(), c.addresses) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.what;
    }
  }
}

// Random and mutated packets: the parser never reads outside the packet
// (AddressSanitizer watches) and never throws.
TEST(DnsParse, SurvivesRandomInput) {
  // A fixed seed makes every run try the same 20000 packets.
  std::mt19937 rng(12345);
  std::string base = Packet().header(0x4242, 1, 2).question({"example", "com"}).a(1, 2, 3, 4).a(5, 6, 7, 8).str();
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    if (i % 2) {
      p.resize(rng() % 600);
      for (auto& c : p) c = static_cast<char>(rng());
      // Forcing the id to 0x4242 lets random packets get past the id check into the name and
      // record parsing.
      if (p.size() >= 2) p[0] = 0x42, p[1] = 0x42;
    } else {
      // Even rounds cut the valid packet at a random length from 0 to its full size and overwrite
      // up to three random bytes.
      p = base.substr(0, rng() % (base.size() + 1));
      for (int m = 0; m < 3 && !p.empty(); ++m) p[rng() % p.size()] = static_cast<char>(rng());
    }
    auto r = parse_dns_response(p, 0x4242);
    if (r.ok()) {
      // Every address needs a record of at least 15 bytes behind the header.
      EXPECT_LE(r.value().size() * 15 + 12, p.size());
    }
  }
}

TEST(DnsName, Validity) {
  const std::string l63(63, 'a');
  // Three 63-byte labels, three dots and 61 bytes make 253.
  const std::string name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string host;
    bool valid;
  };
  // 253 characters pass and 254 fail, even when the extra character is a trailing dot; a 63-byte
  // label passes and a 64-byte one fails; empty labels fail except for trailing dots.
  const Case cases[] = {
      {"example.com", true},      {"example.com.", true},  {"example.com..", true}, {name253, true},
      {name253 + ".", false},     {name253 + "c", false},  {l63 + ".com", true},    {l63 + "a.com", false},
      {"a..b", false},            {".example.com", false}, {"", false},            {".", false},
      {"under_score.test", true}, {"x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_dns_name(c.host), c.valid) << c.host.size() << " " << c.host;
}

class DnsCache : public ::testing::Test {
 protected:
  // Each test starts with an empty cache and fresh loopback settings.
  void SetUp() override { test::reset_state(); }
};

TEST_F(DnsCache, KeyIgnoresAsciiCaseAndAgeLimitIsThirtySeconds) {
  dns_cache_store("Example.COM", {{192, 0, 2, 7}});
  dns_cache_store("example.com", {{192, 0, 2, 8}, {192, 0, 2, 9}});  // same entry, replaced
  EXPECT_EQ(dns_cache_size(), 1u);
  // At 29.9 s the entry is still served; 100 ms more reaches 30 s and it is not.
  advance_clock_for_tests(std::chrono::milliseconds(29'900));
  auto hit = dns_cache_lookup("EXAMPLE.com");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (std::vector<Ipv4>{{192, 0, 2, 8}, {192, 0, 2, 9}}));
  advance_clock_for_tests(std::chrono::milliseconds(100));
  EXPECT_FALSE(dns_cache_lookup("example.com"));
  EXPECT_EQ(dns_cache_size(), 1u);  // a stale entry stays until replaced
  EXPECT_FALSE(dns_cache_lookup("example.com."));  // trailing dots are part of the key
}

TEST_F(DnsCache, EmptiesItselfAtTwoHundredFiftySixHosts) {
  for (int i = 0; i < 256; ++i) dns_cache_store("host" + std::to_string(i), {{10, 0, 0, 1}});
  EXPECT_EQ(dns_cache_size(), 256u);
  // The 257th host finds the map full, so the map is emptied and only the new host is stored.
  dns_cache_store("host256", {{10, 0, 0, 2}});
  EXPECT_EQ(dns_cache_size(), 1u);
  EXPECT_TRUE(dns_cache_lookup("host256"));
  EXPECT_FALSE(dns_cache_lookup("host0"));

  // 255 new hosts plus host256 fill the map to 256 again.
  for (int i = 0; i < 255; ++i) dns_cache_store("again" + std::to_string(i), {{10, 0, 0, 1}});
  ASSERT_EQ(dns_cache_size(), 256u);
  dns_cache_store("host256", {{10, 0, 0, 3}});  // present, but the map is full: emptied first
  EXPECT_EQ(dns_cache_size(), 1u);
  EXPECT_EQ(*dns_cache_lookup("host256"), (std::vector<Ipv4>{{10, 0, 0, 3}}));
}

}  // namespace
}  // namespace pelko::direct_exit
