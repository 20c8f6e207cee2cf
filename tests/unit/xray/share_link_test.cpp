// Share links to the outbound object, compared byte for byte with the compact
// text of the expected document, or to the refusal text.
#include <gtest/gtest.h>

#include <random>

#include "common/base64.hpp"
#include "xray/share_link.hpp"

namespace pelko::xray {
namespace {

constexpr const char* kSockopt = R"("sockopt":{"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15})";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// "[name] <outbound>" or "error: <text>".
std::string outcome(std::string_view link) {
  auto r = parse_share_link(link);
  if (!r.ok()) return "error: " + r.error().text();
  const auto& o = r.value();
  return (o.name ? "[" + *o.name + "] " : "") + o.outbound.dump();
}

std::string S(const char* raw) {
  // Expands the two placeholders so that the goldens stay readable.
  std::string s = raw;
  for (auto [from, to] : {std::pair<std::string, std::string>{"$SOCKOPT", kSockopt}, {"$UUID", kUuid}, {"$KEY", kKey}}) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, from.size(), to);
  }
  return s;
}

struct Case {
  std::string link;
  std::string expected;
};

TEST(ShareLink, LinksToOutbounds) {
  // One vmess document, written with numbers and with strings.
  const std::string vmess_ws =
      S(R"([vm] {"protocol":"vmess","settings":{"vnext":[{"address":"vm.example.com","port":10086,"users":[)"
        R"({"alterId":0,"id":"$UUID","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls",)"
        R"($SOCKOPT,"tlsSettings":{"allowInsecure":false,"serverName":"s.example.com"},"wsSettings":{"headers":)"
        R"({"Host":"h.example.com"},"path":"/v"}},"tag":"proxy"})");
  const Case cases[] = {
      // vless over REALITY with Vision; the UUID comes in upper case.
      {S("vless://B831381D-6324-4D53-AD4F-8CDA48B30811@example.com:8443?type=tcp&security=reality"
         "&sni=www.example.org&pbk=$KEY&sid=0123abcd&flow=xtls-rprx-vision#Reality%20node"),
       S(R"([Reality node] {"protocol":"vless","settings":{"vnext":[{"address":"example.com","port":8443,)"
         R"("users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"$UUID"}]}]},"streamSettings":{)"
         R"("network":"tcp","realitySettings":{"fingerprint":"chrome","publicKey":"$KEY",)"
         R"("serverName":"www.example.org","shortId":"0123abcd","spiderX":"/"},"security":"reality",$SOCKOPT},)"
         R"("tag":"proxy"})")},
      // vless over WebSocket and TLS to an IPv6 host in brackets, default port.
      {S("vless://$UUID@[2001:DB8:0::1]?type=ws&security=tls&path=%2Fws%2Fa+b&host=cdn.example.com"
         "&sni=cdn.example.com&fp=randomized&alpn=h2,http/1.1&encryption=none"),
       S(R"({"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":443,)"
         R"("users":[{"encryption":"none","flow":"","id":"$UUID"}]}]},"streamSettings":{"network":"ws",)"
         R"("security":"tls",$SOCKOPT,"tlsSettings":{"allowInsecure":false,"alpn":["h2","http/1.1"],)"
         R"("fingerprint":"chrome","serverName":"cdn.example.com"},"wsSettings":{"headers":{"Host":"cdn.example.com"},)"
         R"("path":"/ws/a b"}},"tag":"proxy"})")},
      // vless over gRPC; the UUID in its simple form, the scheme in capitals.
      {S("VLESS://b831381d63244d53ad4f8cda48b30811@grpc.example.com:443/?type=grpc&security=tls&serviceName=svc"
         "&mode=multi"),
       S(R"({"protocol":"vless","settings":{"vnext":[{"address":"grpc.example.com","port":443,)"
         R"("users":[{"encryption":"none","flow":"","id":"$UUID"}]}]},"streamSettings":{"grpcSettings":)"
         R"({"multiMode":true,"serviceName":"svc"},"network":"grpc","security":"tls",$SOCKOPT,"tlsSettings":)"
         R"({"allowInsecure":false,"serverName":"grpc.example.com"}},"tag":"proxy"})")},
      // Braced and URN forms of the UUID; no parameters at all.
      {S("vless://%7B$UUID%7D@10.0.0.1:1"),
       S(R"({"protocol":"vless","settings":{"vnext":[{"address":"10.0.0.1","port":1,"users":[{"encryption":"none",)"
         R"("flow":"","id":"$UUID"}]}]},"streamSettings":{"network":"tcp","security":"none",$SOCKOPT},)"
         R"("tag":"proxy"})")},
      {S("vless://urn:uuid:$UUID@10.0.0.1:1"), "error: invalid VLESS URI"},  // ':' starts a password
      {S("vless://urn%3Auuid%3A$UUID@10.0.0.1:1?flow="),
       S(R"({"protocol":"vless","settings":{"vnext":[{"address":"10.0.0.1","port":1,"users":[{"encryption":"none",)"
         R"("flow":"","id":"$UUID"}]}]},"streamSettings":{"network":"tcp","security":"none",$SOCKOPT},)"
         R"("tag":"proxy"})")},
      // trojan: TLS by default with the host as server name; flow and encryption ignored.
      {"trojan://s3cret@trojan.example.com?flow=x&encryption=y",
       S(R"({"protocol":"trojan","settings":{"servers":[{"address":"trojan.example.com","password":"s3cret",)"
         R"("port":443}]},"streamSettings":{"network":"tcp","security":"tls",$SOCKOPT,"tlsSettings":)"
         R"({"allowInsecure":false,"serverName":"trojan.example.com"}},"tag":"proxy"})")},
      {"trojan://p%40ss%3Aw@t.example:8443?security=none&type=tcp&headerType=http#%F0%9F%9A%80",
       S(R"([🚀] {"protocol":"trojan","settings":{"servers":[{"address":"t.example","password":"p@ss:w",)"
         R"("port":8443}]},"streamSettings":{"network":"tcp","security":"none",$SOCKOPT,"tcpSettings":{"header":)"
         R"({"request":{"headers":{"Host":["t.example"]},"path":["/"]},"type":"http"}}},"tag":"proxy"})")},
      // vmess: port and aid as numbers, then the same document with them as strings.
      {"vmess://eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOjEwMDg2LCJpZCI6IkI4MzEzODFELTYzMjQtNE"
       "Q1My1BRDRGLThDREE0OEIzMDgxMSIsImFpZCI6MCwibmV0Ijoid3MiLCJ0eXBlIjoibm9uZSIsImhvc3QiOiJoLmV4YW1wbGUuY29tIiwicGF0"
       "aCI6Ii92IiwidGxzIjoidGxzIiwic25pIjoicy5leGFtcGxlLmNvbSJ9",
       vmess_ws},
      {"vmess://eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOiIxMDA4NiIsImlkIjoiQjgzMTM4MUQtNjMyNC"
       "00RDUzLUFENEYtOENEQTQ4QjMwODExIiwiYWlkIjoiMCIsIm5ldCI6IndzIiwidHlwZSI6Im5vbmUiLCJob3N0IjoiaC5leGFtcGxlLmNvbSIs"
       "InBhdGgiOiIvdiIsInRscyI6InRscyIsInNuaSI6InMuZXhhbXBsZS5jb20ifQ==",
       vmess_ws},
      // vmess over gRPC: "path" becomes the service name, "type" is dropped.
      {"vmess://eyJhZGQiOiIxLjIuMy40IiwicG9ydCI6IjQ0MyIsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwibmV0"
       "IjoiZ3JwYyIsInBhdGgiOiJzdmMiLCJ0eXBlIjoiZ3VuIiwic2N5IjoiemVybyJ9",
       S(R"({"protocol":"vmess","settings":{"vnext":[{"address":"1.2.3.4","port":443,"users":[{"alterId":0,)"
         R"("id":"$UUID","security":"zero"}]}]},"streamSettings":{"grpcSettings":{"multiMode":false,)"
         R"("serviceName":"svc"},"network":"grpc","security":"none",$SOCKOPT},"tag":"proxy"})")},
      // vmess in padded URL-safe base64 (the third decoder).
      {"vmess://eyJhZGQiOiIxMjcuMC4wLjEiLCJwb3J0IjoxLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsInBzIjoi"
       "Pz8-In0=",
       S(R"([??>] {"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":1,"users":[{"alterId":0,)"
         R"("id":"$UUID","security":"auto"}]}]},"streamSettings":{"network":"tcp","security":"none",$SOCKOPT},)"
         R"("tag":"proxy"})")},
      // Shadowsocks, SIP002: base64 user information (its '=' percent-encoded by the parser), path and
      // other query keys ignored.
      {"ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ=@ss.example.com:8388/?foo=bar#SS%20one",
       R"([SS one] {"protocol":"shadowsocks","settings":{"servers":[{"address":"ss.example.com","method":"aes-256-gcm",)"
       R"("password":"password","port":8388}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})"},
      {"ss://chacha20-ietf-poly1305:p%40ss@[::1]:8388#",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"::1","method":"chacha20-ietf-poly1305",)"
       R"("password":"p@ss","port":8388}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})"},
      // Shadowsocks, the older all-base64 form with a trailing '/'.
      {"ss://YWVzLTEyOC1nY206cHdAMTI3LjAuMC4xOjgzODg=/#legacy",
       R"([legacy] {"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","method":"aes-128-gcm",)"
       R"("password":"pw","port":8388}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.link), c.expected) << c.link;
}

TEST(ShareLink, Refusals) {
  const std::string u = kUuid;
  const Case cases[] = {
      // Scheme, user information, path and host.
      {"VMESS://e30=", "error: URI scheme must be vless"},
      {"SS://YWVz@h:1", "error: URI scheme must be vless"},
      {"http://" + u + "@h.example", "error: URI scheme must be vless"},
      {"vless://" + u + ":pw@h.example", "error: invalid VLESS URI"},
      {"vless://" + u + "@h.example/path", "error: invalid VLESS URI"},
      {"vless:/", "error: missing required field: address"},
      {"vless://" + u + "@h.example:65536", "error: invalid VLESS URI"},
      {"vless://" + u + "@h.example:0", "error: invalid field: port (invalid subscription field)"},
      {"vless://" + u + "@[::1", "error: invalid VLESS URI"},
      {"vless://@h.example", "error: invalid field: id (invalid subscription field)"},
      {"vless://not-a-uuid@h.example", "error: invalid field: id (invalid subscription field)"},
      {"trojan://" + std::string(1025, 'p') + "@h.example", "error: invalid field: id (invalid subscription field)"},
      {"trojan://%FF@h.example", "error: invalid VLESS URI"},
      // Parameters: unknown and duplicate keys, the first bad pair in link order decides.
      {"vless://" + u + "@h.example?foo=1&type=ws&type=ws", "error: unsupported query parameter: foo"},
      {"vless://" + u + "@h.example?type=ws&type=ws&foo=1", "error: duplicate query parameter: type"},
      {"vless://" + u + "@h.example?Type=ws", "error: unsupported query parameter: Type"},
      {"vless://" + u + "@h.example?encryption=", "error: unsupported value for encryption; expected none"},
      {"vless://" + u + "@h.example?encryption=aes", "error: unsupported value for encryption; expected none"},
      {"vless://" + u + "@h.example?flow=xtls-rprx-direct", "error: unsupported value for flow; expected empty or XTLS Vision"},
      {"vless://" + u + "@h.example?flow=xtls-rprx-vision&type=ws&security=tls",
       "error: invalid field: flow (invalid subscription field)"},
      {"vless://" + u + "@h.example?flow=xtls-rprx-vision", "error: invalid field: flow (invalid subscription field)"},
      {"vless://" + u + "@h.example#%FF", "error: invalid VLESS URI"},
      // vmess bodies.
      {"vmess://e30=#name", "error: invalid VLESS URI"},
      {"vmess://e30\n=", "error: invalid VLESS URI"},
      {"vmess://e30", "error: invalid field: port (invalid subscription field)"},  // "{}" unpadded
      {"vmess://e3=", "error: invalid VLESS URI"},                                 // bad padding
      {"vmess://e31=", "error: invalid VLESS URI"},                                // non-zero trailing bits
      {"vmess://WzFd", "error: invalid field: port (invalid subscription field)"},  // [1]
      {"vmess://eyJwb3J0IjoxLjV9", "error: invalid field: port (invalid subscription field)"},  // port 1.5
      {"vmess://eyJwb3J0Ijp0cnVlfQ==", "error: invalid field: port (invalid subscription field)"},  // port true
      {"vmess://eyJwb3J0IjotMX0=", "error: invalid field: port (invalid subscription field)"},  // port -1
      {"vmess://eyJwb3J0IjoiKzQ0MyIsImlkIjoxfQ==", "error: invalid field: id (invalid subscription field)"},
      {"vmess://eyJwb3J0Ijo0NDMsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWlkIjoxfQ==",
       "error: unsupported value for alterId; expected 0 (VMess AEAD)"},
      {"vmess://eyJwb3J0Ijo0NDMsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwic2N5IjoiYWVzIn0=",
       "error: invalid field: security (invalid subscription field)"},
      // {"port":443,"id":...,"tls":"reality"} and the same with an sni.
      {"vmess://eyJwb3J0Ijo0NDMsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwidGxzIjoicmVhbGl0eSJ9",
       "error: missing required field: sni"},
      {"vmess://eyJwb3J0Ijo0NDMsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwidGxzIjoicmVhbGl0eSIsInNuaSI6"
       "ImEuY29tIn0=",
       "error: missing required field: pbk"},
      // {"port":443,"id":...,"add":["x"]}: an address of the wrong type reads as empty.
      {"vmess://eyJwb3J0Ijo0NDMsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWRkIjpbIngiXX0=",
       "error: invalid field: address (must be a valid hostname or IP address)"},
      // Shadowsocks.
      {"ss://YWVz@h.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp", "error: unsupported query parameter: plugin"},
      {"ss://chacha20-poly1305:pw@h.example:8388", "error: unsupported value for method; expected Shadowsocks AEAD"},
      // An empty password is dropped by the URL parser, so the user name must then be base64.
      {"ss://aes-128-gcm:@h.example:8388", "error: invalid VLESS URI"},
      {"ss://YWVzLTEyOC1nY206@h.example:8388", "error: invalid field: password (invalid subscription field)"},
      {"ss://YWVzLTEyOC1nY20@h.example:8388", "error: invalid field: password (invalid subscription field)"},
      {"ss://aes-128-gcm:pw@h.example", "error: invalid field: port (invalid subscription field)"},
      {"ss://aes-128-gcm:pw@h.example:1#%FF", "error: invalid VLESS URI"},
      {"ss://!!!", "error: invalid VLESS URI"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.link), c.expected) << c.link;
}

TEST(ShareLink, SizeWhiteSpaceAndBytes) {
  // Padding in an "alpn" that security "none" never reads.
  const std::string base = std::string("vless://") + kUuid + "@h.example?alpn=";
  std::string at_limit = base + std::string(kMaxShareLinkBytes - base.size(), 'a');
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_TRUE(parse_share_link(at_limit).ok());
  EXPECT_EQ(outcome(at_limit + "a"), "error: invalid VLESS URI");

  const std::string good = std::string("trojan://pw@h.example");
  ASSERT_TRUE(parse_share_link(good).ok());
  for (const std::string& bad : {" " + good, good + "\n", good + "\t", "\xC2\xA0" + good, good + "\xE3\x80\x80",
                                 good + "\xFF", good.substr(0, 10) + "\xC3" + good.substr(10), std::string()}) {
    EXPECT_EQ(outcome(bad), "error: invalid VLESS URI") << bad;
  }
  // Controls inside a value reach the checks of that value.
  EXPECT_EQ(outcome(good + "?path=a%01b"), "error: invalid field: path (invalid subscription field)");
  EXPECT_EQ(outcome(good + "?host=a%C2%85b"), "error: invalid field: path (invalid subscription field)");
  EXPECT_EQ(outcome(good + "#a%7Fb"), "error: invalid field: name (must not contain control characters)");
  EXPECT_EQ(outcome("trojan://pw@h%01x.example"),
            "error: invalid field: address (must be a valid hostname or IP address)");
  // Invalid percent escapes stay as written.
  auto kept = parse_share_link("trojan://p%zz%@h.example?path=%G1%");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().outbound["settings"]["servers"][0]["password"], "p%zz%");
}

TEST(ShareLink, DisplayNames) {
  const std::string base = "trojan://pw@h.example#";
  auto name_of = [&](const std::string& fragment) {
    auto r = parse_share_link(base + fragment);
    if (!r.ok()) return "error: " + r.error().text();
    return r.value().name ? *r.value().name : std::string("<none>");
  };
  EXPECT_EQ(name_of(""), "<none>");
  EXPECT_EQ(name_of("a+b%20c"), "a+b c");
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "\xC3\xA9";  // 200 characters, 400 bytes
  EXPECT_EQ(name_of(two_hundred), two_hundred);
  EXPECT_EQ(name_of(two_hundred + "x"), "error: invalid field: name (must not exceed 200 characters)");
  EXPECT_EQ(name_of("a%C2%85"), "error: invalid field: name (must not contain control characters)");

  auto r = parse_share_link(std::string("vless://") + kUuid + "@[::1]:8443");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().protocol, "vless");
  EXPECT_EQ(r.value().address, "::1");
  EXPECT_EQ(r.value().port, 8443);
}

// A vmess body nested as deep as the JSON readers refuse, in a key the link
// does not use: refused as a damaged link, however deep.
TEST(ShareLink, VmessNestingAtTheDepthLimitIsRefused) {
  auto link = [](std::size_t depth) {
    return "vmess://" + base64::encode(std::string(R"({"add":"127.0.0.1","port":443,"id":")") + kUuid +
                                       R"(","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  };
  EXPECT_TRUE(parse_share_link(link(126)).ok());
  EXPECT_EQ(outcome(link(127)), "error: invalid VLESS URI");
  EXPECT_EQ(outcome(link(24000)), "error: invalid VLESS URI");
}

// Thousands of damaged links: never a crash, and a refusal names no secret
// unless it is a parameter name the link itself put there.
TEST(ShareLink, DamagedLinksAreRefusedCleanly) {
  const std::string secret_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string secret_pw = "Pa55wordXYZ";
  const std::vector<std::string> seeds = {
      "vless://" + secret_id + "@h.example:443?type=ws&security=tls&path=%2Fx&sni=a.example#n",
      "vless://" + secret_id + "@h.example?security=reality&sni=a.example&pbk=" + std::string(kKey) + "&sid=ab",
      "trojan://" + secret_pw + "@[2001:db8::1]:443?type=grpc&serviceName=s",
      "ss://aes-256-gcm:" + secret_pw + "@1.2.3.4:8388#x",
      "vmess://eyJhZGQiOiIxMjcuMC4wLjEiLCJwb3J0IjoxLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSJ9",
  };
  std::mt19937 rng(12345);
  const std::string alphabet = "%#?&=@:/[]+.-_ \t\x01\x7F\xC2\x85\xFF" "aZ09";
  for (int round = 0; round < 20000; ++round) {
    std::string link = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !link.empty(); ++e) {
      std::size_t at = rng() % link.size();
      switch (rng() % 3) {
        case 0: link[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: link.erase(at, 1 + rng() % 3); break;
        default: link.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    auto r = parse_share_link(link);
    if (r.ok()) continue;
    const auto kind = r.error().kind();
    if (kind == VlessConfigError::Kind::UnsupportedParameter || kind == VlessConfigError::Kind::DuplicateParameter) {
      continue;
    }
    const std::string text = r.error().text();
    EXPECT_EQ(text.find(secret_pw), std::string::npos) << link;
    EXPECT_EQ(text.find(secret_id.substr(0, 8)), std::string::npos) << link;
  }
}

TEST(ShareLink, Helpers) {
  EXPECT_EQ(parse_uuid("B831381D-6324-4D53-AD4F-8CDA48B30811"), kUuid);
  EXPECT_EQ(parse_uuid("{b831381d-6324-4d53-ad4f-8cda48b30811}"), kUuid);
  EXPECT_EQ(parse_uuid("urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811"), kUuid);
  EXPECT_EQ(parse_uuid("b831381d63244d53ad4f8cda48b30811"), kUuid);
  for (const char* bad : {"b831381d-6324-4d53-ad4f-8cda48b3081", "b831381d-63244-d53-ad4f-8cda48b30811",
                          "{b831381d63244d53ad4f8cda48b30811}", "URN:UUID:b831381d-6324-4d53-ad4f-8cda48b30811",
                          "g831381d63244d53ad4f8cda48b30811", ""}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
  // The four base64 variants in their order; white space is never skipped.
  EXPECT_EQ(decode_base64_text("aGk/").value(), "hi?");
  EXPECT_EQ(decode_base64_text("aGk_").value(), "hi?");
  EXPECT_EQ(decode_base64_text("aA").value(), "h");
  EXPECT_EQ(decode_base64_text("aA==").value(), "h");
  EXPECT_FALSE(decode_base64_text("aA=").ok());
  EXPECT_FALSE(decode_base64_text("aGk/ ").ok());
  EXPECT_FALSE(decode_base64_text("/w==").ok());  // 0xFF is not UTF-8

  Json doc = Json::parse(R"({"s":"x","u":7,"neg":-1,"f":1.0,"b":true,"n":null,"a":[1],"o":{}})");
  EXPECT_EQ(json_field_as_string(doc, "s"), "x");
  EXPECT_EQ(json_field_as_string(doc, "u"), "7");
  for (const char* key : {"neg", "f", "b", "n", "a", "o", "missing"}) EXPECT_EQ(json_field_as_string(doc, key), "") << key;
  EXPECT_EQ(json_field_as_string(Json::parse("[1]"), "0"), "");
}

}  // namespace
}  // namespace pelko::xray
