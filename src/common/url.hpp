#pragma once
// URL parsing for upstream URLs and redaction: scheme lower-cased, the host
// normalised the way browsers do for the special schemes (http, https, ws,
// wss, ftp, file: lower-cased), IPv6 hosts in brackets, user info kept as
// written (percent-encoded).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::url {

struct Url {
  std::string scheme;    // lower-cased
  std::string username;  // as written, percent-encoded; empty when absent
  std::string password;  // as written, percent-encoded; empty when absent
  bool has_authority = false;
  std::string host;                // normalised; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;  // the written port, also when it is the default
  std::string path;
  std::string query;  // without '?'
};

// nullopt when the text is not an absolute URL (so "DIRECT" gives nullopt),
// when its port does not fit in 16 bits, or when a special scheme has no host.
std::optional<Url> parse(std::string_view text);

// 80 for http/ws, 443 for https/wss, 21 for ftp; nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Percent-encodes every byte except ASCII letters, digits and "-._~",
// with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);
// Decodes %XX sequences; invalid sequences are kept as written.
std::string percent_decode(std::string_view text);

// The host without IPv6 brackets (for dialling).
std::string host_for_dial(const Url& url);

}  // namespace pelko::url
