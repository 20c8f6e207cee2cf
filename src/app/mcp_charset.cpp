// Text decoding of answer bodies: the label table and decoders of the WHATWG
// Encoding Standard, with glibc's iconv doing the legacy encodings.

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp_bridge.hpp"
#include "common/text.hpp"

namespace pelko::app::mcp {

namespace {

// Picks the decoder decode_body runs: Utf8 and both UTF-16 orders are decoded here, Replacement
// turns a non-empty body into one U+FFFD, UserDefined maps high bytes into a private-use range,
// SingleByte uses a cached iconv-built table, and MultiByte streams through iconv.
enum class Kind { Utf8, Utf16Le, Utf16Be, Replacement, UserDefined, SingleByte, MultiByte };

// One decoder choice, shared by every label of that encoding; encoding_for_label returns a pointer
// into kLabels, which lives for the whole program.
struct Encoding {
  Kind kind;
  const char* iconv_name;  // for SingleByte and MultiByte
  bool windows;            // a windows-125x code page: unassigned 0x80-0x9F stand for C1 controls
};

// Encodings needed without a label: UTF-8 is the default and the target of a UTF-8 byte-order
// mark, and the UTF-16 pair are picked by their marks in decode_body.
constexpr Encoding kUtf8{Kind::Utf8, nullptr, false};
constexpr Encoding kUtf16Le{Kind::Utf16Le, nullptr, false};
constexpr Encoding kUtf16Be{Kind::Utf16Be, nullptr, false};

// A lower-case label and its encoding; lookups ignore ASCII case.
struct Label {
  std::string_view label;
  Encoding encoding;
};

// Table shorthands: sb turns bytes iconv cannot map into U+FFFD, win turns such bytes in 0x80-0x9F
// into the C1 control of the same value instead, and mb hands the body to a running iconv
// converter.
constexpr Encoding sb(const char* name) { return {Kind::SingleByte, name, false}; }
constexpr Encoding win(const char* name) { return {Kind::SingleByte, name, true}; }
constexpr Encoding mb(const char* name) { return {Kind::MultiByte, name, false}; }

// Every label of the Encoding Standard, lower case.
const Label kLabels[] = {
    // UTF-8
    {"unicode-1-1-utf-8", kUtf8}, {"unicode11utf8", kUtf8}, {"unicode20utf8", kUtf8}, {"utf-8", kUtf8},
    {"utf8", kUtf8}, {"x-unicode20utf8", kUtf8},
    // IBM866
    {"866", sb("IBM866")}, {"cp866", sb("IBM866")}, {"csibm866", sb("IBM866")}, {"ibm866", sb("IBM866")},
    // ISO-8859-2
    {"csisolatin2", sb("ISO-8859-2")}, {"iso-8859-2", sb("ISO-8859-2")}, {"iso-ir-101", sb("ISO-8859-2")},
    {"iso8859-2", sb("ISO-8859-2")}, {"iso88592", sb("ISO-8859-2")}, {"iso_8859-2", sb("ISO-8859-2")},
    {"iso_8859-2:1987", sb("ISO-8859-2")}, {"l2", sb("ISO-8859-2")}, {"latin2", sb("ISO-8859-2")},
    // ISO-8859-3
    {"csisolatin3", sb("ISO-8859-3")}, {"iso-8859-3", sb("ISO-8859-3")}, {"iso-ir-109", sb("ISO-8859-3")},
    {"iso8859-3", sb("ISO-8859-3")}, {"iso88593", sb("ISO-8859-3")}, {"iso_8859-3", sb("ISO-8859-3")},
    {"iso_8859-3:1988", sb("ISO-8859-3")}, {"l3", sb("ISO-8859-3")}, {"latin3", sb("ISO-8859-3")},
    // ISO-8859-4
    {"csisolatin4", sb("ISO-8859-4")}, {"iso-8859-4", sb("ISO-8859-4")}, {"iso-ir-110", sb("ISO-8859-4")},
    {"iso8859-4", sb("ISO-8859-4")}, {"iso88594", sb("ISO-8859-4")}, {"iso_8859-4", sb("ISO-8859-4")},
    {"iso_8859-4:1988", sb("ISO-8859-4")}, {"l4", sb("ISO-8859-4")}, {"latin4", sb("ISO-8859-4")},
    // ISO-8859-5
    {"csisolatincyrillic", sb("ISO-8859-5")}, {"cyrillic", sb("ISO-8859-5")}, {"iso-8859-5", sb("ISO-8859-5")},
    {"iso-ir-144", sb("ISO-8859-5")}, {"iso8859-5", sb("ISO-8859-5")}, {"iso88595", sb("ISO-8859-5")},
    {"iso_8859-5", sb("ISO-8859-5")}, {"iso_8859-5:1988", sb("ISO-8859-5")},
    // ISO-8859-6
    {"arabic", sb("ISO-8859-6")}, {"asmo-708", sb("ISO-8859-6")}, {"csiso88596e", sb("ISO-8859-6")},
    {"csiso88596i", sb("ISO-8859-6")}, {"csisolatinarabic", sb("ISO-8859-6")}, {"ecma-114", sb("ISO-8859-6")},
    {"iso-8859-6", sb("ISO-8859-6")}, {"iso-8859-6-e", sb("ISO-8859-6")}, {"iso-8859-6-i", sb("ISO-8859-6")},
    {"iso-ir-127", sb("ISO-8859-6")}, {"iso8859-6", sb("ISO-8859-6")}, {"iso88596", sb("ISO-8859-6")},
    {"iso_8859-6", sb("ISO-8859-6")}, {"iso_8859-6:1987", sb("ISO-8859-6")},
    // ISO-8859-7
    {"csisolatingreek", sb("ISO-8859-7")}, {"ecma-118", sb("ISO-8859-7")}, {"elot_928", sb("ISO-8859-7")},
    {"greek", sb("ISO-8859-7")}, {"greek8", sb("ISO-8859-7")}, {"iso-8859-7", sb("ISO-8859-7")},
    {"iso-ir-126", sb("ISO-8859-7")}, {"iso8859-7", sb("ISO-8859-7")}, {"iso88597", sb("ISO-8859-7")},
    {"iso_8859-7", sb("ISO-8859-7")}, {"iso_8859-7:1987", sb("ISO-8859-7")}, {"sun_eu_greek", sb("ISO-8859-7")},
    // ISO-8859-8 and ISO-8859-8-I (the same bytes)
    {"csiso88598e", sb("ISO-8859-8")}, {"csisolatinhebrew", sb("ISO-8859-8")}, {"hebrew", sb("ISO-8859-8")},
    {"iso-8859-8", sb("ISO-8859-8")}, {"iso-8859-8-e", sb("ISO-8859-8")}, {"iso-ir-138", sb("ISO-8859-8")},
    {"iso8859-8", sb("ISO-8859-8")}, {"iso88598", sb("ISO-8859-8")}, {"iso_8859-8", sb("ISO-8859-8")},
    {"iso_8859-8:1988", sb("ISO-8859-8")}, {"visual", sb("ISO-8859-8")}, {"csiso88598i", sb("ISO-8859-8")},
    {"iso-8859-8-i", sb("ISO-8859-8")}, {"logical", sb("ISO-8859-8")},
    // ISO-8859-10
    {"csisolatin6", sb("ISO-8859-10")}, {"iso-8859-10", sb("ISO-8859-10")}, {"iso-ir-157", sb("ISO-8859-10")},
    {"iso8859-10", sb("ISO-8859-10")}, {"iso885910", sb("ISO-8859-10")}, {"l6", sb("ISO-8859-10")},
    {"latin6", sb("ISO-8859-10")},
    // ISO-8859-13, -14, -15, -16
    {"iso-8859-13", sb("ISO-8859-13")}, {"iso8859-13", sb("ISO-8859-13")}, {"iso885913", sb("ISO-8859-13")},
    {"iso-8859-14", sb("ISO-8859-14")}, {"iso8859-14", sb("ISO-8859-14")}, {"iso885914", sb("ISO-8859-14")},
    {"csisolatin9", sb("ISO-8859-15")}, {"iso-8859-15", sb("ISO-8859-15")}, {"iso8859-15", sb("ISO-8859-15")},
    {"iso885915", sb("ISO-8859-15")}, {"iso_8859-15", sb("ISO-8859-15")}, {"l9", sb("ISO-8859-15")},
    {"iso-8859-16", sb("ISO-8859-16")},
    // KOI8-R, KOI8-U (the standard's KOI8-U table is the one iconv calls KOI8-RU)
    {"cskoi8r", sb("KOI8-R")}, {"koi", sb("KOI8-R")}, {"koi8", sb("KOI8-R")}, {"koi8-r", sb("KOI8-R")},
    {"koi8_r", sb("KOI8-R")}, {"koi8-ru", sb("KOI8-RU")}, {"koi8-u", sb("KOI8-RU")},
    // macintosh, x-mac-cyrillic
    {"csmacintosh", sb("MACINTOSH")}, {"mac", sb("MACINTOSH")}, {"macintosh", sb("MACINTOSH")},
    {"x-mac-roman", sb("MACINTOSH")}, {"x-mac-cyrillic", sb("MAC-CYRILLIC")},
    {"x-mac-ukrainian", sb("MAC-CYRILLIC")},
    // windows-874
    {"dos-874", win("CP874")}, {"iso-8859-11", win("CP874")}, {"iso8859-11", win("CP874")},
    {"iso885911", win("CP874")}, {"tis-620", win("CP874")}, {"windows-874", win("CP874")},
    // windows-1250 .. windows-1258
    {"cp1250", win("CP1250")}, {"windows-1250", win("CP1250")}, {"x-cp1250", win("CP1250")},
    {"cp1251", win("CP1251")}, {"windows-1251", win("CP1251")}, {"x-cp1251", win("CP1251")},
    {"ansi_x3.4-1968", win("CP1252")}, {"ascii", win("CP1252")}, {"cp1252", win("CP1252")},
    {"cp819", win("CP1252")}, {"csisolatin1", win("CP1252")}, {"ibm819", win("CP1252")},
    {"iso-8859-1", win("CP1252")}, {"iso-ir-100", win("CP1252")}, {"iso8859-1", win("CP1252")},
    {"iso88591", win("CP1252")}, {"iso_8859-1", win("CP1252")}, {"iso_8859-1:1987", win("CP1252")},
    {"l1", win("CP1252")}, {"latin1", win("CP1252")}, {"us-ascii", win("CP1252")},
    {"windows-1252", win("CP1252")}, {"x-cp1252", win("CP1252")},
    {"cp1253", win("CP1253")}, {"windows-1253", win("CP1253")}, {"x-cp1253", win("CP1253")},
    {"cp1254", win("CP1254")}, {"csisolatin5", win("CP1254")}, {"iso-8859-9", win("CP1254")},
    {"iso-ir-148", win("CP1254")}, {"iso8859-9", win("CP1254")}, {"iso88599", win("CP1254")},
    {"iso_8859-9", win("CP1254")}, {"iso_8859-9:1989", win("CP1254")}, {"l5", win("CP1254")},
    {"latin5", win("CP1254")}, {"windows-1254", win("CP1254")}, {"x-cp1254", win("CP1254")},
    {"cp1255", win("CP1255")}, {"windows-1255", win("CP1255")}, {"x-cp1255", win("CP1255")},
    {"cp1256", win("CP1256")}, {"windows-1256", win("CP1256")}, {"x-cp1256", win("CP1256")},
    {"cp1257", win("CP1257")}, {"windows-1257", win("CP1257")}, {"x-cp1257", win("CP1257")},
    {"cp1258", win("CP1258")}, {"windows-1258", win("CP1258")}, {"x-cp1258", win("CP1258")},
    // GBK and gb18030 (one decoder)
    {"chinese", mb("GB18030")}, {"csgb2312", mb("GB18030")}, {"csiso58gb231280", mb("GB18030")},
    {"gb2312", mb("GB18030")}, {"gb_2312", mb("GB18030")}, {"gb_2312-80", mb("GB18030")}, {"gbk", mb("GB18030")},
    {"iso-ir-58", mb("GB18030")}, {"x-gbk", mb("GB18030")}, {"gb18030", mb("GB18030")},
    // Big5
    {"big5", mb("BIG5-HKSCS")}, {"big5-hkscs", mb("BIG5-HKSCS")}, {"cn-big5", mb("BIG5-HKSCS")},
    {"csbig5", mb("BIG5-HKSCS")}, {"x-x-big5", mb("BIG5-HKSCS")},
    // EUC-JP, ISO-2022-JP, Shift_JIS
    {"cseucpkdfmtjapanese", mb("EUC-JP")}, {"euc-jp", mb("EUC-JP")}, {"x-euc-jp", mb("EUC-JP")},
    {"csiso2022jp", mb("ISO-2022-JP")}, {"iso-2022-jp", mb("ISO-2022-JP")},
    {"csshiftjis", mb("CP932")}, {"ms932", mb("CP932")}, {"ms_kanji", mb("CP932")}, {"shift-jis", mb("CP932")},
    {"shift_jis", mb("CP932")}, {"sjis", mb("CP932")}, {"windows-31j", mb("CP932")}, {"x-sjis", mb("CP932")},
    // EUC-KR
    {"cseuckr", mb("CP949")}, {"csksc56011987", mb("CP949")}, {"euc-kr", mb("CP949")},
    {"iso-ir-149", mb("CP949")}, {"korean", mb("CP949")}, {"ks_c_5601-1987", mb("CP949")},
    {"ks_c_5601-1989", mb("CP949")}, {"ksc5601", mb("CP949")}, {"ksc_5601", mb("CP949")},
    {"windows-949", mb("CP949")},
    // replacement
    {"csiso2022kr", {Kind::Replacement, nullptr, false}}, {"hz-gb-2312", {Kind::Replacement, nullptr, false}},
    {"iso-2022-cn", {Kind::Replacement, nullptr, false}}, {"iso-2022-cn-ext", {Kind::Replacement, nullptr, false}},
    {"iso-2022-kr", {Kind::Replacement, nullptr, false}}, {"replacement", {Kind::Replacement, nullptr, false}},
    // UTF-16
    {"unicodefffe", kUtf16Be}, {"utf-16be", kUtf16Be}, {"csunicode", kUtf16Le}, {"iso-10646-ucs-2", kUtf16Le},
    {"ucs-2", kUtf16Le}, {"unicode", kUtf16Le}, {"unicodefeff", kUtf16Le}, {"utf-16", kUtf16Le},
    {"utf-16le", kUtf16Le},
    // x-user-defined
    {"x-user-defined", {Kind::UserDefined, nullptr, false}},
};

// ASCII white space as labels and media types use it; vertical tab is not included.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Trims the label and compares it case-insensitively with each entry in turn, so " UTF8 " finds
// the utf8 entry. An unknown label gives nullptr, and decode_body then keeps UTF-8.
const Encoding* encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_ws(label.back())) label.remove_suffix(1);
  for (const auto& entry : kLabels) {
    if (text::iequals_ascii(entry.label, label)) return &entry.encoding;
  }
  return nullptr;
}

// U+FFFD in UTF-8, appended for each malformed unit.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Reads two bytes at a time, joins a high surrogate with the low surrogate that follows it, and
// writes U+FFFD for each unpaired surrogate. Example, little-endian 3D D8 00 DE: units 0xD83D and
// 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  std::optional<char32_t> lead;
  std::size_t i = 0;
  // i + 1 < size keeps a lone last byte out of the loop, and i is left pointing at it for the
  // check after the loop.
  for (; i + 1 < in.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    const auto b1 = static_cast<unsigned char>(in[i + 1]);
    // The byte order only decides which byte is high: bytes 41 00 give 0x0041 little-endian and
    // 0x4100 big-endian.
    const char32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    // A pending high surrogate without a low one becomes one U+FFFD, and the current unit is then
    // handled on its own, so a high surrogate followed by 'A' gives U+FFFD then 'A'.
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      out += kReplacementChar;
      lead.reset();
    }
    // A high surrogate waits for the next unit; a low surrogate with none before it is replaced at
    // once.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacementChar;
    } else {
      text::append_utf8(out, unit);
    }
  }
  // Input that ends after a high surrogate, with one odd byte, or both, adds a single U+FFFD.
  if (lead || i < in.size()) out += kReplacementChar;
  return out;
}

// The upper half of a single-byte code page as UTF-8 texts, built once per
// code page from iconv byte by byte (so that no converter state carries over).
using HighHalf = std::array<std::string, 128>;

// Returns the table cached under enc.iconv_name and builds it on first use while holding one lock
// shared by all code pages. nullptr when iconv cannot open the page; that failure is not cached,
// so each later call tries iconv_open again.
const HighHalf* single_byte_table(const Encoding& enc) {
  static std::mutex mutex;
  // std::map nodes stay where they are when others are inserted, and nothing is erased, so a
  // returned pointer stays valid after the lock is released.
  static std::map<std::string, HighHalf> tables;
  std::lock_guard lock(mutex);
  auto found = tables.find(enc.iconv_name);
  if (found != tables.end()) return &found->second;
  iconv_t cd = ::iconv_open("UTF-8", enc.iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  HighHalf table;
  // Each of the 128 high bytes is converted alone. A byte that iconv rejects, or that yields no
  // output, becomes U+FFFD, except that a windows page maps it to its own value when it lies in
  // 0x80-0x9F: an unmapped 0x81 decodes to U+0081.
  for (int b = 0x80; b <= 0xFF; ++b) {
    char in_byte = static_cast<char>(b);
    char* in = &in_byte;
    std::size_t in_left = 1;
    char buf[16];
    char* out = buf;
    std::size_t out_left = sizeof buf;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // The state reset just above keeps the previous byte from affecting this one; after a success
    // the flush writes anything the converter still held back.
    const std::size_t r = ::iconv(cd, &in, &in_left, &out, &out_left);
    // Converters that compose characters hold the last one back until flushed.
    if (r != static_cast<std::size_t>(-1)) ::iconv(cd, nullptr, nullptr, &out, &out_left);
    // out - buf counts the bytes written for this byte by the conversion and the flush together.
    std::string text(buf, static_cast<std::size_t>(out - buf));
    if (r == static_cast<std::size_t>(-1) || text.empty()) {
      text.clear();
      if (enc.windows && b <= 0x9F) {
        text::append_utf8(text, static_cast<char32_t>(b));
      } else {
        text = kReplacementChar;
      }
    }
    table[static_cast<std::size_t>(b - 0x80)] = std::move(text);
  }
  ::iconv_close(cd);
  // The key cannot already be present here, because the lookup and the insertion happen under the
  // same lock.
  return &tables.emplace(enc.iconv_name, std::move(table)).first->second;
}

// ASCII bytes are copied unchanged and each high byte is replaced by its table text; if iconv
// cannot open the page, the body is decoded as UTF-8 with replacement.
std::string decode_single_byte(const Encoding& enc, std::string_view in) {
  const HighHalf* table = single_byte_table(enc);
  if (table == nullptr) return text::utf8_lossy(in);
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += (*table)[b - 0x80];
    }
  }
  return out;
}

// Converts the whole body with one converter, so shift states and multi-byte sequences carry
// across the 8 KiB output chunks; each pass appends what iconv wrote before it looks at the
// result.
std::string decode_multi_byte(const Encoding& enc, std::string_view input) {
  iconv_t cd = ::iconv_open("UTF-8", enc.iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::utf8_lossy(input);
  std::string out;
  out.reserve(input.size() * 3 / 2 + 16);
  // POSIX iconv takes a non-const input pointer but only advances it; the input bytes are not
  // written.
  char* in = const_cast<char*>(input.data());
  std::size_t in_left = input.size();
  char buf[8192];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    // Success means all input was consumed, and the loop condition then ends the loop.
    if (r != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means buf filled up; the converted part has already been appended, and the next
    // pass resumes where iconv stopped.
    if (errno == E2BIG) continue;
    // EILSEQ, EINVAL and any other error each add one U+FFFD at the point where iconv stopped.
    out += kReplacementChar;
    if (errno == EILSEQ) {
      // Skip one byte and carry on; a following ASCII byte stands for itself.
      ++in;
      --in_left;
      continue;
    }
    // The bytes still unconverted are dropped, and the one U+FFFD stands for all of them.
    break;  // EINVAL: an incomplete sequence at the end
  }
  // A flush with a null input writes any final shift reset or held-back character before the
  // converter is closed.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  ::iconv_close(cd);
  return out;
}

}  // namespace

// Requires the part before the first ';' to be token "/" token, with white space allowed around
// each. It then walks the parameters and returns the first one named charset, compared ignoring
// case. Example: text/html; foo=1; Charset="utf\-8" skips foo and gives utf-8. "charset=" gives an
// empty string, which no label matches.
std::optional<std::string> charset_param(std::string_view content_type) {
  // type "/" subtype, then parameters separated by ';'.
  const auto semi = content_type.find(';');
  std::string_view essence = content_type.substr(0, semi);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto is_token = [](std::string_view s) {
    while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
    if (s.empty()) return false;
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      // Rejects controls, space, DEL, non-ASCII bytes and the separator characters, so "te
      // xt/html" and "text/" fail.
      if (b <= 0x20 || b >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  if (!is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) return std::nullopt;
  // A valid media type with no parameters has no charset.
  if (semi == std::string_view::npos) return std::nullopt;

  std::size_t pos = semi + 1;
  const std::string_view s = content_type;
  while (pos < s.size()) {
    while (pos < s.size() && is_ascii_ws(s[pos])) ++pos;
    const std::size_t name_start = pos;
    while (pos < s.size() && s[pos] != ';' && s[pos] != '=') ++pos;
    std::string_view name = s.substr(name_start, pos - name_start);
    while (!name.empty() && is_ascii_ws(name.back())) name.remove_suffix(1);
    // A last name with no '=' ends the scan.
    if (pos >= s.size()) break;
    if (s[pos] == ';') {
      ++pos;
      continue;
    }
    ++pos;  // '='
    std::string value;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      while (pos < s.size() && s[pos] != '"') {
        // A backslash escapes the next character, so "a\"b" gives a"b; a backslash as the very
        // last byte is kept as it is.
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        value += s[pos++];
      }
      while (pos < s.size() && s[pos] != ';') ++pos;  // the closing quote and anything up to ';'
    } else {
      const std::size_t value_start = pos;
      while (pos < s.size() && s[pos] != ';') ++pos;
      std::string_view raw = s.substr(value_start, pos - value_start);
      while (!raw.empty() && is_ascii_ws(raw.back())) raw.remove_suffix(1);
      value = raw;
    }
    if (pos < s.size()) ++pos;  // ';'
    // The name is compared only after the whole value has been consumed, so a ';' inside a quoted
    // value of another parameter does not split it.
    if (text::iequals_ascii(name, "charset")) return value;
  }
  return std::nullopt;
}

// Chooses the decoder in three steps: UTF-8 by default, then the encoding of a label the table
// knows, then a leading byte-order mark, which overrides both and is removed before decoding.
std::string decode_body(std::string_view content_type, std::string_view body) {
  const Encoding* enc = &kUtf8;
  if (auto label = charset_param(content_type)) {
    if (const Encoding* found = encoding_for_label(*label)) enc = found;
  }
  // A byte-order mark decides over the label.
  auto starts = [&](std::string_view bom) { return body.substr(0, bom.size()) == bom; };
  // EF BB BF marks UTF-8, FE FF big-endian UTF-16 and FF FE little-endian UTF-16, so a body
  // labelled windows-1252 that starts with FF FE is decoded as UTF-16LE.
  if (starts("\xEF\xBB\xBF")) {
    enc = &kUtf8;
    body.remove_prefix(3);
  } else if (starts("\xFE\xFF")) {
    enc = &kUtf16Be;
    body.remove_prefix(2);
  } else if (starts("\xFF\xFE")) {
    enc = &kUtf16Le;
    body.remove_prefix(2);
  }
  switch (enc->kind) {
    case Kind::Utf8:
      return text::utf8_lossy(body);
    case Kind::Utf16Le:
      return decode_utf16(body, false);
    case Kind::Utf16Be:
      return decode_utf16(body, true);
    case Kind::Replacement:
      // An empty body stays empty; any other body becomes exactly one U+FFFD, whatever its length.
      return body.empty() ? std::string() : std::string(kReplacementChar);
    case Kind::UserDefined: {
      std::string out;
      for (char c : body) {
        const auto b = static_cast<unsigned char>(c);
        // ASCII bytes stay as they are and byte 0x80+n becomes U+F780+n: 0xC1 becomes U+F7C1, a
        // three-byte UTF-8 sequence.
        text::append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
      }
      return out;
    }
    case Kind::SingleByte:
      return decode_single_byte(*enc, body);
    case Kind::MultiByte:
      return decode_multi_byte(*enc, body);
  }
  // Reached only for a Kind value outside the listed enumerators.
  return text::utf8_lossy(body);
}

}  // namespace pelko::app::mcp
