#include "common/base64.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace pelko::base64 {
namespace {

int variant_of(Alphabet alphabet, bool pad) {
  if (alphabet == Alphabet::Standard) return pad ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  return pad ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

// Decodes into `out` (large enough for any text of that length); the
// decoded length, or nullopt.
std::optional<std::size_t> decode_into(std::string_view text, int variant, std::vector<unsigned char>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr, variant) != 0) {
    return std::nullopt;
  }
  return length;
}

bool is_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}
std::string invalid_symbol(std::size_t offset, unsigned char c) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

// The first fault of a text the strict decoder refused, for the message
// that explains it. Only ever run on text that did not decode.
std::string describe_fault(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // A single stray symbol after the last quad is reported as such first.
  if (rem == 1 && at(n - 1) != '=' && !is_symbol(at(n - 1))) return invalid_symbol(n - 1, at(n - 1));
  // Every quad before the last (possibly partial, possibly padded) one.
  const std::size_t body = rem == 0 ? (n >= 4 ? n - 4 : 0) : n - rem;
  for (std::size_t i = 0; i < body; ++i) {
    if (!is_symbol(at(i))) return invalid_symbol(i, at(i));
  }
  // The last quad.
  std::size_t count = 0, padding = 0, first_padding = 0;
  int last_value = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    const unsigned char c = at(body + k);
    if (c == '=') {
      if (k < 2) return invalid_symbol(body + k, c);
      if (padding++ == 0) first_padding = k;
      continue;
    }
    if (padding > 0) return invalid_symbol(body + first_padding, '=');
    if (!is_symbol(c)) return invalid_symbol(body + k, c);
    last_symbol = c;
    last_value = value_of(c);
    ++count;
  }
  if (n != 0 && count < 2) return fmt::format("Invalid input length: {}", body + count);
  if ((padding + count) % 4 != 0) return "Invalid padding";
  // Two or three symbols leave bits over that must be zero.
  const int spare_bits = count == 2 ? 4 : count == 3 ? 2 : 0;
  if ((last_value & ((1 << spare_bits) - 1)) != 0) {
    return fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1);
  }
  return "Invalid padding";
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, bool pad) {
  const int variant = variant_of(alphabet, pad);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, bool pad) {
  std::vector<unsigned char> bytes;
  const auto length = decode_into(text, variant_of(alphabet, pad), bytes);
  if (!length) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data()), *length);
}

std::optional<std::string> decode_any(std::string_view text) {
  bool url = text.find_first_of("-_") != std::string_view::npos;
  Alphabet a = url ? Alphabet::UrlSafe : Alphabet::Standard;
  bool padded = !text.empty() && text.back() == '=';
  return decode(text, a, padded);
}

SecretDecode decode_secret(std::string_view text, std::span<std::uint8_t> out) {
  SecretDecode result;
  std::vector<unsigned char> bytes;
  if (const auto length = decode_into(text, sodium_base64_VARIANT_ORIGINAL, bytes)) {
    std::copy_n(bytes.begin(), std::min(*length, out.size()), out.begin());
    result.length = *length;
  } else {
    result.error = describe_fault(text);
  }
  sodium_memzero(bytes.data(), bytes.size());
  return result;
}

}  // namespace pelko::base64
