/*
 * Byte-level checks of UTF-8 link text that need no decoding: control characters, scalar counts
 * and surrounding white space.
 */
#include "xray/text_checks.hpp"

#include "common/text.hpp"

namespace pelko::xray::detail {

bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Counts every byte that is not a continuation byte (10xxxxxx): "é" is C3 A9 and counts once.
std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool has_surrounding_white_space(std::string_view text) noexcept {
  return text::trim_unicode(text).size() != text.size();
}

}  // namespace pelko::xray::detail
