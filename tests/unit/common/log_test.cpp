#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace pelko::log {
namespace {

TEST(LogFormat, RecordLayout) {
  // 2025-01-31T08:05:09.042Z
  const std::int64_t t = 1738310709042;
  EXPECT_EQ(format_record(Level::Warn, "pelko_proxy", "hello", t),
            "[2025-01-31T08:05:09.042Z WARN  pelko_proxy] hello\n");
  EXPECT_EQ(format_record(Level::Error, "a::b", "x", t), "[2025-01-31T08:05:09.042Z ERROR a::b] x\n");
  EXPECT_EQ(format_record(Level::Info, "t", "line1\nline2\nline3", t),
            "[2025-01-31T08:05:09.042Z INFO  t] line1\n    line2\n    line3\n");
  EXPECT_EQ(format_record(Level::Trace, "t", "", 0), "[1970-01-01T00:00:00.000Z TRACE t] \n");
}

TEST(LogFormat, ControlCharactersFromOutsideAreEscaped) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      // Printable text, tabs and UTF-8 stay byte for byte.
      {"GET http://h/ \"a\\b\" 100%", "GET http://h/ \"a\\b\" 100%"},
      {"tab\there", "tab\there"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
      // An upstream status line with ESC, CR and NUL.
      {std::string("HTTP/1.1 200 \x1b[2J\rOK\0!", 22), "HTTP/1.1 200 \\x1b[2J\\x0dOK\\x00!"},
      {"del\x7f bell\x07 vt\x0b", "del\\x7f bell\\x07 vt\\x0b"},
      // The second set of control characters (U+0080..U+009F) in UTF-8 form.
      {"csi\xC2\x9B" "31m nel\xC2\x85", "csi\\u{9b}31m nel\\u{85}"},
      // Bytes that are no part of well-formed UTF-8, the raw 8-bit CSI among them.
      {"raw\x9B" "1m \xFF \xC3( \xE2\x82 \xED\xA0\x80", "raw\\x9b1m \\xff \\xc3( \\xe2\\x82 \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_record(Level::Warn, "t", c.message, 0), "[1970-01-01T00:00:00.000Z WARN  t] " + c.shown + "\n")
        << c.shown;
  }
  // A SOCKS5 name with CR LF cannot start a record of its own: the line feed
  // only opens an indented continuation line, and the CR is shown.
  EXPECT_EQ(format_record(Level::Warn, "t", "CONNECT to a\r\n[1970-01-01T00:00:00.000Z ERROR t] forged:80 failed", 0),
            "[1970-01-01T00:00:00.000Z WARN  t] CONNECT to a\\x0d\n    [1970-01-01T00:00:00.000Z ERROR t] forged:80 "
            "failed\n");
}

TEST(LogFormat, LiveRecordMatchesPattern) {
  init("", Style::Never);
  std::vector<std::string> got;
  set_sink_for_tests([&](std::string_view r) { got.emplace_back(r); });
  LOG_INFO(target::app, "value {}", 42);
  set_sink_for_tests(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  pelko_proxy\] value 42\n)")))
      << got[0];
}

struct FilterCase {
  std::string filter;
  std::string target;
  Level level;
  bool expected;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, Decides) {
  const auto& c = GetParam();
  init(c.filter, Style::Never);
  EXPECT_EQ(enabled(c.level, c.target), c.expected)
      << "filter '" << c.filter << "' target " << c.target << " level " << static_cast<int>(c.level);
  init("", Style::Never);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(
        // The default level is always info; bare levels change nothing.
        FilterCase{"", "pelko_proxy", Level::Info, true}, FilterCase{"", "pelko_proxy", Level::Debug, false},
        FilterCase{"debug", "pelko_proxy", Level::Debug, false}, FilterCase{"debug", "x", Level::Info, true},
        FilterCase{"off", "pelko_proxy", Level::Info, true}, FilterCase{"trace", "x", Level::Trace, false},
        // Module directives move single modules.
        FilterCase{"pelko_proxy=debug", "pelko_proxy", Level::Debug, true},
        FilterCase{"pelko_proxy=debug", "vivivarirera_rav::proxy_server", Level::Debug, false},
        FilterCase{"pelko_proxy=off", "pelko_proxy", Level::Error, false},
        FilterCase{"pelko_proxy=off", "vivivarirera_rav::proxy_server", Level::Error, true},
        FilterCase{"vivivarirera_rav=warn", "vivivarirera_rav::proxy_server", Level::Info, false},
        // The longest module wins.
        FilterCase{"vivivarirera_rav=warn,vivivarirera_rav::proxy_server=trace", "vivivarirera_rav::proxy_server",
                   Level::Trace, true},
        FilterCase{"vivivarirera_rav=warn,vivivarirera_rav::proxy_server=trace", "vivivarirera_rav::socks5_local",
                   Level::Info, false},
        // A bare module name enables every level; case of level names does not matter.
        FilterCase{"vivivarirera_rav::direct_exit", "vivivarirera_rav::direct_exit", Level::Trace, true},
        FilterCase{"pelko_proxy=DEBUG", "pelko_proxy", Level::Debug, true},
        // Malformed entries are ignored, the rest applies.
        FilterCase{"pelko_proxy=loud,x=debug", "x", Level::Debug, true},
        FilterCase{"pelko_proxy=loud,x=debug", "pelko_proxy", Level::Debug, false}));

TEST(LogFilter, MessageRegexAndMaxLevel) {
  init("pelko_proxy=debug/keep", Style::Never);
  std::vector<std::string> got;
  set_sink_for_tests([&](std::string_view r) { got.emplace_back(r); });
  LOG_DEBUG(target::app, "please keep this");
  LOG_DEBUG(target::app, "drop this");
  EXPECT_EQ(got.size(), 1u);
  // Lowering the maximum level silences info even where the filter allows it.
  set_max_level(Level::Warn);
  LOG_INFO(target::app, "keep but too verbose");
  LOG_WARN(target::app, "keep warn");
  set_sink_for_tests(nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("keep warn"), std::string::npos);
  init("", Style::Never);
}

TEST(LogStyle, ColourOnlyWhenAsked) {
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("Always"), Style::Auto);
  std::string coloured = format_record(Level::Error, "t", "m", 0, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace pelko::log
