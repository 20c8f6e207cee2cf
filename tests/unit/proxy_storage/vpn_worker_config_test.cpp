#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proxy_storage/vpn_worker_config.hpp"
#include "storage_fixture.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace proxy_storage;
using testing::CacheFixture;
using testing::file_mode;

VpnWorkerConfig record(const std::string& id = "w1") {
  VpnWorkerConfig c;
  c.id = id;
  c.vpn_id = "vpn-7";
  c.vpn_type = "wireguard";
  c.config_file_path = "/etc/wg/wg0.conf";
  return c;
}

const std::string kGolden =
    "{\n"
    "  \"id\": \"w1\",\n"
    "  \"vpn_id\": \"vpn-7\",\n"
    "  \"vpn_type\": \"wireguard\",\n"
    "  \"config_file_path\": \"/etc/wg/wg0.conf\",\n"
    "  \"local_port\": null,\n"
    "  \"local_url\": null,\n"
    "  \"pid\": null\n"
    "}";

TEST(VpnWorkerConfigForm, GoldenTextRoundTrips) {
  auto text = write_vpn_worker_config_pretty(record());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kGolden);
  EXPECT_EQ(deserialize_vpn_worker_config(kGolden).value(), record());

  VpnWorkerConfig full = record();
  full.local_port = 1080;
  full.local_url = "socks5://127.0.0.1:1080";
  full.pid = 77;
  auto again = deserialize_vpn_worker_config(write_vpn_worker_config_pretty(full).value());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, full);
}

TEST(VpnWorkerConfigForm, ReaderErrorsAndAcceptedShapes) {
  const std::string head = R"("id":"w1","vpn_id":"vpn-7","vpn_type":"wireguard")";
  struct Case {
    std::string text;
    std::string error;  // empty: loads; else the exact error text
  };
  const std::vector<Case> cases = {
      {"{" + head + "}", "missing field `config_file_path` at line 1 column 51"},
      {"{" + head + ",\n\"vpn_id\":\"x\",\"config_file_path\":\"/c\"}", "duplicate field `vpn_id` at line 2 column 8"},
      {R"(["w1","vpn-7","wireguard","/c",null,null])",
       "invalid length 6, expected struct VpnWorkerConfig with 7 elements at line 1 column 41"},
      {R"(["w1","vpn-7","wireguard","/c",null,null,null,null])", "trailing characters at line 1 column 47"},
      {"{" + head + R"(,"config_file_path":"/c","local_port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 93"},
      {"{" + head + R"(,"config_file_path":"/c","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 83"},
      {"{" + head + R"(,"config_file_path":5})", "invalid type: integer `5`, expected a string at line 1 column 71"},
      {"true", "invalid type: boolean `true`, expected struct VpnWorkerConfig at line 1 column 4"},
      {R"({"extra":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 136"},
      {R"(["w1","vpn-7","wireguard","/c",null,null,null])", ""},
      {R"(["w1","vpn-7","wireguard","/c",1080,"socks5://127.0.0.1:1080",7])", ""},
      {"{" + head + R"(,"config_file_path":"/c","local_port":null,"pid":null,"extra":[1,{"a":2}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = deserialize_vpn_worker_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
  // Syntax errors carry a position too.
  auto broken = deserialize_vpn_worker_config("{\n  \"id\": ");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find(" at line 2 column "), std::string::npos) << broken.error().text();
  EXPECT_FALSE(deserialize_vpn_worker_config("\xEF\xBB\xBF{" + head + R"(,"config_file_path":"/c"})"));
}

TEST(VpnWorkerConfigFiles, SaveLoadAndWriteCreateFoldersPrivately) {
  CacheFixture fx;
  VpnWorkerConfig c = record();
  EXPECT_EQ(load_vpn_worker_config("w1"), std::nullopt);
  ASSERT_TRUE(save_vpn_worker_config(c));
  const fs::path file = fx.workers / "vpn_worker_w1.json";
  EXPECT_EQ(testing::read_file(file), kGolden);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(fx.workers), 0700u);
  EXPECT_EQ(load_vpn_worker_config("w1"), c);

  const fs::path elsewhere = fx.tmp.path() / "a" / "b" / "worker.json";
  ASSERT_TRUE(write_vpn_worker_config_file(c, elsewhere));
  EXPECT_EQ(file_mode(elsewhere.parent_path()), 0700u);
  EXPECT_EQ(read_vpn_worker_config_file(elsewhere).value(), c);

  // An extra key loads and is gone after the next write.
  testing::write_file(elsewhere, R"({"id":"w1","vpn_id":"vpn-7","vpn_type":"wireguard","config_file_path":"/etc/wg/wg0.conf","x":1})");
  auto loaded = read_vpn_worker_config_file(elsewhere);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(write_vpn_worker_config_file(*loaded, elsewhere));
  EXPECT_EQ(testing::read_file(elsewhere), kGolden);
}

TEST(VpnWorkerConfigFiles, ReadErrorsCarryTheirCause) {
  CacheFixture fx;
  auto missing = read_vpn_worker_config_file(fx.tmp.path() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  testing::write_file(fx.tmp.path() / "latin1.json", "{\"id\":\"\xe9\"}");
  auto latin1 = read_vpn_worker_config_file(fx.tmp.path() / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().text(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(read_vpn_worker_config_file(fx.tmp.path()));  // a directory
}

TEST(VpnWorkerConfigFiles, PatchKeepsTheStartersFields) {
  CacheFixture fx;
  VpnWorkerConfig c = record();
  c.pid = 4321;
  ASSERT_TRUE(save_vpn_worker_config(c));
  ASSERT_TRUE(patch_vpn_worker_config("w1", [](VpnWorkerConfig& r) {
    r.local_port = 1081;
    r.local_url = "socks5://127.0.0.1:1081";
  }));
  auto now = load_vpn_worker_config("w1");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->pid, 4321u);
  EXPECT_EQ(now->local_port, 1081);
  // Missing records are not created by a patch.
  EXPECT_FALSE(patch_vpn_worker_config("w2", [](VpnWorkerConfig&) {}));
  EXPECT_FALSE(fs::exists(fx.workers / "vpn_worker_w2.json"));
  EXPECT_FALSE(patch_vpn_worker_config_file(fx.tmp.path() / "none.json", [](VpnWorkerConfig&) {}));
  EXPECT_FALSE(fs::exists(fx.tmp.path() / "none.json"));
}

TEST(VpnWorkerConfigFiles, BadIdsTouchNothing) {
  CacheFixture fx;
  for (const std::string& id : std::vector<std::string>{"../x", "a\\b", "a:b", ".", "..", std::string("a\0b", 3)}) {
    EXPECT_FALSE(save_vpn_worker_config(record(id))) << id;
    EXPECT_EQ(load_vpn_worker_config(id), std::nullopt);
    EXPECT_FALSE(patch_vpn_worker_config(id, [](VpnWorkerConfig&) {}));
    EXPECT_FALSE(vpn_worker_config_path(id));
  }
  EXPECT_FALSE(fs::exists(fx.cache));
}

}  // namespace
}  // namespace pelko
