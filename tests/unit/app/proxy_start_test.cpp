/*
 * Table-driven checks of how the proxy start turns its options into an upstream and its warnings.
 * compose_upstream_url and check_upstream_parts build and vet a URL from type, host, port and
 * credentials. url_has_credentials and parse_bypass_rules read user text. upstream_from_options
 * combines the command-line options with credentials passed beside them into either one upstream
 * string or a refusal text. start_option_warnings reports settings that will be dropped. Each call
 * is checked on its own, with no state shared between tests.
 */
#include <gtest/gtest.h>

#include "app/proxy_start.hpp"
#include "support/test_support.hpp"

namespace pelko::app {
namespace {

// The user and password are percent-encoded: space gives %20, @ gives %40 and : gives %3A, while -
// . _ ~ pass as they are. The type is lowercased and the host keeps its case. An IPv6 host is
// bracketed. A password without a user is dropped, and an empty user leaves a bare "@". For
// example, "user name" and "p@ss:w" become user%20name:p%40ss%3Aw.
TEST(ComposeUpstream, EncodesCredentialsAndKeepsTheHost) {
  struct Case {
    std::string type, host;
    std::uint16_t port;
    std::optional<std::string> user, pass;
    std::string expected;
  } cases[] = {
      {"SOCKS5", "Proxy.Example", 1080, std::nullopt, std::nullopt, "socks5://Proxy.Example:1080"},
      {"http", "h", 8080, "user name", "p@ss:w", "http://user%20name:p%40ss%3Aw@h:8080"},
      {"http", "h", 80, std::nullopt, "secret", "http://h:80"},
      {"http", "h", 80, "", std::nullopt, "http://@h:80"},
      {"ss", "2001:db8::1", 8388, "aes-256-gcm", "pw", "ss://aes-256-gcm:pw@[2001:db8::1]:8388"},
      {"socks4", "10.0.0.1", 1, "a-b.c_d~e", std::nullopt, "socks4://a-b.c_d~e@10.0.0.1:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_upstream_url(c.type, c.host, c.port, c.user, c.pass), c.expected) << c.expected;
  }
}

// A value returned means refusal. A host is refused when it is empty or holds a URL delimiter (/ ?
// # @) or white space. A type is refused unless it starts with a letter and has no space, colon or
// slash.
TEST(ComposeUpstream, RefusesPartsThatChangeTheUrl) {
  for (const char* host : {"h/x", "h?x", "h#x", "u@h", "h x", "h\tx", ""}) {
    EXPECT_TRUE(check_upstream_parts("http", host).has_value()) << host;
  }
  for (const char* type : {"ht tp", "http://", "1http", "", "http:"}) {
    EXPECT_TRUE(check_upstream_parts(type, "h").has_value()) << type;
  }
  // An empty optional means accepted: an unbracketed IPv6 literal and an uppercase type both pass.
  EXPECT_FALSE(check_upstream_parts("socks5", "proxy.example"));
  EXPECT_FALSE(check_upstream_parts("HTTPS", "2001:db8::1"));
}

TEST(UpstreamCredentials, DetectsUserInfo) {
  EXPECT_TRUE(url_has_credentials("http://user@h:1"));
  EXPECT_TRUE(url_has_credentials("http://:pw@h:1"));
  EXPECT_TRUE(url_has_credentials("socks5://u:p@h:1"));
  EXPECT_FALSE(url_has_credentials("http://h:1"));
  EXPECT_FALSE(url_has_credentials("http://@h:1"));
  EXPECT_FALSE(url_has_credentials("DIRECT"));
  EXPECT_FALSE(url_has_credentials("not a url"));
  // Read as browsers read URLs: surrounding blanks dropped, missing slashes
  // tolerated, blanks in user names encoded, international hosts mapped.
  for (const char* text : {" http://u:p@h.example:1", "http:u:p@h.example:1", "http://u s:p@h.example:1",
                           "http://u:p@bücher.example:1", "HTTP:\\\\u@h.example", "socks5://u@[::1]:1"}) {
    EXPECT_TRUE(url_has_credentials(text)) << text;
  }
}

// Surrounding white space is allowed, and the strings come back unchanged without being checked as
// patterns. Any non-string element, trailing text, an object, a bare name or empty text gives
// nullopt.
TEST(BypassRulesOption, OnlyAnArrayOfStrings) {
  EXPECT_EQ(parse_bypass_rules(R"( ["a.example", ".*\\.local$"] )"),
            (std::vector<std::string>{"a.example", ".*\\.local$"}));
  EXPECT_EQ(parse_bypass_rules("[]"), std::vector<std::string>{});
  for (const char* bad : {R"(["a", 1])", R"(["a"] x)", R"({"a":1})", "not json", "site.test", ""}) {
    EXPECT_FALSE(parse_bypass_rules(bad)) << bad;
  }
}

// Only the four upstream fields are set; every other option keeps its default.
ProxyStartOptions upstream_options(std::optional<std::string> host, std::optional<std::uint16_t> port,
                                   std::optional<std::string> type, std::optional<std::string> upstream) {
  ProxyStartOptions o;
  o.host = std::move(host);
  o.proxy_port = port;
  o.type = std::move(type);
  o.upstream = std::move(upstream);
  return o;
}

// Every upstream the options can name either works or is refused before
// anything is written: a partial --host set, a URL no connector speaks, a
// Shadowsocks server without its cipher and password.
TEST(UpstreamOptions, AcceptedFormsAndRefusals) {
  const auto none = std::nullopt;
  // user and pass go to upstream_from_options beside the options; the Shadowsocks cases read them
  // as the cipher and the password.
  struct Case {
    ProxyStartOptions options;
    std::optional<std::string> user, pass;
    std::optional<std::string> upstream;  // nullopt: refused
    std::string says;                     // part of the refusal
  } cases[] = {
      {upstream_options(none, none, none, none), none, none, "DIRECT", ""},
      {upstream_options(none, none, none, "DIRECT"), none, none, "DIRECT", ""},
      {upstream_options(none, none, none, "SOCKS5://h.example:1080"), none, none, "SOCKS5://h.example:1080", ""},
      {upstream_options(none, none, none, "http://10.0.0.1"), none, none, "http://10.0.0.1", ""},
      {upstream_options(none, none, none, "https://[::1]:3128/"), none, none, "https://[::1]:3128/", ""},
      {upstream_options(none, none, none, "127.0.0.1:8888"), none, none, none, "not a URL"},
      {upstream_options(none, none, none, "direct"), none, none, none, "not a URL"},
      {upstream_options(none, none, none, ""), none, none, none, "not a URL"},
      {upstream_options(none, none, none, "socks5h://h:1"), none, none, none, "scheme 'socks5h'"},
      {upstream_options(none, none, none, "ftp://h:1"), none, none, none, "scheme 'ftp'"},
      {upstream_options(none, none, none, "ss://h:1"), none, none, none, "Shadowsocks"},
      {upstream_options(none, none, none, "http://h:0"), none, none, none, "port 0"},
      {upstream_options(none, none, none, "http://u:p@h:1"), none, none, none, "Credentialed upstream URLs"},
      // Some of --host, --proxy-port and --type: the missing ones are named,
      // also when --upstream is given.
      {upstream_options("h", none, none, none), none, none, none, "missing: --proxy-port, --type"},
      {upstream_options("h", 1080, none, "http://h:1"), none, none, none, "missing: --type"},
      {upstream_options(none, 1080, "socks5", none), "u", "p", none, "missing: --host"},
      {upstream_options("h", 3128, "HTTP", "ftp://ignored"), "u", "p", "http://u:p@h:3128", ""},
      {upstream_options("h", 1, "ftp", none), none, none, none, "'ftp' for '--type'"},
      {upstream_options("h", 1, "socks5h", none), none, none, none, "'socks5h' for '--type'"},
      {upstream_options("h", 0, "http", none), none, none, none, "port 0"},
      {upstream_options("a<b", 1, "http", none), none, none, none, "'--host'"},
      // Shadowsocks: the cipher and the password come from the environment.
      {upstream_options("h", 8388, "SS", none), "aes-256-gcm", "pw", "ss://aes-256-gcm:pw@h:8388", ""},
      {upstream_options("h", 8388, "shadowsocks", none), "none", "pw", "shadowsocks://none:pw@h:8388", ""},
      {upstream_options("h", 8388, "ss", none), none, none, none, "PELKO_PROXY_USERNAME"},
      {upstream_options("h", 8388, "ss", none), "aes-256-gcm", none, none, "PELKO_PROXY_PASSWORD"},
      {upstream_options("h", 8388, "ss", none), "aes-256-gcm", "", none, "PELKO_PROXY_PASSWORD"},
      {upstream_options("h", 8388, "ss", none), "rc4-md5", "pw", none, "aes-128-gcm, aes-256-gcm"},
  };
  // The label identifies a case in failure messages, since the options have no name of their own.
  for (const auto& c : cases) {
    const std::string label = c.options.upstream.value_or("(no --upstream)") + " / " +
                              c.options.type.value_or("(no --type)") + " " + c.options.host.value_or("(no --host)");
    // The cases show the rules. A full --host, --proxy-port and --type set wins over --upstream,
    // which is then ignored even when unusable. An --upstream is returned exactly as written, with
    // case and trailing slash kept. Only the exact text DIRECT means direct, and no options at all
    // give DIRECT too. The type is lowercased ("SS" gives ss), but "shadowsocks" is kept as its
    // own scheme.
    auto r = upstream_from_options(c.options, c.user, c.pass);
    if (c.upstream) {
      ASSERT_TRUE(r.ok()) << label << ": " << r.error().text();
      EXPECT_EQ(r.value(), *c.upstream) << label;
      continue;
    }
    // On an unexpected success, the produced upstream is printed for diagnosis.
    ASSERT_FALSE(r.ok()) << label << " gave " << r.value();
    const std::string& text = r.error().text();
    EXPECT_NE(text.find(c.says), std::string::npos) << label << ": " << text;
    // Every refusal ends with a newline. The credentialed-URL refusal is a fixed sentence without
    // the "error: " prefix that all other refusals carry.
    EXPECT_EQ(text.back(), '\n') << label;
    if (c.says.rfind("Credentialed", 0) == 0) {
      EXPECT_EQ(text, "Credentialed upstream URLs are not accepted as process arguments\n");
    } else {
      EXPECT_EQ(text.rfind("error: ", 0), 0u) << label << ": " << text;
    }
    // A credential never shows in a refusal.
    EXPECT_EQ(text.find("pw"), std::string::npos) << label << ": " << text;
  }
  // The refusals of --upstream name the accepted schemes and the form.
  auto refused = upstream_from_options(upstream_options(none, none, none, "127.0.0.1:8888"), none, none);
  // The generic "not a URL" refusal also spells out the accepted form and the four schemes.
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("SCHEME://HOST[:PORT] with the scheme http, https, socks4 or socks5"),
            std::string::npos)
      << refused.error().text();
}

// Warnings come in a fixed order, the bypass rules first and then the blocklist. Valid settings
// give none.
TEST(StartWarnings, NameDroppedSettings) {
  testing::TempDir dir;
  const auto list = dir.path() / "list.txt";
  testing::write_file(list, "allowed.example\n");
  ProxyStartOptions ok;
  ok.bypass_rules = R"(["intranet.example"])";
  ok.blocklist_file = list.string();
  EXPECT_TRUE(start_option_warnings(ok).empty());

  ProxyStartOptions bad;
  bad.bypass_rules = "site.test";
  bad.blocklist_file = (dir.path() / "missing.txt").string();
  auto warnings = start_option_warnings(bad);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("--bypass-rules is not a JSON array of strings"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("[blocklist] Failed to load from " + *bad.blocklist_file + ": No such file"),
            std::string::npos)
      << warnings[1];
  // In normal mode, a blocklist that failed to load leaves everything allowed.
  EXPECT_NE(warnings[1].find("blocks nothing"), std::string::npos) << warnings[1];
  // Only the mode changes on the same bad options: the count stays two, and only the blocklist
  // warning's consequence changes.
  bad.dns_allowlist_mode = true;
  warnings = start_option_warnings(bad);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[1].find("lets no name through"), std::string::npos) << warnings[1];
}

}  // namespace
}  // namespace pelko::app
