// Generated Xray-core configurations read by a real reader of the format:
// Debian's v2ray (4.34), an older relative of Xray-core that takes the same
// document for these protocols. `v2ray -test -config <file>` loads the
// document and builds every inbound and outbound without starting them: it
// checks the sections, the value types, the UUIDs, the Shadowsocks methods,
// the transport names and their settings.
//
// What v2ray 4.34 cannot check, so these are covered only byte for byte by
// the unit tests: REALITY (it takes "security":"reality" and silently ignores
// realitySettings), the gRPC, XHTTP and HTTPUpgrade transports (unknown to
// it), the Shadowsocks 2022 methods (unknown), and the vless flow, the TLS
// fingerprint and the sockopt keep-alive members (ignored).
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "xray/client_config.hpp"
#include "xray/share_link.hpp"

namespace pelko::xray {
namespace {

using testing::run_process;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string document_for(const std::string& link) {
  auto outbound = parse_share_link(link);
  if (!outbound.ok()) return "refused: " + outbound.error().text();
  auto config = build_xray_client_config(outbound.value(), {"user", "pass", 10808});
  if (!config.ok()) return "refused: " + config.error().text();
  return config.value().document.dump();
}

// v2ray's verdict on one document: "OK" or its output.
std::string v2ray_verdict(const testing::TempDir& dir, const std::string& name, const std::string& document) {
  auto path = dir.path() / (name + ".json");
  testing::write_file(path, document);
  auto r = run_process({"v2ray", "-test", "-config", path.string()});
  if (r.exit_code == 0 && r.out.find("Configuration OK.") != std::string::npos) return "OK";
  return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

TEST(XrayConfigE2E, V2rayAcceptsGeneratedDocuments) {
  if (!testing::have_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  const std::string u = kUuid;
  const std::vector<std::string> links = {
      "vless://" + u + "@127.0.0.1:443",
      "vless://" + u + "@127.0.0.1:443?type=ws&security=tls&sni=cdn.example.com&host=cdn.example.com"
                      "&path=%2Fws&fp=firefox&alpn=h2,http/1.1#ws",
      "vless://" + u + "@127.0.0.1:443?type=tcp&headerType=http&host=h.example&path=%2Fp",
      "vless://" + u + "@[::1]:443?security=tls&flow=xtls-rprx-vision&sni=v.example",
      // {"add":"127.0.0.1","port":"10086","id":...,"aid":"0","net":"tcp","ps":"vm"}
      "vmess://eyJhZGQiOiIxMjcuMC4wLjEiLCJwb3J0IjoiMTAwODYiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgx"
      "MSIsImFpZCI6IjAiLCJuZXQiOiJ0Y3AiLCJwcyI6InZtIn0=",
      // {"add":"127.0.0.1","port":443,"id":...,"net":"ws","tls":"tls","host":"h.example","path":"/v","scy":"chacha20-poly1305"}
      "vmess://eyJhZGQiOiIxMjcuMC4wLjEiLCJwb3J0Ijo0NDMsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwibm"
      "V0Ijoid3MiLCJ0bHMiOiJ0bHMiLCJob3N0IjoiaC5leGFtcGxlIiwicGF0aCI6Ii92Iiwic2N5IjoiY2hhY2hhMjAtcG9seTEzMDUifQ==",
      // {"add":"127.0.0.1","port":80,"id":...,"net":"tcp","type":"http","scy":"zero"}
      "vmess://eyJhZGQiOiIxMjcuMC4wLjEiLCJwb3J0Ijo4MCwiaWQiOiJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJuZXQi"
      "OiJ0Y3AiLCJ0eXBlIjoiaHR0cCIsInNjeSI6Inplcm8ifQ==",
      "trojan://secret@127.0.0.1:443",
      "trojan://secret@127.0.0.1:443?type=ws&path=%2Ft&host=t.example&sni=t.example#trojan%20ws",
      "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ=@127.0.0.1:8388#sip002",
      "ss://chacha20-ietf-poly1305:pw@127.0.0.1:8388",
      "ss://YWVzLTEyOC1nY206cHdAMTI3LjAuMC4xOjgzODg=/#legacy",
  };
  testing::TempDir dir;
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::string document = document_for(links[i]);
    ASSERT_EQ(document.rfind("{", 0), 0u) << links[i] << ": " << document;
    EXPECT_EQ(v2ray_verdict(dir, "doc" + std::to_string(i), document), "OK") << links[i] << "\n" << document;
  }
}

// The check has teeth: the same reader refuses a document whose outbound
// port is a string and one whose user id is not a UUID.
TEST(XrayConfigE2E, V2rayRefusesBrokenDocuments) {
  if (!testing::have_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  testing::TempDir dir;
  auto outbound = parse_share_link(std::string("vless://") + kUuid + "@127.0.0.1:443");
  ASSERT_TRUE(outbound.ok());
  auto config = build_xray_client_config(outbound.value(), {"user", "pass", 10808});
  ASSERT_TRUE(config.ok());

  Json port_as_text = config.value().document;
  port_as_text["outbounds"][0]["settings"]["vnext"][0]["port"] = "443";
  EXPECT_NE(v2ray_verdict(dir, "port", port_as_text.dump()), "OK");

  Json bad_id = config.value().document;
  bad_id["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = "not-a-uuid";
  EXPECT_NE(v2ray_verdict(dir, "id", bad_id.dump()), "OK");
}

}  // namespace
}  // namespace pelko::xray
