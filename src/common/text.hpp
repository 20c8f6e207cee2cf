#pragma once
// Small text helpers: UTF-8 checks, white space, case, file-name components.

#include <string>
#include <string_view>

namespace pelko::text {

bool is_valid_utf8(std::string_view s) noexcept;
// Replaces each maximal ill-formed UTF-8 subsequence with one U+FFFD.
std::string utf8_lossy(std::string_view s);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Trims ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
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

}  // namespace pelko::text
