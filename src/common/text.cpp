#include "common/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include <fmt/format.h>

#include "common/log.hpp"

namespace pelko::text {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t seen = 0;
    while (seen < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) noexcept {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  return s;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The character at s[i]: its length (1 for a byte that starts no well-formed
// sequence) and whether it is white space.
std::size_t next_char(std::string_view s, std::size_t i, bool& space) noexcept {
  char32_t cp = 0;
  const std::size_t n = decode_utf8(s, i, cp);
  space = n != 0 && is_unicode_white_space(cp);
  return n == 0 ? 1 : n;
}

}  // namespace

std::string_view trim_start_unicode(std::string_view s) noexcept {
  bool space = false;
  while (!s.empty()) {
    const std::size_t n = next_char(s, 0, space);
    if (!space) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  s = trim_start_unicode(s);
  std::size_t end = 0;
  bool space = false;
  for (std::size_t i = 0; i < s.size();) {
    i += next_char(s, i, space);
    if (!space) end = i;
  }
  return s.substr(0, end);
}

bool contains_unicode_white_space(std::string_view s) noexcept {
  bool space = false;
  for (std::size_t i = 0; i < s.size();) {
    i += next_char(s, i, space);
    if (space) return true;
  }
  return false;
}

bool is_unicode_blank(std::string_view s) noexcept {
  bool space = false;
  for (std::size_t i = 0; i < s.size();) {
    i += next_char(s, i, space);
    if (!space) return false;
  }
  return true;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view s, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  bool space = false;
  for (std::size_t i = 0; i < s.size() && pieces.size() < limit;) {
    const std::size_t n = next_char(s, i, space);
    if (space) {
      if (start != std::string_view::npos) {
        pieces.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos && pieces.size() < limit) pieces.push_back(s.substr(start));
  return pieces;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string to_lower_unicode(std::string_view s) {
  if (!is_valid_utf8(s)) return to_lower_ascii(s);
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    i += n;
    if (cp < 0x80) {
      out += lower(static_cast<char>(cp));
    } else if (loc) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string debug_quoted(std::string_view s) { return fmt::format("{:?}", s); }

bool is_single_component(std::string_view s) noexcept {
  if (s == "." || s == "..") return false;
  for (char c : s) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view value,
                                                            std::chrono::milliseconds most) noexcept {
  if (value.empty()) return std::nullopt;
  std::uint64_t ms = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + static_cast<unsigned>(c - '0');
    if (ms > static_cast<std::uint64_t>(most.count())) return std::nullopt;
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

MillisecondSetting millisecond_setting(std::string_view name, const char* value, std::chrono::milliseconds fallback,
                                       std::chrono::milliseconds most, std::string_view log_target) {
  if (value == nullptr || *value == '\0') return {fallback, false, false};
  if (auto ms = parse_milliseconds(value, most)) return {*ms, false, true};
  LOG_WARN(log_target,
           "{}={} ignored: not a whole number of milliseconds from 1 to {}; using the default, {} ms", name,
           debug_quoted(value), most.count(), fallback.count());
  return {fallback, true, false};
}

std::string limit_source(std::string_view name, MillisecondSetting limit) {
  if (limit.taken) return fmt::format("({} sets the limit)", name);
  if (limit.ignored) return fmt::format("(the default: {} was ignored)", name);
  return fmt::format("(the default; {} changes it)", name);
}

std::string time_limit_reached(std::string_view name, MillisecondSetting limit) {
  return fmt::format("did not finish within {} ms {}", limit.value.count(), limit_source(name, limit));
}

}  // namespace pelko::text
