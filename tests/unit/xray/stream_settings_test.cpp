// Transport and security parameters to streamSettings, byte for byte, and
// the address, fingerprint and REALITY checks.
#include <gtest/gtest.h>

#include "xray/stream_settings.hpp"

namespace pelko::xray {
namespace {

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string stream_of(const LinkParams& params, const char* address = "srv.example",
                      const char* default_security = "none") {
  auto r = build_stream_settings(params, address, default_security);
  return r.ok() ? r.value().dump() : "error: " + r.error().text();
}

// Wraps the expected JSON in braces around the sockopt object that every accepted transport
// carries. The expected strings list keys alphabetically, and sockopt falls between security and
// the transport's own settings object, so head must end with a comma and a non-empty tail must
// start with one. For example, with_sockopt("\"network\":\"tcp\",") gives
// {"network":"tcp","sockopt":{...}}. Cases whose settings key sorts before network (grpcSettings,
// httpupgradeSettings) are written out whole instead.
std::string with_sockopt(const std::string& head, const std::string& tail = "") {
  return "{" + head + R"("sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15})" + tail + "}";
}

// The cases fix these mappings. No type means tcp, and raw gives tcp, websocket gives ws,
// splithttp gives xhttp. A missing path becomes "/" and a missing xhttp mode becomes "auto". gRPC
// drops path and writes an empty serviceName with multiMode false for mode gun. An empty host
// stays an empty Host header rather than falling back to the address. Type and security names are
// case-sensitive and may not be empty. headerType http on tcp adds an HTTP header block built from
// the address, while an unknown headerType on ws is accepted.
TEST(StreamSettings, Transports) {
  // One parameter set and the exact string stream_of must return for it. A refusal is compared by
  // its full error text.
  struct Case {
    LinkParams params;
    std::string expected;
  } cases[] = {
      {{}, with_sockopt(R"("network":"tcp","security":"none",)")},
      {{{"type", "raw"}}, with_sockopt(R"("network":"tcp","security":"none",)")},
      {{{"type", "websocket"}, {"host", ""}},
       with_sockopt(R"("network":"ws","security":"none",)", R"(,"wsSettings":{"headers":{"Host":""},"path":"/"})")},
      {{{"type", "grpc"}, {"mode", "gun"}, {"path", "/ignored"}},
       R"({"grpcSettings":{"multiMode":false,"serviceName":""},"network":"grpc","security":"none",)"
       R"("sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15}})"},
      {{{"type", "splithttp"}, {"mode", "packet-up"}, {"path", ""}},
       with_sockopt(R"("network":"xhttp","security":"none",)",
                    R"(,"xhttpSettings":{"host":"srv.example","mode":"packet-up","path":""})")},
      {{{"type", "xhttp"}}, with_sockopt(R"("network":"xhttp","security":"none",)",
                                         R"(,"xhttpSettings":{"host":"srv.example","mode":"auto","path":"/"})")},
      {{{"type", "httpupgrade"}, {"host", "h"}, {"path", "/u"}},
       R"({"httpupgradeSettings":{"host":"h","path":"/u"},"network":"httpupgrade","security":"none",)"
       R"("sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15}})"},
      {{{"headerType", "http"}},
       with_sockopt(R"("network":"tcp","security":"none",)",
                    R"(,"tcpSettings":{"header":{"request":{"headers":{"Host":["srv.example"]},"path":["/"]},)"
                    R"("type":"http"}})")},
      {{{"type", "ws"}, {"headerType", "bogus"}},
       with_sockopt(R"("network":"ws","security":"none",)",
                    R"(,"wsSettings":{"headers":{"Host":"srv.example"},"path":"/"})")},
      // Refusals, in the order of the checks.
      {{{"type", ""}}, "error: unsupported value for type; expected TCP, WebSocket, gRPC, XHTTP or HTTPUpgrade"},
      {{{"type", "WS"}}, "error: unsupported value for type; expected TCP, WebSocket, gRPC, XHTTP or HTTPUpgrade"},
      {{{"security", "TLS"}}, "error: unsupported value for security; expected TLS, REALITY or none"},
      {{{"security", ""}}, "error: unsupported value for security; expected TLS, REALITY or none"},
      {{{"headerType", "srtp"}}, "error: unsupported value for headerType; expected none or http"},
      {{{"type", "xhttp"}, {"mode", "bogus"}}, "error: invalid field: mode (invalid subscription field)"},
      {{{"type", "xhttp"}, {"extra", "{}"}}, "error: unsupported query parameter: extra"},
      {{{"path", std::string(4096, 'p')}, {"type", "ws"}},
       with_sockopt(R"("network":"ws","security":"none",)", R"(,"wsSettings":{"headers":{"Host":"srv.example"},)"
                                                             R"("path":")" + std::string(4096, 'p') + "\"}")},
      {{{"path", std::string(4097, 'p')}}, "error: invalid field: path (invalid subscription field)"},
      {{{"host", std::string(1025, 'h')}}, "error: invalid field: path (invalid subscription field)"},
      {{{"path", "a\tb"}}, "error: invalid field: path (invalid subscription field)"},
      {{{"host", "a\xC2\x9F"}}, "error: invalid field: path (invalid subscription field)"},
  };
  // The parameter count streamed on failure is the only hint of which case failed, since the cases
  // carry no label.
  for (const auto& c : cases) EXPECT_EQ(stream_of(c.params), c.expected) << c.params.size();
}

// Each case also sets the server address, because with neither sni nor serverName the address
// becomes serverName. When both are given, sni wins over serverName. An empty fp is accepted and
// writes no fingerprint, while "Chrome" is refused because matching is case-sensitive. alpn is
// split on every comma and keeps the empty items. allowInsecure is written false in each accepted
// case, and asking for unverified certificates is refused. An empty sni is checked as an address
// and fails. A bracketed IPv6 address is refused, while the bare form is accepted and used as
// serverName.
TEST(StreamSettings, Tls) {
  struct Case {
    LinkParams params;
    const char* address;
    std::string expected;
  } cases[] = {
      {{{"security", "tls"}}, "srv.example",
       with_sockopt(R"("network":"tcp","security":"tls",)",
                    R"(,"tlsSettings":{"allowInsecure":false,"serverName":"srv.example"})")},
      {{{"security", "tls"}, {"serverName", "b.example"}, {"fp", "Chrome"}}, "srv.example",
       "error: unsupported value for fp; expected chrome, firefox, safari, edge, ios, or android"},
      {{{"security", "tls"}, {"sni", "a.example"}, {"serverName", "b.example"}, {"fp", ""}, {"alpn", "h2,,x,"}},
       "srv.example",
       with_sockopt(R"("network":"tcp","security":"tls",)",
                    R"(,"tlsSettings":{"allowInsecure":false,"alpn":["h2","","x",""],"serverName":"a.example"})")},
      {{{"security", "tls"}, {"fp", "safari"}, {"allowInsecure", "0"}, {"insecure", "1"}}, "10.1.2.3",
       with_sockopt(R"("network":"tcp","security":"tls",)",
                    R"(,"tlsSettings":{"allowInsecure":false,"fingerprint":"safari","serverName":"10.1.2.3"})")},
      {{{"security", "tls"}, {"insecure", "true"}}, "srv.example",
       "error: unsupported value for security; expected verified TLS certificates"},
      {{{"security", "tls"}, {"allowInsecure", "1"}}, "srv.example",
       "error: unsupported value for security; expected verified TLS certificates"},
      {{{"security", "tls"}, {"sni", ""}}, "srv.example",
       "error: invalid field: address (must be a valid hostname or IP address)"},
      {{{"security", "tls"}}, "[2001:db8::1]", "error: invalid field: address (must be a valid hostname or IP address)"},
      {{{"security", "tls"}}, "2001:db8::1",
       with_sockopt(R"("network":"tcp","security":"tls",)",
                    R"(,"tlsSettings":{"allowInsecure":false,"serverName":"2001:db8::1"})")},
  };
  // The address is streamed on failure because several cases share the same parameters and differ
  // only in it.
  for (const auto& c : cases) EXPECT_EQ(stream_of(c.params, c.address), c.expected) << c.address;
}

TEST(StreamSettings, Reality) {
  // Starts from the smallest accepted REALITY set (security, sni and pbk) and lets extra add or
  // overwrite keys. Each case therefore differs from a valid set in the keys it names.
  auto reality = [](LinkParams extra) {
    LinkParams p = {{"security", "reality"}, {"sni", "www.example.org"}, {"pbk", kKey}};
    for (auto& [k, v] : extra) p[k] = v;
    return stream_of(p);
  };
  // alpn and allowInsecure do not appear in realitySettings. fingerprint defaults to chrome,
  // shortId to empty and spiderX to "/". realitySettings sorts between network and security, so it
  // goes in the head given to with_sockopt.
  EXPECT_EQ(reality({{"alpn", "h2"}, {"allowInsecure", "1"}}),
            with_sockopt(R"("network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":")" +
                             std::string(kKey) +
                             R"(","serverName":"www.example.org","shortId":"","spiderX":"/"},"security":"reality",)"));
  // An absent sni or pbk is reported as a missing field. This is a different error from an empty
  // sni, which fails the DNS-name check below.
  EXPECT_EQ(stream_of({{"security", "reality"}, {"pbk", kKey}}), "error: missing required field: sni");
  EXPECT_EQ(stream_of({{"security", "reality"}, {"sni", "a.example"}}), "error: missing required field: pbk");

  struct Case {
    LinkParams extra;
    // A null expected string means only that the result must not be an error. The accepted dump is
    // not compared here.
    const char* expected;  // nullptr: accepted
  } cases[] = {
      {{{"fp", "ios"}, {"sid", "0123456789abcdef"}, {"spx", "/x?y"}}, nullptr},
      {{{"sni", "bücher.example"}}, nullptr},
      {{{"fp", ""}}, "error: unsupported value for fp; expected chrome, firefox, safari, edge, ios, or android"},
      {{{"sni", "1.2.3.4"}}, "error: invalid field: sni (must be a valid DNS name)"},
      {{{"sni", "0x7f.1"}}, "error: invalid field: sni (must be a valid DNS name)"},
      {{{"sni", "[::1]"}}, "error: invalid field: sni (must be a valid DNS name)"},
      {{{"sni", " a.example"}}, "error: invalid field: sni (must be a valid DNS name)"},
      {{{"sni", "a_b^c"}}, "error: invalid field: sni (must be a valid DNS name)"},
      {{{"sni", ""}}, "error: invalid field: sni (must be a valid DNS name)"},
      {{{"pbk", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9"}},
       "error: invalid field: pbk (must be an unpadded base64url-encoded 32-byte key)"},
      {{{"pbk", std::string(kKey) + "="}}, "error: invalid field: pbk (must be an unpadded base64url-encoded 32-byte key)"},
      {{{"pbk", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"}},
       "error: invalid field: pbk (must be an unpadded base64url-encoded 32-byte key)"},
      {{{"sid", "abc"}}, "error: invalid field: sid (must be empty or contain up to 16 even-length hexadecimal characters)"},
      {{{"sid", "0123456789abcdef01"}},
       "error: invalid field: sid (must be empty or contain up to 16 even-length hexadecimal characters)"},
      {{{"sid", "zz"}}, "error: invalid field: sid (must be empty or contain up to 16 even-length hexadecimal characters)"},
      {{{"spx", ""}}, "error: invalid field: spx (must start with /)"},
      {{{"spx", "x"}}, "error: invalid field: spx (must start with /)"},
      {{{"spx", "/" + std::string(2048, 'a')}},
       "error: invalid field: spx (must be a valid relative path no longer than 2048 bytes)"},
      {{{"spx", "/a\x7f"}}, "error: invalid field: spx (must be a valid relative path no longer than 2048 bytes)"},
  };
  // The sni cases refuse every IP form, including the shorthand 0x7f.1 and brackets, as well as
  // spaces, '^' and the empty string, while a non-ASCII name is accepted. The pbk cases refuse
  // kKey with its last character changed, with padding added, and shortened. sid must be
  // even-length hex of at most 16 characters. spx must start with "/", and "/" plus 2048 bytes
  // (2049 in total) is refused as too long, as is a DEL byte.
  for (const auto& c : cases) {
    std::string got = reality(c.extra);
    // rfind with position 0 only checks whether got starts with "error", so npos means the
    // parameters were accepted.
    if (c.expected == nullptr) EXPECT_EQ(got.rfind("error", 0), std::string::npos) << got;
    else EXPECT_EQ(got, c.expected);
  }
}

TEST(StreamSettings, AddressesAndFingerprints) {
  // Accepted addresses include a three-part dotted number, an underscore, a percent escape that
  // spells a letter, non-ASCII names and a name without a dot. Refused ones include surrounding or
  // embedded whitespace, a no-break space, brackets in any combination, a slash or an escaped
  // slash, an octet above 255, a malformed xn-- label and control bytes. Every refusal carries the
  // same text.
  for (const char* ok : {"1.2.3.4", "::1", "2001:db8::1", "example.com", "EXAMPLE.com", "bücher.example", "1.2.3",
                         "a_b.example", "ex%41mple.com", "localhost"}) {
    EXPECT_TRUE(validate_address(ok).ok()) << ok;
  }
  for (const char* bad : {"", " a.example", "a.example\n", "a.example\xC2\xA0", "[::1]", "[::1", "::1]", "a b",
                          "a/b", "1.2.3.256", "a%2Fb", "xn--zz.example", "a\x01"}) {
    auto r = validate_address(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "invalid field: address (must be a valid hostname or IP address)");
  }
  // Each accepted fingerprint spelling and the name fingerprint_text writes for it. The aliases
  // qq, random and randomized all write chrome.
  struct {
    const char* text;
    const char* written;
  } fps[] = {{"chrome", "chrome"}, {"qq", "chrome"},     {"random", "chrome"}, {"randomized", "chrome"},
             {"firefox", "firefox"}, {"safari", "safari"}, {"edge", "edge"},     {"ios", "ios"},
             {"android", "android"}};
  for (const auto& f : fps) EXPECT_STREQ(fingerprint_text(parse_fingerprint(f.text).value()), f.written);
  // Parsing is exact: no case folding, no trimming of spaces, and no other aliases.
  for (const char* bad : {"", "Chrome", "360", "firefox "}) EXPECT_FALSE(parse_fingerprint(bad).ok()) << bad;
}

TEST(Outbound, ChecksAddressThenPortThenName) {
  // Passes empty settings and streamSettings objects, so only the name, address and port decide
  // the result. The outcome is flattened to a string the same way stream_of does it.
  auto build = [](std::optional<std::string> name, std::string address, std::uint16_t port) {
    auto r = build_outbound(std::move(name), std::move(address), port, "vless", Json::object(), Json::object());
    return r.ok() ? r.value().outbound.dump() : "error: " + r.error().text();
  };
  // With no name the outbound is tagged "proxy", and port 1 is the lowest accepted port.
  EXPECT_EQ(build(std::nullopt, "h.example", 1), R"({"protocol":"vless","settings":{},"streamSettings":{},"tag":"proxy"})");
  // A bad address together with port 0 reports the address, so the address is checked before the
  // port.
  EXPECT_EQ(build(std::nullopt, "[h]", 0), "error: invalid field: address (must be a valid hostname or IP address)");
  // An empty name together with port 0 reports the port, so the port is checked before the name.
  EXPECT_EQ(build(std::string(), "h.example", 0), "error: invalid field: port (invalid subscription field)");
  EXPECT_EQ(build(std::string(), "h.example", 1), "error: invalid field: name (must not be empty)");
  // A 200-character name is accepted: a dump that starts with "{" is a success, not an error
  // string.
  EXPECT_EQ(build(std::string(200, 'n'), "h.example", 1).rfind("{", 0), 0u);
  // One character past 200 is refused. The limit is 200 inclusive.
  EXPECT_EQ(build(std::string(201, 'n'), "h.example", 1), "error: invalid field: name (must not exceed 200 characters)");
  EXPECT_EQ(build("a\nb", "h.example", 1), "error: invalid field: name (must not contain control characters)");
}

}  // namespace
}  // namespace pelko::xray
