/*
 * Checks the proxy record's text form, its id scheme and the file store behind it, using only the
 * public functions of the proxy_config header. The form tests compare the writer against
 * hand-written golden texts and feed the reader tables of accepted and refused inputs. The id
 * tests pin how an id carries its creation second and how an age is read back from it. The file
 * tests run each against a fresh CacheFixture tree and check file modes, errors and leftovers.
 * They also cover concurrent patchers started from the records_probe helper.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "proxy_storage/proxy_config.hpp"
#include "storage_fixture.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace proxy_storage;
using testing::CacheFixture;
using testing::file_mode;

// Fills every field so one record exercises each escape rule and each number at its type's upper
// limit.
ProxyConfig full_record() {
  ProxyConfig c;
  c.id = "proxy_1700000000_42";
  c.upstream_url = "socks5://u:p@127.0.0.1:1080";
  c.local_port = 50123;
  c.ignore_proxy_certificate = true;
  c.local_url = "http://127.0.0.1:50123";
  c.pid = 4242;
  // Sixteen bytes: a quote, a backslash, a slash, one two-byte UTF-8 character, then control bytes
  // and 0x7F. The golden text shows which of these are escaped (quote, backslash, controls) and
  // which stay raw (slash, UTF-8, 0x7F). The explicit length keeps the constructor from reading
  // the bytes as a C string.
  c.profile_id = std::string("q\"b\\s/\xC3\xA9\x01\x08\t\n\x0c\r\x1f\x7f", 16);
  c.bypass_rules = {"*.example.com", "10.0.0.0/8"};
  c.blocklist_file = "/tmp/block list.txt";
  c.dns_allowlist_mode = true;
  c.local_protocol = "socks5";
  // Largest u32 and largest u64, so the golden text proves that neither is truncated or printed as
  // a signed number.
  c.browser_pid = 4294967295u;
  c.browser_pid_start_time = 18446744073709551615ull;
  return c;
}

// Written by hand from the file form's rules: two-blank indentation, ": ",
// only '"', '\\' and control characters escaped, no final newline.
const std::string kFullGolden =
    "{\n"
    "  \"id\": \"proxy_1700000000_42\",\n"
    "  \"upstream_url\": \"socks5://u:p@127.0.0.1:1080\",\n"
    "  \"local_port\": 50123,\n"
    "  \"ignore_proxy_certificate\": true,\n"
    "  \"local_url\": \"http://127.0.0.1:50123\",\n"
    "  \"pid\": 4242,\n"
    "  \"profile_id\": \"q\\\"b\\\\s/\xC3\xA9\\u0001\\b\\t\\n\\f\\r\\u001f\x7f\",\n"
    "  \"bypass_rules\": [\n"
    "    \"*.example.com\",\n"
    "    \"10.0.0.0/8\"\n"
    "  ],\n"
    "  \"blocklist_file\": \"/tmp/block list.txt\",\n"
    "  \"dns_allowlist_mode\": true,\n"
    "  \"local_protocol\": \"socks5\",\n"
    "  \"browser_pid\": 4294967295,\n"
    "  \"browser_pid_start_time\": 18446744073709551615\n"
    "}";

// Pretty form of minimal(): unset optional fields print as null, while bypass_rules prints as []
// and dns_allowlist_mode as false, because those two are not optional.
const std::string kEmptyGolden =
    "{\n"
    "  \"id\": \"proxy_1_2\",\n"
    "  \"upstream_url\": \"DIRECT\",\n"
    "  \"local_port\": null,\n"
    "  \"ignore_proxy_certificate\": null,\n"
    "  \"local_url\": null,\n"
    "  \"pid\": null,\n"
    "  \"profile_id\": null,\n"
    "  \"bypass_rules\": [],\n"
    "  \"blocklist_file\": null,\n"
    "  \"dns_allowlist_mode\": false,\n"
    "  \"local_protocol\": null,\n"
    "  \"browser_pid\": null,\n"
    "  \"browser_pid_start_time\": null\n"
    "}";

// The same record in the compact form that the list writer uses: no blanks and no newlines.
const std::string kEmptyCompact =
    R"({"id":"proxy_1_2","upstream_url":"DIRECT","local_port":null,"ignore_proxy_certificate":null,)"
    R"("local_url":null,"pid":null,"profile_id":null,"bypass_rules":[],"blocklist_file":null,)"
    R"("dns_allowlist_mode":false,"local_protocol":null,"browser_pid":null,"browser_pid_start_time":null})";

// Sets only the two keys that the reader requires (see the ReaderTable cases that omit one),
// leaving every other field at its default.
ProxyConfig minimal(const std::string& id = "proxy_1_2") {
  ProxyConfig c;
  c.id = id;
  c.upstream_url = "DIRECT";
  return c;
}

TEST(ProxyConfigForm, GoldenTextsRoundTripByteForByte) {
  // Each pair is checked both ways: writing the record must give the golden bytes, and reading the
  // golden bytes must give back an equal record.
  for (const auto& [record, golden] : {std::pair{full_record(), kFullGolden}, std::pair{minimal(), kEmptyGolden}}) {
    auto text = write_proxy_config_pretty(record);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, golden);
    auto back = deserialize_proxy_config(golden);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, record);
  }
  // The list writer joins compact records with a bare comma; an empty list is exactly "[]".
  EXPECT_EQ(write_proxy_config_list({}), "[]");
  EXPECT_EQ(write_proxy_config_list({minimal()}), "[" + kEmptyCompact + "]");
  EXPECT_EQ(write_proxy_config_list({minimal(), minimal()}), "[" + kEmptyCompact + "," + kEmptyCompact + "]");
}

TEST(ProxyConfigForm, WriterRefusesTextThatIsNotUtf8) {
  ProxyConfig c = minimal();
  // 0xFF never occurs in UTF-8, so the writer must return an error rather than emit the byte.
  c.upstream_url = "http://\xff";
  EXPECT_FALSE(write_proxy_config_pretty(c));
}

TEST(ProxyConfigForm, ReaderTable) {
  const std::string base = R"("id":"a","upstream_url":"DIRECT")";
  struct Case {
    std::string text;
    bool valid;
  };
  // Rules shown by the table: unknown keys may repeat and hold any value, but a known key may not.
  // The array form is positional: six and thirteen values are accepted, five and fourteen refused.
  // bypass_rules and dns_allowlist_mode refuse null where the optional fields take it. Numbers
  // must be in-range integers with no fraction, exponent or sign. A BOM, trailing text, a trailing
  // comma or a comment are all refused, as is a lone surrogate escape or a raw byte that is not
  // UTF-8.
  const std::vector<Case> cases = {
      {"{" + base + "}", true},
      {" \t\r\n{" + base + "} \n", true},
      {"{" + base + R"(,"extra":{"x":1,"x":2},"extra":[1])" + "}", true},  // unknown keys may repeat
      {"{" + base + R"(,"local_port":65535,"pid":0,"browser_pid_start_time":18446744073709551615})", true},
      {"{" + base + R"(,"local_port":null,"ignore_proxy_certificate":null,"pid":null})", true},
      {R"(["a","DIRECT",null,null,null,null])", true},
      {R"(["a","DIRECT",1,true,"u",2,"p",["r"],"b",true,"socks5",3,4])", true},
      {R"(["a","DIRECT",null,null,null])", false},  // five values
      {R"(["a","DIRECT",1,true,"u",2,"p",["r"],"b",true,"socks5",3,4,5])", false},
      {R"({"id":"a"})", false},
      {R"({"upstream_url":"DIRECT"})", false},
      {"{" + base + R"(,"pid":1,"pid":2})", false},
      {"{" + base + R"(,"id":"b"})", false},
      {"{" + base + R"(,"bypass_rules":null})", false},
      {"{" + base + R"(,"dns_allowlist_mode":null})", false},
      {"{" + base + R"(,"bypass_rules":[1]})", false},
      {"{" + base + R"(,"local_port":70000})", false},
      {"{" + base + R"(,"local_port":1.0})", false},
      {"{" + base + R"(,"pid":-1})", false},
      {"{" + base + R"(,"pid":4294967296})", false},
      {"{" + base + R"(,"browser_pid_start_time":1.5})", false},
      {"{" + base + R"(,"browser_pid_start_time":1e3})", false},
      {"{" + base + R"(,"browser_pid_start_time":18446744073709551616})", false},
      {"{" + base + R"(,"ignore_proxy_certificate":"yes"})", false},
      {R"({"id":1,"upstream_url":"DIRECT"})", false},
      {"", false},
      {" \n ", false},
      {"\xEF\xBB\xBF{" + base + "}", false},
      {"{" + base + "} x", false},
      {"{" + base + ",}", false},
      {"{" + base + "}/* c */", false},
      {"{" + base + R"(,"profile_id":"\ud800"})", false},
      {"{\"id\":\"a\xff\",\"upstream_url\":\"DIRECT\"}", false},
      {"null", false},
      {"\"a\"", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_proxy_config(c.text);
    // On a mismatch the message shows the input and, when parsing failed, the reader's error text.
    EXPECT_EQ(r.ok(), c.valid) << c.text << (r ? "" : " -> " + r.error().text());
  }
  // Defaults of absent keys.
  auto r = deserialize_proxy_config("{" + base + R"(,"extra":1})");
  ASSERT_TRUE(r);
  // Only an unknown key was added, so equality with minimal("a") shows that every absent key takes
  // its default value.
  EXPECT_EQ(*r, minimal("a"));
}

TEST(ProxyConfigForm, NestingIsRefusedAtTheDepthLimit) {
  // Builds depth opening brackets followed by the same number of closing ones, e.g. depth 2 gives
  // "[[]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string prefix = R"({"id":"a","upstream_url":"D","x":)";
  // The record object is level 1, so an unknown key may hold 126 levels.
  EXPECT_TRUE(deserialize_proxy_config(prefix + nested(126) + "}"));
  for (std::size_t depth : {127, 100000}) {
    auto r = deserialize_proxy_config(prefix + nested(depth) + "}");
    ASSERT_FALSE(r) << depth;
    // The 127th bracket would be level 128. It sits at 1-based column prefix.size() + 127, and the
    // 100000 case reports that same column, so the reader stops at the first bracket that is too
    // deep.
    EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  }
  // Deep input with no record around it is refused as well, for arrays and for unclosed objects.
  EXPECT_FALSE(deserialize_proxy_config(nested(300000)));
  EXPECT_FALSE(deserialize_proxy_config(std::string(300000, '{')));
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(deserialize_proxy_config(prefix + "\"" + std::string(1000, '[') + "\"}"));
}

TEST(ProxyConfigForm, ErrorTextsNameTheProblemAndItsPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"id\":\"a\"\n}", "missing field `upstream_url` at line 2 column 1"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"(["a","DIRECT"])", "invalid length 2, expected struct ProxyConfig with 13 elements at line 1 column 14"},
      {R"({"id":"a","upstream_url":"D","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {"5", "invalid type: integer `5`, expected struct ProxyConfig at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_proxy_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ProxyConfigIds, GeneratedIdsCarryTheClockAndDiffer) {
  using namespace std::chrono;
  auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  std::string a = generate_proxy_id();
  std::string b = generate_proxy_id();
  auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  std::smatch m;
  // An id is "proxy_<seconds>_<number>" with decimal parts and no leading zeros. The seconds must
  // fall between the two clock readings taken around the calls.
  ASSERT_TRUE(std::regex_match(a, m, std::regex("proxy_(0|[1-9][0-9]*)_(0|[1-9][0-9]*)"))) << a;
  auto secs = std::stoll(m[1]);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_LE(std::stoull(m[2]), 4294967295ull);
  // Two ids made within the same second must still differ.
  EXPECT_NE(a, b);
  const auto age = proxy_id_age_secs(a);
  const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // The age is measured from the id's own seconds, so it cannot exceed the time elapsed since
  // then.
  EXPECT_LE(age, static_cast<std::uint64_t>(now - secs));
}

TEST(ProxyConfigIds, AgeTable) {
  struct Case {
    std::string id;
    std::uint64_t age;
  };
  // With the clock at 160: "proxy_100_5" gives 60, and a second part is optional ("proxy_100"). A
  // single leading '+' is accepted, but a future time ("proxy_200_5") gives 0. Signs, blanks,
  // empty or non-digit parts, the wrong prefix case and numbers beyond u64 also give 0. The u64
  // maximum is accepted but lies in the future, so it gives 0 too.
  const std::vector<Case> cases = {
      {"proxy_100_5", 60},   {"proxy_200_5", 0},   {"proxy_100", 60},  {"proxy_+100_5", 60},
      {"proxy_160_1", 0},    {"proxy_0_1", 160},   {"proxy_-100_5", 0}, {"proxy__5", 0},
      {"proxy_abc_5", 0},    {"Proxy_100_5", 0},   {"proxy", 0},       {"proxy_", 0},
      {"proxy_+_5", 0},      {"proxy_++1_5", 0},   {"proxy_ 1_5", 0},  {"proxy_1 _5", 0},
      {"proxy_123456789012345678901_5", 0},        {"proxy_18446744073709551616_5", 0},
      {"proxy_18446744073709551615_5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_id_age_secs_at(c.id, 160), c.age) << c.id;
  // With no clock reading the age is 0, and with the clock at the u64 maximum, id second 0 gives
  // the full maximum without overflow.
  EXPECT_EQ(proxy_id_age_secs_at("proxy_100_5", std::nullopt), 0u);  // clock before 1970
  EXPECT_EQ(proxy_id_age_secs_at("proxy_0_1", UINT64_MAX), UINT64_MAX);
}

TEST(ProxyConfigFiles, SaveListUpdateDeleteWithPrivateModes) {
  CacheFixture fx;
  ProxyConfig c = full_record();
  // Saving creates the cache and worker folders as 0700 and writes the record as 0600, in the
  // exact pretty form.
  ASSERT_TRUE(save_proxy_config(c));
  const fs::path file = fx.workers / (c.id + ".json");
  EXPECT_EQ(testing::read_file(file), kFullGolden);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(fx.workers), 0700u);
  EXPECT_EQ(file_mode(fx.cache), 0700u);

  auto listed = list_proxy_configs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], c);
  EXPECT_EQ(load_proxy_config(c.id), c);

  // Update rewrites an existing record; resetting pid checks that a field can go back to null.
  c.local_url = "http://127.0.0.1:1";
  c.pid.reset();
  EXPECT_TRUE(update_proxy_config(c));
  EXPECT_EQ(load_proxy_config(c.id), c);
  EXPECT_EQ(file_mode(file), 0600u);

  EXPECT_TRUE(delete_proxy_config(c.id));
  EXPECT_FALSE(fs::exists(file));
  // Once the file is gone, delete and update report failure, and patch fails with a "gone" error
  // instead of recreating the file.
  EXPECT_FALSE(delete_proxy_config(c.id));
  EXPECT_FALSE(update_proxy_config(c));
  auto patched = patch_proxy_config(c.id, [](ProxyConfig& r) { r.pid = 1; });
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().text(), "the record " + file.string() + " is gone");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(list_proxy_configs().empty());
  EXPECT_EQ(write_proxy_config_list(list_proxy_configs()), "[]");
  // Only the lock file is left: no temporary files.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(fx.workers)) left.push_back(e.path().filename().string());
  // .records.lock outlives the records it guards; nothing else, such as a temporary write file,
  // may remain.
  EXPECT_EQ(left, std::vector<std::string>{".records.lock"});
}

TEST(ProxyConfigFiles, UpdateAndListWithoutTheFolderCreateNothing) {
  CacheFixture fx;
  // None of these calls may create the cache folder, which the last line checks.
  EXPECT_FALSE(update_proxy_config(minimal()));
  EXPECT_FALSE(patch_proxy_config("proxy_1_2", [](ProxyConfig&) {}));
  EXPECT_FALSE(delete_proxy_config("proxy_1_2"));
  EXPECT_TRUE(list_proxy_configs().empty());
  EXPECT_EQ(load_proxy_config("proxy_1_2"), std::nullopt);
  EXPECT_EQ(lookup_proxy_config("proxy_1_2").state, RecordState::Missing);
  EXPECT_FALSE(fs::exists(fx.cache));
}

TEST(ProxyConfigFiles, PatchChangesOnlyItsFieldsAndKeepsOthers) {
  CacheFixture fx;
  ASSERT_TRUE(save_proxy_config(minimal()));
  // Another party (the host) rewrites the record after the patcher was started.
  ProxyConfig host = minimal();
  host.browser_pid = 99;
  host.browser_pid_start_time = 1234;
  ASSERT_TRUE(update_proxy_config(host));
  ASSERT_TRUE(patch_proxy_config("proxy_1_2", [](ProxyConfig& c) {
    c.local_port = 8080;
    c.local_url = "http://127.0.0.1:8080";
    // The patch keeps the stored id, so renaming inside the callback neither moves the record nor
    // creates a new file.
    c.id = "other";  // ignored
  }));
  auto now = load_proxy_config("proxy_1_2");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, "proxy_1_2");
  EXPECT_EQ(now->browser_pid, 99u);
  EXPECT_EQ(now->browser_pid_start_time, 1234u);
  EXPECT_EQ(now->local_port, 8080);
  EXPECT_FALSE(fs::exists(fx.workers / "other.json"));

  // An invalid record is not patched (nor replaced).
  testing::write_file(fx.workers / "proxy_1_2.json", "{\"id\":");
  auto patched = patch_proxy_config("proxy_1_2", [](ProxyConfig& c) { c.pid = 1; });
  ASSERT_FALSE(patched);
  // A record that exists but cannot be parsed is left byte for byte as it was; the patch does not
  // overwrite it with a fresh record.
  EXPECT_EQ(patched.error().text(), "the record " + (fx.workers / "proxy_1_2.json").string() + " cannot be read");
  EXPECT_EQ(testing::read_file(fx.workers / "proxy_1_2.json"), "{\"id\":");
  EXPECT_EQ(lookup_proxy_config("proxy_1_2").state, RecordState::Invalid);
}

// A record that this process cannot read for want of descriptors is neither
// missing nor invalid: the lookup says that it could not read and why, for a
// record that is there as for one that is gone (the kernel refuses the open
// before it looks at the path). With descriptors free both read as they are.
TEST(ProxyConfigFiles, ARecordReadWithoutDescriptorsIsUnavailable) {
  CacheFixture fx;
  ASSERT_TRUE(save_proxy_config(minimal()));
  {
    testing::NoFreeDescriptors none;
    // proxy_1_3 was never saved, yet it reports Unavailable too, because the open fails before the
    // path is looked at.
    for (const char* id : {"proxy_1_2", "proxy_1_3"}) {
      auto lookup = lookup_proxy_config(id);
      EXPECT_EQ(lookup.state, RecordState::Unavailable) << id;
      ASSERT_TRUE(lookup.failure) << id;
      EXPECT_EQ(lookup.failure->text(), "Too many open files (os error 24)") << id;
      EXPECT_FALSE(lookup.config) << id;
    }
  }
  // With descriptors back, the saved record reads as Found and the unsaved one as Missing.
  EXPECT_EQ(lookup_proxy_config("proxy_1_2").state, RecordState::Found);
  EXPECT_EQ(lookup_proxy_config("proxy_1_3").state, RecordState::Missing);
}

TEST(ProxyConfigFiles, ExtraKeyIsDroppedByTheNextUpdate) {
  CacheFixture fx;
  fs::create_directories(fx.workers);
  testing::write_file(fx.workers / "proxy_1_2.json", R"({"id":"proxy_1_2","upstream_url":"DIRECT","x":1})");
  auto c = load_proxy_config("proxy_1_2");
  ASSERT_TRUE(c);
  ASSERT_TRUE(update_proxy_config(*c));
  // The loaded record holds no trace of "x", so writing it back gives exactly the minimal golden
  // text.
  EXPECT_EQ(testing::read_file(fx.workers / "proxy_1_2.json"), kEmptyGolden);
}

TEST(ProxyConfigFiles, BadFilesLoadAsNoneQuietly) {
  CacheFixture fx;
  fs::create_directories(fx.workers);
  std::vector<std::string> logged;
  log::init("trace", log::Style::Never);
  log::set_sink_for_tests([&](std::string_view r) { logged.emplace_back(r); });

  const std::string valid = R"({"id":"x","upstream_url":"DIRECT"})";
  testing::write_file(fx.workers / "bom.json", "\xEF\xBB\xBF" + valid);
  testing::write_file(fx.workers / "empty.json", "");
  testing::write_file(fx.workers / "blank.json", "  \n");
  // The duplicate key holds the same value both times; the reader still refuses it.
  testing::write_file(fx.workers / "dup.json", R"({"id":"x","upstream_url":"DIRECT","pid":1,"pid":1})");
  testing::write_file(fx.workers / "latin1.json", "{\"id\":\"x\",\"upstream_url\":\"DIRECT\",\"profile_id\":\"\xe9\"}");
  testing::write_file(fx.workers / "big.json",
                      R"({"id":"x","upstream_url":"DIRECT","pad":")" + std::string(1024 * 1024, 'a') + "\"}");
  // The FIFO has no writer, so a load that opened it and waited for data would hang this test.
  ASSERT_EQ(::mkfifo((fx.workers / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(fx.workers / "dir.json");
  for (const char* id : {"bom", "empty", "blank", "dup", "latin1", "big", "fifo", "dir"}) {
    EXPECT_EQ(load_proxy_config(id), std::nullopt) << id;
    // Every bad file reads as Invalid, with no error or log line; the sink checked at the end must
    // stay empty.
    EXPECT_EQ(lookup_proxy_config(id).state, RecordState::Invalid) << id;
  }
  // Just under the size limit still loads.
  std::string padded = R"({"id":"x","upstream_url":"DIRECT","pad":")";
  // The two bytes taken off are the closing quote and brace, which brings the whole file to
  // exactly 1024 * 1024 bytes.
  padded += std::string(1024 * 1024 - padded.size() - 2, 'a') + "\"}";
  ASSERT_EQ(padded.size(), 1024u * 1024u);
  testing::write_file(fx.workers / "edge.json", padded);
  EXPECT_TRUE(load_proxy_config("edge"));

  // Of all the files in the folder, only edge.json holds a readable record.
  EXPECT_EQ(list_proxy_configs().size(), 1u);
  log::set_sink_for_tests(nullptr);
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST(ProxyConfigFiles, ListTakesOnlyReadableJsonRecords) {
  CacheFixture fx;
  fs::create_directories(fx.workers);
  auto rec = [](const std::string& id) { return write_proxy_config_pretty(minimal(id)).value(); };
  testing::write_file(fx.workers / "a.json", rec("a"));
  testing::write_file(fx.workers / "a.b.json", rec("a.b"));
  testing::write_file(fx.workers / "X.JSON", rec("X"));
  testing::write_file(fx.workers / ".json", rec(""));
  testing::write_file(fx.workers / "a.json.tmp-1.2.3", rec("tmp"));
  testing::write_file(fx.workers / "junk.json", "not json");
  testing::write_file(fx.workers / "vpn_worker_1.json",
                      R"({"id":"1","vpn_id":"v","vpn_type":"wireguard","config_file_path":"/c"})");
  fs::create_directories(fx.workers / "d.json" / "sub");
  testing::write_file(fx.workers / "d.json" / "sub" / "n.json", rec("nested"));
  std::set<std::string> ids;
  for (const auto& c : list_proxy_configs()) ids.insert(c.id);
  // Only regular files ending in lowercase ".json" with a non-empty stem and a valid record are
  // listed. a.b.json counts; X.JSON, ".json", the temporary name, junk text, a record lacking
  // upstream_url and anything under d.json are skipped.
  EXPECT_EQ(ids, (std::set<std::string>{"a", "a.b"}));
}

// A record this process cannot read for a cause of its own (out of
// descriptors, a read that fails with EIO) could hold anything: the list
// fails and names it rather than leave it out, which would report its
// worker as gone; the record is listed once the cause has gone. EIO: a
// record that links to the reader's own memory file, whose first page is
// never mapped. Out of descriptors: every descriptor but one is taken, which
// the folder gets. (The EIO case runs first: the sanitizers of the test
// build need two descriptors the first time they check a type, and by then
// the failure's types have been checked.)
TEST(ProxyConfigFiles, ListFailsOnARecordItCannotRead) {
  CacheFixture fx;
  fs::create_directories(fx.workers);
  const fs::path failing = fx.workers / "failing.json";
  // Reading from the start of the process's memory file fails with EIO, as the comment above the
  // test explains.
  fs::create_symlink("/proc/self/mem", failing);
  auto listed = read_proxy_configs();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(),
            "cannot read the proxy record " + failing.string() + ": Input/output error (os error 5)");
  fs::remove(failing);

  testing::write_file(fx.workers / "a.json", write_proxy_config_pretty(minimal("a")).value());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // The soft limit is capped at 1024 so the loop below needs at most that many opens to run out of
  // descriptors.
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> taken;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) break;
    taken.push_back(std::move(fd));
  }
  const int open_errno = errno;
  // One descriptor is freed, which the folder open takes, so the open of a.json is the one that
  // fails.
  if (!taken.empty()) taken.pop_back();
  listed = read_proxy_configs();
  taken.clear();
  // Descriptors and the limit are restored before the checks, so the failure messages and later
  // reads can open files again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(open_errno, EMFILE);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(),
            "cannot read the proxy record " + (fx.workers / "a.json").string() + ": Too many open files (os error 24)");
  // With the cause gone, the same folder lists normally.
  listed = read_proxy_configs();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].id, "a");
}

TEST(ProxyConfigFiles, IdsThatAreNotOneComponentTouchNothing) {
  CacheFixture fx;
  fs::create_directories(fx.workers);
  // A record beside proxy_workers that a path-walking id would reach.
  const std::string victim = write_proxy_config_pretty(minimal("victim")).value();
  testing::write_file(fx.cache / "victim.json", victim);
  testing::write_file(fx.workers / "ok.json", write_proxy_config_pretty(minimal("ok")).value());

  // Each of these is a path, a separator, a dot name, a drive-like form or contains a NUL, so none
  // is a single file name.
  const std::vector<std::string> bad = {"../victim", "..\\victim", "a/b", "a\\b", "a:b", ".", "..",
                                        std::string("a\0b", 3), "/etc/passwd"};
  for (const auto& id : bad) {
    ProxyConfig c = minimal(id);
    auto saved = save_proxy_config(c);
    EXPECT_FALSE(saved);
    EXPECT_EQ(load_proxy_config(id), std::nullopt);
    EXPECT_FALSE(update_proxy_config(c));
    EXPECT_FALSE(patch_proxy_config(id, [](ProxyConfig& r) { r.pid = 1; }));
    EXPECT_FALSE(delete_proxy_config(id));
  }
  EXPECT_EQ(testing::read_file(fx.cache / "victim.json"), victim);
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(fx.tmp.path())) {
    entries.insert(fs::relative(e.path(), fx.tmp.path()).string());
  }
  // After every call above has been tried, the tree holds only the two records written by the
  // test, with the victim record unchanged.
  EXPECT_EQ(entries, (std::set<std::string>{"cache", "cache/victim.json", "cache/proxy_workers",
                                            "cache/proxy_workers/ok.json"}));

  // Ids that are one component name files, dots and blanks included.
  for (const std::string& id : std::vector<std::string>{"a.b", "a b", "...", "\xC3\xA9t\xC3\xA9"}) {
    ASSERT_TRUE(save_proxy_config(minimal(id))) << id;
    EXPECT_TRUE(fs::exists(fx.workers / (id + ".json"))) << id;
    EXPECT_TRUE(delete_proxy_config(id)) << id;
  }
}

// Two processes patch different fields of one record in a loop while this
// process reads it: no read sees a torn or missing file, no field goes back.
TEST(ProxyConfigFiles, ConcurrentPatchersLoseNothing) {
  CacheFixture fx;
  ASSERT_TRUE(save_proxy_config(minimal()));
  constexpr int kRounds = 300;
  // RECORDS_PROBE names the helper binary; one child patches only pid and the other only
  // local_port and local_url, each counting from 1 to kRounds.
  testing::Child pids({RECORDS_PROBE, "patch-pid", "proxy_1_2", std::to_string(kRounds)});
  testing::Child locals({RECORDS_PROBE, "patch-local", "proxy_1_2", std::to_string(kRounds)});

  std::uint32_t last_pid = 0;
  std::uint16_t last_port = 0;
  int reads = 0;
  auto check = [&] {
    auto got = lookup_proxy_config("proxy_1_2");
    ASSERT_EQ(got.state, RecordState::Found) << "read " << reads;
    ++reads;
    std::uint32_t p = got.config->pid.value_or(0);
    std::uint16_t port = got.config->local_port.value_or(0);
    // Each child's values only rise, so a smaller value would mean that a patch from the other
    // child overwrote a newer one.
    ASSERT_GE(p, last_pid);
    ASSERT_GE(port, last_port);
    if (port != 0) {
      // Both fields come from one patch, so a port without its matching URL would mean a
      // half-applied write.
      ASSERT_EQ(got.config->local_url, "http://127.0.0.1:" + std::to_string(port));
    }
    last_pid = p;
    last_port = port;
  };
  while (pids.running() || locals.running()) {
    check();
    // An ASSERT inside the lambda only leaves the lambda, so the loop checks for a fatal failure
    // itself and stops.
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(pids.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(locals.wait(std::chrono::seconds(60)), 0);
  check();
  // After both children exit, the last read must show each child's final value.
  EXPECT_EQ(last_pid, static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(last_port, kRounds);
  // More than ten reads shows that the reads really overlapped the patching.
  EXPECT_GT(reads, 10);
}

}  // namespace
}  // namespace pelko
