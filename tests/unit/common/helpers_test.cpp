/*
 * Checks the shared helpers one area at a time: Base64 encoding and decoding, including strict
 * decoding of secrets into a caller's buffer; UTF-8 checks, case folding, trimming and splitting
 * on Unicode white space; path-component checks; millisecond settings read from text; strict JSON;
 * atomic private file writes; and error text. Each test builds its own inputs and depends on no
 * other. Temporary directories, file helpers and log capture come from the test support headers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

TEST(Base64, RoundTripsAllVariants) {
  // The last sample is built with an explicit length so its zero byte is kept rather than ending
  // the literal.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xfb\xff\x00\x3e", 4)};
  for (const auto& s : samples) {
    // Every sample goes through both alphabets with and without padding, four round trips each, so
    // a fault in any one mode shows up.
    for (auto a : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
      for (bool pad : {true, false}) {
        auto enc = base64::encode(s, a, pad);
        auto dec = base64::decode(enc, a, pad);
        ASSERT_TRUE(dec.has_value()) << enc;
        EXPECT_EQ(*dec, s);
      }
    }
  }
  // Called without alphabet or padding arguments, encode uses the standard alphabet with padding,
  // as the two pad characters here show.
  EXPECT_EQ(base64::encode("foob"), "Zm9vYg==");
  // The same two bytes give different text per alphabet and padding mode, so these two lines pin
  // both the alphabet swap and the padding.
  EXPECT_EQ(base64::encode("\xfb\xff", base64::Alphabet::UrlSafe, false), "-_8");
  EXPECT_EQ(base64::encode("\xfb\xff", base64::Alphabet::Standard, true), "+/8=");
}

TEST(Base64, RejectsMalformed) {
  EXPECT_FALSE(base64::decode("Zm9vYg="));          // bad length
  EXPECT_FALSE(base64::decode("Zm9v!g=="));         // bad character
  EXPECT_FALSE(base64::decode("-_8=", base64::Alphabet::Standard));
  EXPECT_FALSE(base64::decode("Zh==", base64::Alphabet::Standard));  // non-zero trailing bits
  // A single character cannot carry a whole byte, so it is refused even when padding is not
  // expected.
  EXPECT_FALSE(base64::decode("Z", base64::Alphabet::Standard, false));
  // decode_any takes either alphabet, padded or not; both spellings yield the same bytes.
  EXPECT_EQ(base64::decode_any("-_8").value(), "\xfb\xff");
  EXPECT_EQ(base64::decode_any("+/8=").value(), "\xfb\xff");
}

TEST(Base64, SecretsDecodeIntoTheCallersBuffer) {
  // Bytes beyond the buffer are counted, not written.
  std::array<std::uint8_t, 2> small{};
  // This text decodes to four bytes. The result is ok with length 4, and only the first two bytes
  // land in the two-byte buffer.
  auto d = base64::decode_secret("AAECAw==", small);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.length, 4u);
  EXPECT_EQ(small, (std::array<std::uint8_t, 2>{0, 1}));
  // Only strict standard Base64; the fault is named (the key reader's
  // messages carry it, see the WireGuard configuration tests).
  for (const char* text : {"AAECAw=", "AAECAw", "AAECAw_=", "AAECAx=="}) {
    // A refused decode reports length zero, so no caller can take a partial key for a whole one.
    auto bad = base64::decode_secret(text, small);
    EXPECT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.length, 0u) << text;
  }
  // The reason for a refusal is carried in the result's error member.
  EXPECT_EQ(base64::decode_secret("AAECAx==", small).error, "Invalid last symbol 120, offset 5.");
}

TEST(Text, Utf8AndCase) {
  EXPECT_TRUE(text::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(text::is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));          // truncated
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  // The invalid byte between the letters is replaced, and the letters around it are kept.
  EXPECT_EQ(text::utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text::to_lower_ascii("SOCKS5"), "socks5");
  // Unlike to_lower_ascii, this also lowers the non-ASCII letter at the end.
  EXPECT_EQ(text::to_lower_unicode("SOCKS5 \xC3\x89"), "socks5 \xC3\xA9");
  EXPECT_EQ(text::trim(" \t x y \r\n"), "x y");
  EXPECT_TRUE(text::iequals_ascii("Start", "sTART"));
}

TEST(Text, UnicodeWhiteSpace) {
  // U+00A0, U+2003, U+3000 and U+0085 are white space; U+200B and U+FEFF are not.
  const std::string nbsp = "\xC2\xA0", em = "\xE2\x80\x83", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  const std::string zwsp = "\xE2\x80\x8B", bom = "\xEF\xBB\xBF";
  // Each result is copied into a std::string, so the comparisons below are between plain strings.
  auto trimmed = [](const std::string& s) { return std::string(text::trim_unicode(s)); };
  EXPECT_EQ(trimmed(nbsp + " b.c" + nbsp + em + "\r"), "b.c");
  // White space inside the text stays; only the runs at each end go.
  EXPECT_EQ(trimmed(ideo + "a" + ideo + "b" + nel), "a" + ideo + "b");
  EXPECT_EQ(trimmed(zwsp + "x" + bom), zwsp + "x" + bom);
  EXPECT_EQ(trimmed(nbsp + ideo), "");
  // A byte that is not well-formed UTF-8 is kept, never read as white space.
  EXPECT_EQ(trimmed(" \xC2 "), "\xC2");
  EXPECT_EQ(trimmed("\xC0\xA0x"), "\xC0\xA0x");  // an overlong space
  const std::string leading = em + "x ";
  // Only the front is trimmed; the trailing ASCII space stays.
  EXPECT_EQ(text::trim_start_unicode(leading), "x ");

  // An empty string counts as blank.
  EXPECT_TRUE(text::is_unicode_blank(""));
  EXPECT_TRUE(text::is_unicode_blank(" \t" + nbsp + ideo));
  EXPECT_FALSE(text::is_unicode_blank(zwsp));
  EXPECT_FALSE(text::is_unicode_blank("\xC0\xA0"));
  EXPECT_TRUE(text::contains_unicode_white_space("v0.30" + em));
  EXPECT_FALSE(text::contains_unicode_white_space("v0.30.0" + zwsp));

  const std::string line = em + "CONNECT" + nbsp + nbsp + "h:1\tHTTP/1.1 x";
  // With a limit of 3, the leading white space yields no empty piece, the two-character run and
  // the tab each act as one separator, and the fourth word is dropped rather than joined onto the
  // third.
  const auto pieces = text::split_unicode_white_space(line, 3);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "CONNECT");
  EXPECT_EQ(pieces[1], "h:1");
  EXPECT_EQ(pieces[2], "HTTP/1.1");
  // Text made only of white space gives no pieces at all.
  EXPECT_TRUE(text::split_unicode_white_space(ideo, 2).empty());
}

TEST(Text, SingleComponent) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"proxy_1_2", true}, {"a.b", true},  {"", true},     {".", false},
               {"..", false},       {"a/b", false}, {"a\\b", false}, {"c:x", false},
               {std::string("a\0b", 3), false}};
  // The empty name passes. The dot names, either slash, a colon and an embedded zero byte (kept by
  // the explicit length) are all refused.
  for (const auto& c : cases) EXPECT_EQ(text::is_single_component(c.id), c.ok) << c.id;
}

// A time setting is taken only as whole milliseconds in its range; anything
// else set is ignored with one warning that names the setting, its text,
// the range and the default that applies instead. A time-out says which of
// the three gave its limit.
TEST(Text, MillisecondSettings) {
  using std::chrono::milliseconds;
  struct Setting {
    const char* name;
    milliseconds fallback;
    milliseconds most;
  };
  // The two settings have different defaults and upper bounds, so the warning check below must use
  // each setting's own numbers.
  const Setting library{"PELKO_PROXY_LIBRARY_CHECK_MS", milliseconds(5000), milliseconds(3600000)};
  const Setting ready{"PELKO_PROXY_XRAY_READY_MS", milliseconds(15000), milliseconds(600000)};
  struct Case {
    const Setting* setting;
    const char* value;
    milliseconds taken;  // 0: the default, with a warning when set
  } cases[] = {
      {&library, nullptr, milliseconds(0)}, {&library, "", milliseconds(0)},
      {&library, "1", milliseconds(1)},     {&library, "300", milliseconds(300)},
      {&library, "3600000", milliseconds(3600000)},
      {&library, "0", milliseconds(0)},     {&library, "-1", milliseconds(0)},
      {&library, "abc", milliseconds(0)},   {&library, "300ms", milliseconds(0)},
      {&library, " 300", milliseconds(0)},  {&library, "3600001", milliseconds(0)},
      {&library, "+300", milliseconds(0)},  {&library, "99999999999999999999999", milliseconds(0)},
      {&ready, "600000", milliseconds(600000)},
      {&ready, "0", milliseconds(0)},       {&ready, "abc", milliseconds(0)},
      {&ready, "600001", milliseconds(0)},  {&ready, "a\"b\n", milliseconds(0)},
  };
  for (const auto& c : cases) {
    const Setting& s = *c.setting;
    SCOPED_TRACE(std::string(s.name) + "=" + (c.value ? c.value : "(unset)"));
    testing::LogCapture log("pelko_proxy=trace");
    const auto got = text::millisecond_setting(s.name, c.value, s.fallback, s.most, "pelko_proxy");
    // An empty value counts as unset: no warning, and the wording for an unset setting.
    const bool set = c.value != nullptr && *c.value != '\0';
    const bool ignored = set && c.taken.count() == 0;
    EXPECT_EQ(got.value, c.taken.count() == 0 ? s.fallback : c.taken);
    EXPECT_EQ(got.ignored, ignored);
    // A time-out names where its limit came from, the default included.
    const std::string name(s.name);
    // Three wordings: unset, set but ignored, and taken.
    EXPECT_EQ(text::limit_source(name, got), !set      ? "(the default; " + name + " changes it)"
                                             : ignored ? "(the default: " + name + " was ignored)"
                                                       : "(" + name + " sets the limit)");
    if (!ignored) {
      EXPECT_TRUE(log.records().empty()) << log.text();
      continue;
    }
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << log.text();
    // The value appears in the warning through text::debug_quoted, so the case holding a quote and
    // a newline checks that form.
    EXPECT_NE(records[0].find(" WARN  pelko_proxy] " + std::string(s.name) + "=" + text::debug_quoted(c.value) +
                              " ignored: not a whole number of milliseconds from 1 to " +
                              std::to_string(s.most.count()) + "; using the default, " +
                              std::to_string(s.fallback.count()) + " ms"),
              std::string::npos)
        << records[0];
  }
}

TEST(StrictJson, RejectsWhatRecordsMustNotHold) {
  // The same key at two different levels is not a duplicate.
  EXPECT_TRUE(json::parse_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(json::parse_strict("\xEF\xBB\xBF{}"));          // byte-order mark
  EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})"));        // duplicate key
  EXPECT_FALSE(json::parse_strict(R"({"o":{"k":1,"k":1}})"));  // nested duplicate
  EXPECT_FALSE(json::parse_strict(R"({"a":1} x)"));            // trailing text
  EXPECT_FALSE(json::parse_strict("{\"a\":\"\xff\"}"));        // not UTF-8
  EXPECT_FALSE(json::parse_strict("{\"a\":1,}"));
  auto ordered = json::parse_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  // Output keeps the keys in the order read, not sorted.
  EXPECT_EQ(json::dump_compact(*ordered), R"({"z":1,"a":2})");
}

TEST(AtomicFile, WritesPrivateFilesAndReplacesWhole) {
  testing::TempDir dir;
  auto sub = dir.path() / "a" / "b";
  ASSERT_TRUE(fsx::create_private_dirs(sub));
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  // The mask drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = sub / "rec.json";
  ASSERT_TRUE(fsx::write_file_atomic(file, "first"));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Readers never see a torn file while writers replace it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      // 300 replacements, each 4096 copies of one letter cycling through the alphabet.
      ASSERT_TRUE(fsx::write_file_atomic(file, std::string(4096, static_cast<char>('a' + i % 26)), {0600, false}));
    }
    stop = true;
  });
  // Until the writer finishes, every read must be either the first content or a whole 4096-byte
  // run of one letter. A torn file would show a different size or mixed letters.
  while (!stop) {
    auto content = fsx::read_regular_file(file, 1 << 20);
    ASSERT_TRUE(content);
    if (*content == "first") continue;
    ASSERT_EQ(content->size(), 4096u);
    // npos means every byte equals the first.
    EXPECT_EQ(content->find_first_not_of(content->front()), std::string::npos);
  }
  writer.join();
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(sub)) ++entries;
  // Only rec.json remains in the directory.
  EXPECT_EQ(entries, 1);
}

TEST(ErrorText, OsErrorsShowTheCode) {
  EXPECT_EQ(Error::os(111).text(), "Connection refused (os error 111)");
  // With a context, the text is that context, a colon, the system message and the code.
  EXPECT_EQ(Error::os(2, "open x").text(), "open x: No such file or directory (os error 2)");
  // An Error converts straight into a failed Result.
  Result<int> r = Error(ErrorKind::TimedOut, "deadline has elapsed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TimedOut);
}

}  // namespace
}  // namespace pelko
