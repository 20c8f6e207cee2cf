#pragma once
// Base64 with the standard and URL-safe alphabets, padded or not, on
// libsodium's codec, whose decoder runs in constant time: keys and other
// secrets go through here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelko::base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard, bool pad = true);
// Decodes strictly: padding must be right when present (or absent when
// `pad` is false), trailing bits zero; nullopt on any other character or bad
// length.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard, bool pad = true);
// Accepts either alphabet, with or without padding.
std::optional<std::string> decode_any(std::string_view text);

// A secret written as strict standard Base64 (padding required and
// canonical, trailing bits zero), decoded into the caller's buffer with no
// copy left behind. Bytes go to `out` as far as it reaches; `length` counts
// them all. A text that does not decode gets `error`, which names its first
// fault: "Invalid symbol 33, offset 4.", "Invalid input length: 45",
// "Invalid last symbol 66, offset 2." or "Invalid padding".
struct SecretDecode {
  std::size_t length = 0;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};
SecretDecode decode_secret(std::string_view text, std::span<std::uint8_t> out);

}  // namespace pelko::base64
