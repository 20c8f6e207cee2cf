// The URL parser against the answers browsers give for the same texts.
#include <gtest/gtest.h>

#include "common/url.hpp"

namespace pelko::url {
namespace {

// user|password|host|port|path|query|fragment, or "error: <reason>".
std::string parts(std::string_view text) {
  // parse_with_reason returns either a Url or an error whose text names the failure, so one call
  // serves both the good and the failing rows of the tables.
  auto u = parse_with_reason(text);
  // Failures become one string with a prefix, so a row can expect an error reason the same way it
  // expects parts, and EXPECT_EQ prints both sides on a mismatch.
  if (!u.ok()) return "error: " + u.error().text();
  const Url& v = u.value();
  return v.scheme + "|" + v.username + "|" + v.password + "|" + (v.has_authority ? v.host : "<none>") + "|" +
         (v.port ? std::to_string(*v.port) : "-") + "|" + v.path + "|" + v.query + "|" +
         (v.fragment ? *v.fragment : "-");
}

// One table row: an input and the exact text expected from parts() or from the host lambdas. Plain
// pointers let the tables be built from string literals.
struct Case {
  const char* in;
  const char* out;
};

// The http, https and file schemes are special: their hosts are parsed as domains or IP addresses,
// and an empty path becomes "/".
TEST(UrlParser, SpecialSchemes) {
  // In "0x7f.1" the hex part gives 127 and the last part fills the remaining three octets, so 1
  // becomes 0.0.1. "2130706433" is one 32-bit number, 127·2^24 + 1. A leading 0 means octal, so
  // "0177" is 127 and "09" fails. An explicit port stays even when it is the scheme's usual one,
  // as 443 for https shows.
  const Case cases[] = {
      {"http://u:p@Proxy.Example.COM:8080/a/../b?q=1#f", "http|u|p|proxy.example.com|8080|/b|q=1|f"},
      {"HTTP://H.EXAMPLE", "http|||h.example|-|/||-"},
      {"https://h.example:443", "https|||h.example|443|/||-"},
      {"http://h.example:0080/", "http|||h.example|80|/||-"},
      // Surrounding blanks and controls go; tabs and newlines go everywhere.
      {" \x01http://h.exa\tmp\nle/\r\n ", "http|||h.example|-|/||-"},
      // Slashes may be missing or doubled, backslashes count as slashes.
      {"http:u:p@h.example:1", "http|u|p|h.example|1|/||-"},
      {"http:\\\\h.example\\a\\.\\b", "http|||h.example|-|/a/b||-"},
      {"http:////h.example/", "http|||h.example|-|/||-"},
      // User information is percent-encoded; the last '@' ends it.
      {"http://u s:p@h.example:1", "http|u%20s|p|h.example|1|/||-"},
      {"http://a@b:c:d@h/", "http|a%40b|c%3Ad|h|-|/||-"},
      {"http://@h/", "http|||h|-|/||-"},
      // Domains: percent-decoded, IDNA to ASCII, lower-cased.
      {"http://u:p@bücher.example:1", "http|u|p|xn--bcher-kva.example|1|/||-"},
      {"http://BÜCHER.example/", "http|||xn--bcher-kva.example|-|/||-"},
      {"http://ex%41mple.com/", "http|||example.com|-|/||-"},
      {"http://XN--BCHER-KVA.example/", "http|||xn--bcher-kva.example|-|/||-"},
      // IPv4 in every number form, IPv6 compressed and lower-case.
      {"http://0x7f.1:8080", "http|||127.0.0.1|8080|/||-"},
      {"http://2130706433/", "http|||127.0.0.1|-|/||-"},
      {"http://0177.0.0.1./", "http|||127.0.0.1|-|/||-"},
      {"http://192.168.0x1/", "http|||192.168.0.1|-|/||-"},
      {"http://[2001:DB8:0:0::1]:3128", "http|||[2001:db8::1]|3128|/||-"},
      {"http://[::ffff:1.2.3.4]/", "http|||[::ffff:102:304]|-|/||-"},
      {"http://[1:0:0:2:0:0:0:3]/", "http|||[1:0:0:2::3]|-|/||-"},
      {"http://h/a b?c d'e#f g", "http|||h|-|/a%20b|c%20d%27e|f%20g"},
      {"file:///etc/hosts", "file||||-|/etc/hosts||-"},
      {"file://localhost/x", "file||||-|/x||-"},
      // Failures, with the reason.
      {"DIRECT", "error: relative URL without a base"},
      {"not a url", "error: relative URL without a base"},
      {"1http://h/", "error: relative URL without a base"},
      {"http://h.example:99999", "error: invalid port number"},
      {"http://h.example:8o/", "error: invalid port number"},
      {"http://:80/", "error: empty host"},
      {"http://u@/", "error: empty host"},
      {"http:", "error: empty host"},
      {"http://a b/", "error: invalid domain character"},
      {"http://a%25b/", "error: invalid domain character"},
      {"http://a%00b/", "error: invalid domain character"},
      {"http://1.2.3.256/", "error: invalid IPv4 address"},
      {"http://999999999999/", "error: invalid IPv4 address"},
      {"http://1.2.3.09/", "error: invalid IPv4 address"},
      {"http://[::1/", "error: invalid IPv6 address"},
      {"http://[1::2::3]/", "error: invalid IPv6 address"},
      {"http://xn--zz.example/", "error: invalid international domain name"},
  };
  // EXPECT rather than ASSERT keeps checking after a wrong row, and streaming the input names that
  // row in the failure message.
  for (const auto& c : cases) EXPECT_EQ(parts(c.in), c.out) << c.in;
}

// For other schemes the host is kept as written once it passes the checks: no lower-casing, no
// IDNA (non-ASCII is percent-encoded instead) and no IPv4 parsing. With no path after the host the
// path stays empty instead of becoming "/", yet dot segments are still removed.
TEST(UrlParser, OtherSchemesKeepAnOpaqueHost) {
  // With no authority, as in "mailto:", everything after the colon is the path, '@' included.
  // 65536 fails because it is one above the largest 16-bit port.
  const Case cases[] = {
      {"socks5://Proxy.Example:1080", "socks5|||Proxy.Example|1080|||-"},
      {"SOCKS5://u:p@[::1]:1080", "socks5|u|p|[::1]|1080|||-"},
      {"socks5://bücher.example:1", "socks5|||b%C3%BCcher.example|1|||-"},
      {"socks5://0x7f.1:1", "socks5|||0x7f.1|1|||-"},
      {"vless://ID@h.example?type=ws&path=%2F+#my name",
       "vless|ID||h.example|-||type=ws&path=%2F+|my%20name"},
      {"vless://id@h.example/", "vless|id||h.example|-|/||-"},
      {"vless://id@h.example/x/../y", "vless|id||h.example|-|/y||-"},
      {"foo:///x", "foo||||-|/x||-"},
      {"foo:/x", "foo|||<none>|-|/x||-"},
      {"mailto:someone@example.com", "mailto|||<none>|-|someone@example.com||-"},
      {"socks5://h^x:1", "error: invalid domain character"},
      {"socks5://a<b:1", "error: invalid domain character"},
      {"vless://a@", "error: empty host"},
      {"vless://a@:443", "error: empty host"},
      {"ss://h:65536", "error: invalid port number"},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.in), c.out) << c.in;
}

// parse_host can be called by itself. Its second argument picks the special-scheme treatment
// (domain, IPv4, IPv6) or the opaque one.
TEST(UrlParser, HostParserAlone) {
  // Folds the host result into one string, the same way parts() does for whole URLs.
  auto host = [](std::string_view in, bool special) {
    auto h = parse_host(in, special);
    return h.ok() ? h.value().text : "error: " + h.error().text();
  };
  EXPECT_EQ(host("Example.COM", true), "example.com");
  // Opaque hosts keep their case.
  EXPECT_EQ(host("Example.COM", false), "Example.COM");
  EXPECT_EQ(host("１２７.0.0.1", true), "127.0.0.1");  // full-width digits map to ASCII first
  // ß is encoded rather than mapped to "ss", as nontransitional processing requires.
  EXPECT_EQ(host("faß.de", true), "xn--fa-hia.de");
  // An empty host is allowed only under the opaque treatment.
  EXPECT_EQ(host("", false), "");
  EXPECT_EQ(host("", true), "error: empty host");
  // The result also reports which kind of host was recognised; brackets select IPv6.
  EXPECT_EQ(parse_host("1.2.3.4", true).value().type, HostType::Ipv4);
  EXPECT_EQ(parse_host("a.b", true).value().type, HostType::Domain);
  EXPECT_EQ(parse_host("[::1]", true).value().type, HostType::Ipv6);
}

// International names as browsers read them (UTS #46 with the URL
// Standard's settings), from the URL Standard's ToASCII test data and the
// names of its examples: hyphens anywhere and long labels pass, invalid
// punycode, joiners out of place, broken bidi rules and U+FFFD do not.
TEST(UrlParser, InternationalNamesAsBrowsersReadThem) {
  // Other rows show what else passes: an empty label between two dots, and an ASCII label already
  // in punycode form, which is checked and kept. A name made only of ignored code points fails as
  // an empty host, not as an invalid name.
  const Case cases[] = {
      {"\u2603.net", "xn--n3h.net"},
      {"i\u2764.ws", "xn--i-7iq.ws"},
      {"\U0001F600.example", "xn--e28h.example"},
      {"-\u00E9.example", "xn----bga.example"},
      {"\u00E9-.example", "xn----9fa.example"},
      {"ab--\u00E9.example", "xn--ab---epa.example"},
      {"aa--", "aa--"},
      {"a\u2020--", "xn--a---kp0a"},
      {"-\u2020", "xn----xhn"},
      {"-x.\u00DF", "-x.xn--zca"},
      {"x-.\u00DF", "x-.xn--zca"},
      {"x..\u00DF", "x..xn--zca"},
      {"xn--zca.\u00DF", "xn--zca.xn--zca"},
      {"ab--c.\u00DF", "ab--c.xn--zca"},
      // Nontransitional: the joiners stay where the joiner rules allow them.
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
      {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", "xn--mgba3gch31f060k"},
      // A label over 63 octets, before and after punycode.
      {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
       "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
      // Ignored code points vanish, also when percent-encoded.
      {"a\u00ADb", "ab"},
      {"a%C2%ADb", "ab"},
      {"xn--", "error: invalid international domain name"},
      {"xn--.\u00DF", "error: invalid international domain name"},
      {"xn--ls8h=", "error: invalid international domain name"},
      {"xn--te\u0161la", "error: invalid international domain name"},
      {"\u200D.example", "error: invalid international domain name"},
      {"xn--1ug.example", "error: invalid international domain name"},
      {"\u064Aa", "error: invalid international domain name"},
      {"xn--a-yoc", "error: invalid international domain name"},
      {"\uFFFD.com", "error: invalid international domain name"},
      {"xn--zn7c.com", "error: invalid international domain name"},
      {"\u00AD", "error: empty host"},
      {"%C2%AD", "error: empty host"},
  };
  for (const auto& c : cases) {
    // Every row uses the special treatment, since only there is IDNA applied.
    auto h = parse_host(c.in, true);
    EXPECT_EQ(h.ok() ? h.value().text : "error: " + h.error().text(), c.out) << c.in;
  }
}

// parse_form_urlencoded splits a query string into name/value pairs, kept in input order.
TEST(UrlParser, FormUrlencodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Traced: "&&" gives no pair, "d" without '=' gives an empty value and "=e" gives an empty name.
  // '+' becomes a space before percent-decoding, so "%2b" yields '+'. Malformed escapes such as
  // "%zz%" are kept literally, %FF does not survive as a raw byte, and only the first '=' splits,
  // so "h=a=b" has the value "a=b".
  EXPECT_EQ(parse_form_urlencoded("a=1&b=x+y&c=%2F%2b&&d&=e&f=%zz%&g=%FF&h=a=b"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "/+"}, {"d", ""}, {"", "e"}, {"f", "%zz%"},
                   {"g", "\xEF\xBF\xBD"}, {"h", "a=b"}}));
  // Empty input yields no pairs, not one pair of empty strings.
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

}  // namespace
}  // namespace pelko::url
