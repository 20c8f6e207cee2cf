#include "common/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace pelko {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::size_t put_hex_group(unsigned value, char* out) noexcept {
  std::size_t n = 0;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out[n++] = kHex[digit];
      started = true;
    }
  }
  return n;
}

}  // namespace

bool IpAddress::is_unspecified() const noexcept {
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size()),
                     [](std::uint8_t b) { return b == 0; });
}

IpAddress IpAddress::unmapped() const noexcept {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!v6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) return *this;
  return v4_from(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
  char text[48];
  return std::string(text, format_ip(*this, text));
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::size_t format_decimal(std::uint32_t value, char* out) noexcept {
  char tmp[10];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

std::size_t format_ipv4(const std::array<std::uint8_t, 4>& bytes, char* out) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) out[n++] = '.';
    n += format_decimal(bytes[i], out + n);
  }
  return n;
}

std::size_t format_ipv6(const std::array<std::uint8_t, 16>& bytes, char* out) noexcept {
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

  // ::ffff:a.b.c.d
  bool mapped = groups[5] == 0xFFFF;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped) {
    std::memcpy(out, "::ffff:", 7);
    return 7 + format_ipv4({bytes[12], bytes[13], bytes[14], bytes[15]}, out + 7);
  }

  // The longest run of two or more zero groups; the first one on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::size_t n = 0;
  for (int i = 0; i < 8;) {
    if (i == best_start) {
      out[n++] = ':';
      out[n++] = ':';
      i += best_len;
      continue;
    }
    if (i != 0 && i != best_start + best_len) out[n++] = ':';
    n += put_hex_group(groups[i], out + n);
    ++i;
  }
  return n;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  char buf[48];
  return std::string(buf, format_ipv6(bytes, buf));
}

std::size_t format_ip(const IpAddress& address, char* out) noexcept {
  if (address.v6) return format_ipv6(address.bytes, out);
  return format_ipv4({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]}, out);
}

}  // namespace pelko
