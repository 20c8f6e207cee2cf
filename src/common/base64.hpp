#pragma once
// Base64 with the standard and URL-safe alphabets, padded or not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, bool pad = true);
// Decodes strictly: padding must be right when present (or absent when
// `pad` is false); nullopt on any other character or bad length.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard, bool pad = true);
// Accepts either alphabet, with or without padding.
std::optional<std::string> decode_any(std::string_view text);

}  // namespace pelko::base64
