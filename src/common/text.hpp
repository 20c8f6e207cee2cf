#pragma once
// Small text helpers: UTF-8 checks, white space, case, file-name components.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::text {

bool is_valid_utf8(std::string_view s) noexcept;
// Replaces each maximal ill-formed UTF-8 subsequence with one U+FFFD.
std::string utf8_lossy(std::string_view s);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Decodes the code point at s[i]: its length in bytes, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// Trims ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c) noexcept;
// Trims Unicode white space from both ends. Bytes that are not well-formed
// UTF-8 count as characters that are not white space.
std::string_view trim_unicode(std::string_view s) noexcept;
std::string_view trim_start_unicode(std::string_view s) noexcept;
// True when the text holds a Unicode white-space character.
bool contains_unicode_white_space(std::string_view s) noexcept;
// True when the text is well-formed UTF-8 made only of Unicode white space
// (the empty text included).
bool is_unicode_blank(std::string_view s) noexcept;
// The first `limit` pieces of the text split at runs of Unicode white space
// (empty pieces dropped).
std::vector<std::string_view> split_unicode_white_space(std::string_view s, std::size_t limit);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
bool starts_with_icase(std::string_view s, std::string_view prefix) noexcept;
// Unicode lower-casing of valid UTF-8 (invalid input is lower-cased as ASCII).
std::string to_lower_unicode(std::string_view s);

// The text in double quotes with backslash escapes, as diagnostics show
// optional values and error messages ("a\"b" for a"b).
std::string debug_quoted(std::string_view s);

// A text usable as one file-name component: no '/', '\\', ':' or NUL, and not "." or "..".
bool is_single_component(std::string_view s) noexcept;

// An unsigned 16-bit number written as decimal digits with one optional
// leading '+' (leading zeros allowed); nullopt for anything else.
std::optional<std::uint16_t> parse_u16(std::string_view s) noexcept;

// Decimal milliseconds from 1 to `most`, digits only: that duration; nullopt
// for anything else (the empty text, a sign, blanks, a unit, 0, more than
// `most`).
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view value,
                                                            std::chrono::milliseconds most) noexcept;

// A time setting from the environment variable `name`, whose text is
// `value` (null when unset).
struct MillisecondSetting {
  std::chrono::milliseconds value{0};
  // The variable held a text that was not taken: `value` is the default.
  bool ignored = false;
  // The variable's text gave `value`; false when the default applies.
  bool taken = false;
};
// The setting as parse_milliseconds reads it; `fallback` when it is unset or
// empty, and when it is anything else, which a warning for `log_target`
// then names: "<name>=\"<value>\" ignored: not a whole number of
// milliseconds from 1 to <most>; using the default, <fallback> ms". Read
// each setting once, so that it warns once.
MillisecondSetting millisecond_setting(std::string_view name, const char* value, std::chrono::milliseconds fallback,
                                       std::chrono::milliseconds most, std::string_view log_target);
// Where a limit came from, in parentheses: "(<name> sets the limit)" when
// the setting gave it, "(the default: <name> was ignored)" when its text was
// ignored, "(the default; <name> changes it)" when it is unset.
std::string limit_source(std::string_view name, MillisecondSetting limit);
// What a run that ran out of the setting `name`'s time says: "did not finish
// within <ms> ms " and the limit's source as above.
std::string time_limit_reached(std::string_view name, MillisecondSetting limit);

}  // namespace pelko::text
