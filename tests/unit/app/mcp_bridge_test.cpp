// The bridge's building blocks: line classification, session ids, the error
// answer, body decoding and the line reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/mcp_bridge.hpp"

namespace pelko::app::mcp {
namespace {

using namespace std::string_literals;

// A line is a request when it is a JSON object with a non-null "id", or when it is not JSON at
// all; then the id is null, so an error can still be answered. Arrays, scalars and objects without
// an id or with a null id are not requests.
TEST(McpBridge, ClassifiesLines) {
  struct Case {
    std::string line;
    bool request;
    // The expected id is compared only when the line is a request.
    std::string id;  // dumped id of a request
  };
  // The two nesting cases bracket the parser's depth limit. 100 levels parse and the id is kept
  // verbatim; 100000 levels fall back to the not-JSON case with a null id.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"x"})", true, "7"},
      {R"({"id":"7"})", true, R"("7")"},
      {R"({"id":1.5})", true, "1.5"},
      {R"({"id":[1,{"a":null}]})", true, R"([1,{"a":null}])"},
      {R"({"id":1,"id":2})", true, "2"},  // the last duplicate wins
      {R"({"method":"n"})", false, ""},
      {R"({"id":null})", false, ""},
      {"{}", false, ""},
      {R"([{"id":1}])", false, ""},
      {R"("text")", false, ""},
      {"42", false, ""},
      {"true", false, ""},
      {"not json", true, "null"},
      {R"({"id":1} trailing)", true, "null"},
      // Nesting deeper than the parser accepts: handled as text that is not JSON.
      {R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + "}", true, "null"},
      {R"({"id":)" + std::string(100, '[') + std::string(100, ']') + "}", true,
       std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& c : cases) {
    const Message m = classify(c.line);
    // Only the first 40 characters are shown, so the 200000-character lines do not flood the
    // failure output.
    EXPECT_EQ(m.is_request, c.request) << c.line.substr(0, 40);
    if (c.request) {
      EXPECT_EQ(m.id.dump(), c.id) << c.line.substr(0, 40);
    }
  }
}

// White space is judged per decoded character, so multi-byte UTF-8 white space counts as blank,
// while a visible or non-white-space character anywhere makes the line non-blank.
TEST(McpBridge, BlankLinesAreUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\x0B\x0C\r"));
  EXPECT_TRUE(is_blank("\xC2\x85\xC2\xA0\xE2\x80\x80\xE2\x80\xA8\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not white space
  EXPECT_FALSE(is_blank("\xF0\x9F\x98\x80"));
}

// The output is compact JSON with keys sorted at every level (error, id, jsonrpc; code before
// message). The code is always -32000, and the text is prefixed "HTTP error: " with quotes
// escaped. A null JSON id gives "id":null.
TEST(McpBridge, ErrorAnswerHasSortedKeys) {
  EXPECT_EQ(error_answer(nlohmann::json("a"), "boom \"x\""),
            R"({"error":{"code":-32000,"message":"HTTP error: boom \"x\""},"id":"a","jsonrpc":"2.0"})");
  EXPECT_EQ(error_answer(nlohmann::json(), "e"),
            R"({"error":{"code":-32000,"message":"HTTP error: e"},"id":null,"jsonrpc":"2.0"})");
}

// Spaces and tabs around the id are trimmed but kept inside it. Empty input gives an empty id, not
// nullopt. Any control byte, DEL or non-ASCII byte refuses the whole id.
TEST(McpBridge, SessionIdMustBeVisibleAscii) {
  EXPECT_EQ(usable_session_id("abc-123"), "abc-123");
  EXPECT_EQ(usable_session_id("  a b\tc \t"), "a b\tc");
  EXPECT_EQ(usable_session_id(""), "");
  EXPECT_EQ(usable_session_id("caf\xC3\xA9"), std::nullopt);
  EXPECT_EQ(usable_session_id("a\x7F"), std::nullopt);
  EXPECT_EQ(usable_session_id("a\x01"), std::nullopt);
}

// Every result is UTF-8. A byte-order mark is removed and overrides the label. The charset label
// is matched case-insensitively, with quotes and surrounding spaces allowed. A missing or unknown
// label, or an unparseable media type, falls back to UTF-8. Ill-formed or truncated input yields
// replacement characters rather than failing.
TEST(McpBridge, DecodesBodiesByCharset) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", "plain \xC3\xA9", "plain \xC3\xA9"},
      {"application/json", "\xEF\xBB\xBF{}", "{}"},  // UTF-8 BOM removed
      // Maximal ill-formed subsequences: one U+FFFD each.
      {"text/plain; charset=utf-8", "a\xF0\x9F\x98z\xC0\xAF\xED\xA0\x80", "a" + fffd + "z" + fffd + fffd + fffd +
                                                                              fffd + fffd},
      {"text/plain; charset=latin1", "\x80\x81\xE9", "\xE2\x82\xAC\xC2\x81\xC3\xA9"},  // windows-1252
      {"text/plain;CHARSET=\" ISO-8859-1 \"", "\xA4", "\xC2\xA4"},
      {"text/plain; format=flowed; charset=windows-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"text/plain; charset=iso-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"text/plain; charset=koi8-r", "\xF0", "\xD0\x9F"},
      {"text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"text/plain; charset=euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
      {"text/plain; charset=gbk", "\xC4\xE3\x81\x30\x81\x30", "\xE4\xBD\xA0\xC2\x80"},
      {"text/plain; charset=iso-2022-jp", "\x1B$B$\"\x1B(Bx", "\xE3\x81\x82x"},
      {"text/plain; charset=shift_jis", "a\x82", "a" + fffd},  // cut short
      {"text/plain; charset=utf-16", "a\0b\0"s, "ab"},           // UTF-16LE
      {"text/plain; charset=utf-16be", "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {"text/plain; charset=utf-16le", "\x00\xD8" "a\0b"s, "\xEF\xBF\xBD" "a" + fffd},
      {"text/plain; charset=latin1", "\xFE\xFF\0a"s, "a"},      // a BOM wins over the label
      {"text/plain; charset=utf-16le", "\xEF\xBB\xBFok", "ok"},
      {"text/plain; charset=x-made-up", "\xC3\xA9", "\xC3\xA9"},  // unknown label: UTF-8
      {"garbage; charset=latin1", "\xC3\xA9", "\xC3\xA9"},         // no media type: UTF-8
      {"text/plain; charset=iso-2022-kr", "anything", fffd},       // the replacement encoding
      {"text/plain; charset=iso-2022-kr", "", ""},
      {"text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body(c.content_type, c.body), c.text) << c.content_type;
  }
}

// The value is returned as written, case kept. A "charset=" inside another parameter's quoted
// string is skipped. Without a valid type/subtype pair (no slash, or a space in the type), there
// is no charset at all.
TEST(McpBridge, CharsetParameter) {
  EXPECT_EQ(charset_param("text/event-stream; charset=UTF-8"), "UTF-8");
  EXPECT_EQ(charset_param("text/plain; a=\"x;charset=no\"; charset=yes"), "yes");
  EXPECT_EQ(charset_param("text/plain"), std::nullopt);
  EXPECT_EQ(charset_param("text; charset=utf-8"), std::nullopt);
  EXPECT_EQ(charset_param("te xt/plain; charset=utf-8"), std::nullopt);
}

// The input is fed through a pipe from a second thread, so the reader meets it in pieces as on a
// real standard input. Inputs larger than a pipe holds would block a writer on the same thread.
std::vector<std::string> read_all_lines(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      // A failed write ends the feed. Closing the write end is what gives the reader its end of
      // input.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  // next() returns nullopt once the input ends.
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  // The writer is joined before the read end closes, so it never writes into a closed pipe.
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(McpBridge, LineReader) {
  using V = std::vector<std::string>;
  // Both \n and \r\n end a line, but only one \r before \n is dropped: "\r\r\n" yields "\r". A
  // lone \r and trailing spaces stay in the line. A final line without a newline is still
  // returned.
  EXPECT_EQ(read_all_lines("a\r\nb \r\n\n\r\r\nx\ry\nlast"), (V{"a", "b ", "", "\r", "x\ry", "last"}));
  EXPECT_EQ(read_all_lines(""), V{});
  EXPECT_EQ(read_all_lines("one\n\xFFtwo\nthree\n"), V{"one"});  // input ends at a line that is not UTF-8
  // Each line is far longer than any single read, so it must be assembled across many reads.
  const std::string big(300000, 'z');
  EXPECT_EQ(read_all_lines(big + "\n" + big), (V{big, big}));
}

}  // namespace
}  // namespace pelko::app::mcp
