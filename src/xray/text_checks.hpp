#pragma once
// Character checks of link values (internal to src/xray).

#include <cstddef>
#include <string_view>

namespace pelko::xray::detail {

// A code point below 32, or from 127 to 159 (C0, DEL, C1).
bool has_control_character(std::string_view text) noexcept;
// The number of Unicode scalar values of UTF-8 text.
std::size_t scalar_count(std::string_view text) noexcept;
// Whether the text begins or ends with Unicode White_Space.
bool has_surrounding_white_space(std::string_view text) noexcept;

}  // namespace pelko::xray::detail
