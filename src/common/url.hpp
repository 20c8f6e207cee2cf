#pragma once
// The URL parser of the program, following the WHATWG URL Standard as
// browsers do: leading and trailing C0 controls and spaces and every tab and
// newline are dropped; the scheme is lower-cased; the special schemes (http,
// https, ws, wss, ftp, file) get the domain host parser (percent-decoding,
// IDNA to ASCII, IPv4 number forms such as 0x7f.1) and backslashes as
// slashes, while every other scheme keeps an opaque host as written (only
// percent-encoded where needed); user name, password, path, query and
// fragment are percent-encoded by their sets. Only absolute URLs are read.
//
// One difference from the standard, on purpose: `port` keeps a written port
// even when it is the scheme's default, because an upstream dialled on its
// written port must stay on it; callers that show URLs drop default ports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/ip_address.hpp"

namespace pelko::url {

enum class HostType { None, Empty, Domain, Ipv4, Ipv6, Opaque };

// The reason a URL whose port is not a number from 0 to 65535 is refused.
inline constexpr const char* kInvalidPortNumber = "invalid port number";

struct Url {
  std::string scheme;    // lower-cased
  std::string username;  // percent-encoded; empty when absent
  std::string password;  // percent-encoded; empty when absent
  bool has_authority = false;  // the URL has a host (possibly the empty host)
  HostType host_type = HostType::None;
  std::string host;                   // serialised: domain, dotted IPv4, [IPv6], opaque text or ""
  std::string written_host;           // the host as the input spelled it: not decoded or mapped, brackets kept
  std::optional<std::uint16_t> port;  // the written port, also when it is the default
  std::string path;                   // serialised path ("/a/b", or an opaque path)
  std::string query;                  // without '?', percent-encoded
  std::optional<std::string> fragment;  // without '#', percent-encoded
  // What follows the authority up to the fragment, as the input spelled it
  // (tabs and newlines dropped): path and query neither resolved nor encoded,
  // separators as written ("\a/../b?x" for "http://h\a/../b?x#f"). Empty
  // for a URL without an authority.
  std::string written_path_and_query;
};

// The parsed URL, or an InvalidInput error whose text names the reason the
// way browsers' URL parsers do ("relative URL without a base", "empty host",
// kInvalidPortNumber, "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name"). The
// host is read before the port: a URL refused for its port has a valid host.
Result<Url> parse_with_reason(std::string_view text);
// The same, nullopt on failure (so "DIRECT" gives nullopt).
std::optional<Url> parse(std::string_view text);

struct Host {
  HostType type = HostType::Empty;
  std::string text;  // serialised as in Url::host
};
// The host parser on its own. `special` selects the rules of the special
// schemes (domain to ASCII, IPv4 number forms); otherwise the opaque-host rules.
Result<Host> parse_host(std::string_view input, bool special);

// The IP address a host text spells as the host parser of the special
// schemes reads it: IPv4 in any of its number forms ("2130706433",
// "0x7f.1", "0177.0.0.1", one trailing dot allowed), or an IPv6 literal with
// or without its brackets. Nullopt for anything else. Expects what a host
// parser has mapped already (ASCII; letter case does not matter).
std::optional<IpAddress> host_address(std::string_view host);

// A domain to ASCII by UTS #46 with the settings browsers use for URL hosts
// ("bücher.example" gives "xn--bcher-kva.example", "faß.de" keeps its ß as
// "xn--fa-hia.de"); ASCII names without punycode labels are only
// lower-cased. Nullopt when the mapping refuses the name.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Every trailing dot removed: "example.com.." names example.com, as a DNS
// query for it asks.
std::string_view strip_trailing_dots(std::string_view name) noexcept;

// The one form in which host names are compared: mapped to ASCII as above
// (a name the mapping refuses is lower-cased by the Unicode rules instead)
// and stripped of trailing dots, so that every spelling of a name that
// reaches the same DNS name gives the same text.
std::string comparable_host_name(std::string_view name);

// The application/x-www-form-urlencoded parser: pairs split at '&', name and
// value at the first '=', '+' as a space, percent escapes decoded, invalid
// UTF-8 replaced by U+FFFD. Empty sequences are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// 80 for http/ws, 443 for https/wss, 21 for ftp; nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Percent-encodes every byte except ASCII letters, digits and "-._~",
// with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);
// Decodes %XX sequences; invalid sequences are kept as written, '+' too.
std::string percent_decode(std::string_view text);

// A host text without the brackets of an IPv6 literal ("[::1]" gives "::1");
// any other text as it is.
std::string_view without_brackets(std::string_view host);

// The host without IPv6 brackets (for dialling).
std::string host_for_dial(const Url& url);

}  // namespace pelko::url
