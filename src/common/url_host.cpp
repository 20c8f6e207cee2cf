// The host parser: IPv6 literals, opaque hosts, and for the special schemes
// domains (percent-decoded, mapped to ASCII through IDNA, checked for
// forbidden code points) and IPv4 addresses in any of the number forms that
// browsers accept (0x7f.1, 2130706433, 0177.0.0.1).

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>

#include <boost/url/ipv6_address.hpp>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/url_encode.hpp"

namespace pelko::url {
namespace {

Error host_error(const char* text) { return Error(ErrorKind::InvalidInput, text); }

// Forbidden host code points (all ASCII).
bool is_forbidden_host_byte(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) noexcept {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, octal after a leading 0, hexadecimal after 0x.
// Values saturate far above 2^32 so that huge parts still fail later.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// Lower-case hexadecimal pieces; the first longest run of two or more zero
// pieces becomes "::".
std::string serialize_ipv6(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[4];
    int n = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (pieces[i] >> shift) & 15;
      if (n == 0 && d == 0 && shift > 0) continue;
      buf[n++] = kHex[d];
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (i != 7) out += ':';
  }
  return out;
}

bool has_xn_label(std::string_view domain) {
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && text::iequals_ascii(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

// UTS #46 with the settings browsers use for URLs: nontransitional
// processing (ß and ς stay, ZWJ/ZWNJ stay where the joiner rules allow them),
// the bidi and joiner checks on, the STD3 rules off. The instance is
// immutable and safe to share between threads.
const UIDNA* url_idna() {
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    if (U_FAILURE(status)) opened = nullptr;
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(opened, &uidna_close);
  }();
  return idna.get();
}

// What browsers let pass although UTS #46 reports it: hyphens at the start,
// at the end or in the third and fourth places of a label, and the DNS
// lengths (empty labels, labels over 63 octets, names over 253).
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                             UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                             UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii && !has_xn_label(domain)) return text::to_lower_ascii(domain);
  const UIDNA* idna = url_idna();
  // ICU counts in 32-bit lengths; no host comes near them.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX) - 64) return std::nullopt;
  const auto length = static_cast<std::int32_t>(domain.size());
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                                  static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::string_view strip_trailing_dots(std::string_view name) noexcept {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::string comparable_host_name(std::string_view name) {
  auto ascii = domain_to_ascii(name);
  std::string out = ascii ? std::move(*ascii) : text::to_lower_unicode(name);
  out.resize(strip_trailing_dots(out).size());
  return out;
}

std::optional<IpAddress> host_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) {
    auto v6 = boost::urls::parse_ipv6_address(host);
    if (!v6) return std::nullopt;
    return IpAddress::v6_from(v6->to_bytes());
  }
  if (host.empty() || !ends_in_a_number(host)) return std::nullopt;
  auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;
  return IpAddress::v4_from(static_cast<std::uint8_t>(*v4 >> 24), static_cast<std::uint8_t>(*v4 >> 16),
                            static_cast<std::uint8_t>(*v4 >> 8), static_cast<std::uint8_t>(*v4));
}

Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return host_error("invalid IPv6 address");
    auto v6 = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!v6) return host_error("invalid IPv6 address");
    return Host{HostType::Ipv6, "[" + serialize_ipv6(v6->to_bytes()) + "]"};
  }
  if (!special) {
    for (unsigned char c : input) {
      if (is_forbidden_host_byte(c)) return host_error("invalid domain character");
    }
    if (input.empty()) return Host{HostType::Empty, ""};
    return Host{HostType::Opaque, encode_set(input, EncodeSet::C0Control)};
  }
  if (input.empty()) return host_error("empty host");
  std::string domain = text::utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) {
    bool forbidden = false;
    for (unsigned char c : domain) forbidden = forbidden || (c < 0x80 && is_forbidden_domain_byte(c));
    return host_error(forbidden ? "invalid domain character" : "invalid international domain name");
  }
  if (ascii->empty()) return host_error("empty host");
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_byte(c)) return host_error("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return host_error("invalid IPv4 address");
    return Host{HostType::Ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostType::Domain, std::move(*ascii)};
}

}  // namespace pelko::url
