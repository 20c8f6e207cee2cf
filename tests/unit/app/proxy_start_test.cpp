#include <gtest/gtest.h>

#include "app/proxy_start.hpp"

namespace pelko::app {
namespace {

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

TEST(ComposeUpstream, RefusesPartsThatChangeTheUrl) {
  for (const char* host : {"h/x", "h?x", "h#x", "u@h", "h x", "h\tx", ""}) {
    EXPECT_TRUE(check_upstream_parts("http", host).has_value()) << host;
  }
  for (const char* type : {"ht tp", "http://", "1http", "", "http:"}) {
    EXPECT_TRUE(check_upstream_parts(type, "h").has_value()) << type;
  }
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

TEST(BypassRulesOption, OnlyAnArrayOfStrings) {
  EXPECT_EQ(parse_bypass_rules(R"( ["a.example", ".*\\.local$"] )"),
            (std::vector<std::string>{"a.example", ".*\\.local$"}));
  EXPECT_TRUE(parse_bypass_rules(R"(["a", 1])").empty());
  EXPECT_TRUE(parse_bypass_rules(R"(["a"] x)").empty());
  EXPECT_TRUE(parse_bypass_rules(R"({"a":1})").empty());
  EXPECT_TRUE(parse_bypass_rules("not json").empty());
  EXPECT_TRUE(parse_bypass_rules("[]").empty());
}

}  // namespace
}  // namespace pelko::app
