// The Xray-core client configuration: inbound checks and the whole document,
// byte for byte.
#include <gtest/gtest.h>

#include "xray/client_config.hpp"
#include "xray/share_link.hpp"

namespace pelko::xray {
namespace {

// Each call parses the same trojan link afresh. Every test below builds from it, and WholeDocument
// also compares the built document against a second, independent parse.
ShareLinkOutbound trojan_outbound() {
  auto r = parse_share_link("trojan://pw@t.example:8443#T");
  EXPECT_TRUE(r.ok());
  return r.value();
}

// Folds a failure of either step, building or serializing, into "error: <text>". One EXPECT_EQ can
// then compare a success and a refusal alike.
std::string config_of(const XrayInboundAuth& auth) {
  auto r = build_xray_client_config(trojan_outbound(), auth);
  if (!r.ok()) return "error: " + r.error().text();
  auto text = serialize_xray_client_config(r.value());
  return text.ok() ? text.value() : "error: " + text.error().text();
}

TEST(XrayClientConfig, WholeDocument) {
  EXPECT_EQ(config_of({"user-1", "Pa.ss_w~rd", 10808}),
            R"({"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"accounts":[)"
            R"({"pass":"Pa.ss_w~rd","user":"user-1"}],"auth":"password","ip":"127.0.0.1","udp":true},)"
            R"("tag":"local-socks"}],"log":{"loglevel":"warning"},"outbounds":[{"protocol":"trojan","settings":)"
            R"({"servers":[{"address":"t.example","password":"pw","port":8443}]},"streamSettings":{"network":"tcp",)"
            R"("security":"tls","sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15},"tlsSettings":)"
            R"({"allowInsecure":false,"serverName":"t.example"}},"tag":"proxy"}]})");
  // The outbound element is the parser's object, unchanged.
  auto r = build_xray_client_config(trojan_outbound(), {"u", "p", 1});
  ASSERT_TRUE(r.ok());
  // Indexing the built document reaches the outbound object, which must equal the parser's output
  // exactly, with nothing added or rewritten.
  EXPECT_EQ(r.value().document["outbounds"][0], trojan_outbound().outbound);
}

// The table fixes the order of the checks. {"", "", 0} reports the port, so the port is checked
// first, then the username, then the password. A 256-byte name of '@' reports the length message,
// so length is checked before the characters.
TEST(XrayClientConfig, InboundChecks) {
  struct Case {
    XrayInboundAuth auth;
    // A null pointer marks an auth that must be accepted. Otherwise it holds the exact refusal
    // text.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{"u", "p", 1}, nullptr},
      {{"u", "p", 65535}, nullptr},
      {{std::string(255, 'u'), std::string(255, 'p'), 1}, nullptr},
      {{"AZaz09-._~", "p", 1}, nullptr},
      {{"u", "p", 0}, "invalid field: local_port (must be between 1 and 65535)"},
      {{"", "", 0}, "invalid field: local_port (must be between 1 and 65535)"},
      {{"", "p", 1}, "invalid field: username (must contain between 1 and 255 URL-safe ASCII characters)"},
      {{std::string(256, 'u'), "p", 1},
       "invalid field: username (must contain between 1 and 255 URL-safe ASCII characters)"},
      {{std::string(255, '@') + "x", "p", 1},
       "invalid field: username (must contain between 1 and 255 URL-safe ASCII characters)"},
      {{"a b", "p", 1}, "invalid field: username (must contain only URL-safe ASCII characters)"},
      {{"a@b", "p", 1}, "invalid field: username (must contain only URL-safe ASCII characters)"},
      {{"a:b", "p", 1}, "invalid field: username (must contain only URL-safe ASCII characters)"},
      {{"a%b", "p", 1}, "invalid field: username (must contain only URL-safe ASCII characters)"},
      {{"u", "", 1}, "invalid field: password (must contain between 1 and 255 URL-safe ASCII characters)"},
      {{"u", "\xC3\xA9", 1}, "invalid field: password (must contain only URL-safe ASCII characters)"},
  };
  // Every case builds from the same outbound, so only the inbound auth varies.
  for (const auto& c : cases) {
    auto r = build_xray_client_config(trojan_outbound(), c.auth);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.auth.username;
      continue;
    }
    // The assertion stops at the first auth that was wrongly accepted and prints the refusal text
    // that was expected.
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    // Every inbound refusal shown maps to the generic reason "malformed".
    EXPECT_STREQ(vless_config_error_reason(r.error()), "malformed");
  }
}

}  // namespace
}  // namespace pelko::xray
