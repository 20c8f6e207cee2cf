// The URL parser (see url.hpp): the WHATWG basic URL parser for absolute
// URLs, without a base and without state overrides.

#include "common/url.hpp"

#include "common/text.hpp"
#include "common/url_encode.hpp"

namespace pelko::url {
namespace {

// Every refusal of the parser is an InvalidInput error whose text is one of the reasons listed
// with parse_with_reason.
Error parse_error(const char* text) { return Error(ErrorKind::InvalidInput, text); }

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The input as the parser reads it: leading and trailing C0 controls and
// spaces removed, tabs and newlines removed everywhere.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Trimming has already removed every byte up to 0x20 at both ends; inside, only tab, LF and CR
  // go, and any other control stays to be percent-encoded by its component's set.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// "%2E" matches too, since the comparison ignores ASCII case.
bool is_single_dot(std::string_view s) noexcept { return s == "." || text::iequals_ascii(s, "%2e"); }

// Each of the four spellings of ".." with either dot percent-encoded, in any case: "%2E%2e"
// counts.
bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
         text::iequals_ascii(s, "%2e%2e");
}

// A letter and ':' or '|', such as "C|"; path() rewrites the '|' to ':' when this is the first
// segment of a file path.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// Reads in_ once from left to right, pos_ marking the next unread byte: run picks a branch by
// scheme, each step leaves pos_ where the next begins, and every branch ends in
// query_and_fragment.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url> run() {
    // Scheme.
    if (in_.empty() || !is_alpha(in_[0])) return parse_error("relative URL without a base");
    std::size_t i = 1;
    while (i < in_.size() && (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' || in_[i] == '-' ||
                              in_[i] == '.')) {
      ++i;
    }
    // "example.com" runs to the end without a ':' and is refused, while "localhost:8080" reads as
    // scheme "localhost" with the opaque path "8080".
    if (i == in_.size() || in_[i] != ':') return parse_error("relative URL without a base");
    url_.scheme = text::to_lower_ascii(std::string_view(in_).substr(0, i));
    special_ = is_special_scheme(url_.scheme);
    // pos_ now stands just past the ':'.
    pos_ = i + 1;

    // file has its own branch: its authority is optional and its first segment may be a drive
    // letter.
    if (url_.scheme == "file") {
      if (auto r = file(); !r.ok()) return r.error();
    } else if (special_) {
      // Any number of slashes and backslashes may stand before the authority.
      while (pos_ < in_.size() && (in_[pos_] == '/' || in_[pos_] == '\\')) ++pos_;
      // A special scheme reads an authority even after no slash at all: "http:example.com" gets
      // the host example.com.
      if (auto r = authority(); !r.ok()) return r.error();
      // Taken before path_start moves pos_, so the written text starts right after the authority.
      keep_written_rest();
      path_start();
    } else if (in_.compare(pos_, 2, "//") == 0) {
      pos_ += 2;
      if (auto r = authority(); !r.ok()) return r.error();
      keep_written_rest();
      path_start();
    } else if (pos_ < in_.size() && in_[pos_] == '/') {
      // "x:/a" has a path but no authority.
      ++pos_;
      path();
    } else {
      // Any other form, such as "mailto:a@b", keeps its path as written, encoded only by the
      // C0Control set.
      opaque_path();
    }
    query_and_fragment();
    return std::move(url_);
  }

 private:
  bool at_end() const noexcept { return pos_ >= in_.size(); }
  char peek() const noexcept { return in_[pos_]; }
  bool is_separator(char c) const noexcept { return c == '/' || (special_ && c == '\\'); }

  // What follows the authority, from here up to the fragment, as written.
  void keep_written_rest() { url_.written_path_and_query = in_.substr(pos_, in_.find('#', pos_) - pos_); }

  // User information, host and port, up to the next '/', '?' or '#'
  // (or '\' for the special schemes).
  Result<void> authority() {
    // The authority ends at the first separator, '?' or '#'; its '@' and ':' are split afterwards.
    std::size_t end = pos_;
    while (end < in_.size() && !is_separator(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
    std::string_view auth = std::string_view(in_).substr(pos_, end - pos_);
    pos_ = end;
    // The last '@' ends the user information; earlier ones belong to it.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      // "a:b@c@host" gives the user information "a:b@c" and the host text "host".
      std::string_view userinfo = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      if (auth.empty()) return parse_error("empty host");
      // Only the first ':' splits name from password, so "a:b:c" gives the password "b:c", encoded
      // as "b%3Ac".
      auto colon = userinfo.find(':');
      url_.username = encode_set(userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        url_.password = encode_set(userinfo.substr(colon + 1), EncodeSet::Userinfo);
      }
    }
    // Host, then an optional port after the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    // Brackets shield the colons of an IPv6 literal: in "[::1]:8080" the port colon is the one
    // after ']'.
    bool in_brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') in_brackets = true;
      else if (auth[i] == ']') in_brackets = false;
      else if (auth[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = auth.substr(0, colon);
    if (host_text.empty() && (special_ || colon != std::string_view::npos)) return parse_error("empty host");
    auto host = parse_host(host_text, special_);
    if (!host.ok()) return host.error();
    url_.has_authority = true;
    url_.host_type = host.value().type;
    url_.host = std::move(host.value().text);
    // The text before parse_host mapped it, such as "EXAMPLE.com", kept beside the serialised
    // host.
    url_.written_host = host_text;
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
          if (!is_digit(c)) return parse_error(kInvalidPortNumber);
          // Clamping at 100000 keeps long digit strings from overflowing while still above 65535,
          // so "h:99999999999" is refused below; "0080" gives 80.
          value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 100000);
        }
        if (value > 65535) return parse_error(kInvalidPortNumber);
        url_.port = static_cast<std::uint16_t>(value);
      }
    }
    return {};
  }

  Result<void> file() {
    // A file URL always has an authority; its host stays empty unless a host other than localhost
    // is written.
    url_.has_authority = true;
    url_.host_type = HostType::Empty;
    // Two separators start a host; special_ is true for file, so backslashes count as well.
    if (!at_end() && is_separator(peek()) && pos_ + 1 < in_.size() && is_separator(in_[pos_ + 1])) {
      pos_ += 2;
      std::size_t end = pos_;
      while (end < in_.size() && !is_separator(in_[end]) && in_[end] != '?' && in_[end] != '#') ++end;
      std::string_view host_text = std::string_view(in_).substr(pos_, end - pos_);
      if (is_windows_drive_letter(host_text)) {
        // "file://c:/x" names a drive, not a host.
        path();
        return {};
      }
      pos_ = end;
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host.ok()) return host.error();
        if (host.value().text != "localhost") {
          url_.host_type = host.value().type;
          url_.host = std::move(host.value().text);
          url_.written_host = host_text;
        }
      }
      keep_written_rest();
      path_start();
      return {};
    }
    // Without a host, one leading separator is skipped: "file:/a" and "file:a" both give the path
    // "/a".
    if (!at_end() && is_separator(peek())) ++pos_;
    path();
    return {};
  }

  void path_start() {
    if (special_) {
      if (!at_end() && is_separator(peek())) ++pos_;
      path();
      return;
    }
    if (at_end() || peek() == '?' || peek() == '#') return;
    if (peek() == '/') ++pos_;
    path();
  }

  // Path segments up to '?' or '#', with "." and ".." (also percent-encoded)
  // resolved.
  void path() {
    // Each segment collects in buffer, encoded byte by byte, and is judged when a separator or the
    // end is reached.
    std::vector<std::string> segments;
    std::string buffer;
    for (;;) {
      bool end = at_end() || peek() == '?' || peek() == '#';
      bool sep = !end && is_separator(peek());
      if (end || sep) {
        // ".." drops the segment before it, except a drive letter standing alone in a file path;
        // at the end an empty segment keeps the trailing slash: "/a/b/.." gives "/a/".
        if (is_double_dot(buffer)) {
          if (!segments.empty() &&
              !(url_.scheme == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0]))) {
            segments.pop_back();
          }
          if (!sep) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
          // "." in the middle drops out ("/a/./b" gives "/a/b"); at the end it leaves a trailing
          // slash.
          if (!sep) segments.emplace_back();
        } else {
          // "C|" as the first segment of a file path becomes "C:".
          if (url_.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
          segments.push_back(std::move(buffer));
        }
        buffer.clear();
        if (end) break;
        ++pos_;
        continue;
      }
      // '%' is not in the Path set, so "%2e" reaches the dot tests as written.
      append_encoded(buffer, static_cast<unsigned char>(peek()), EncodeSet::Path);
      ++pos_;
    }
    for (const auto& s : segments) url_.path += "/" + s;
  }

  void opaque_path() {
    while (!at_end() && peek() != '?' && peek() != '#') {
      // Only controls and bytes outside 0x20..0x7E are encoded here.
      append_encoded(url_.path, static_cast<unsigned char>(peek()), EncodeSet::C0Control);
      ++pos_;
    }
  }

  void query_and_fragment() {
    if (!at_end() && peek() == '?') {
      ++pos_;
      // Special schemes also encode the apostrophe in the query.
      const EncodeSet set = special_ ? EncodeSet::SpecialQuery : EncodeSet::Query;
      while (!at_end() && peek() != '#') {
        append_encoded(url_.query, static_cast<unsigned char>(peek()), set);
        ++pos_;
      }
    }
    if (!at_end() && peek() == '#') {
      ++pos_;
      // The fragment takes all the rest, with later '#' characters as written, since the Fragment
      // set leaves '#' alone.
      url_.fragment = encode_set(std::string_view(in_).substr(pos_), EncodeSet::Fragment);
      pos_ = in_.size();
    }
  }

  std::string in_;
  std::size_t pos_ = 0;
  bool special_ = false;
  Url url_;
};

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) noexcept {
  // Controls, DEL and non-ASCII bytes belong to every set; each set adds its own characters, Path
  // building on Query and Userinfo on Path.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '|';
  }
  // Reached only by a value outside the enumeration, which is then encoded in full.
  return true;
}

// A space in the Query set gives "%20", the byte 0xC3 gives "%C3".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string encode_set(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

// The input is cleaned first, so the Parser never meets tabs or newlines.
Result<Url> parse_with_reason(std::string_view text) { return Parser(clean_input(text)).run(); }

std::optional<Url> parse(std::string_view text) {
  auto parsed = parse_with_reason(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    // '+' turns into a space before decoding, so an encoded plus stays a '+': "a+b%2Bc" gives "a
    // b+c".
    return text::utf8_lossy(percent_decode(plus_as_space));
  };
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view sequence = query.substr(0, amp);
    // With no '&' left, the whole rest is consumed and the loop ends.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (sequence.empty()) continue;
    std::size_t eq = sequence.find('=');
    std::string_view name = sequence.substr(0, eq);
    // A name without '=' gets an empty value: "flag" gives ("flag", "").
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two bytes must follow the '%': "%41" decodes to 'A', while a trailing "%4" or "%" and "%4g"
    // are kept as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view without_brackets(std::string_view host) {
  // Only a text with both brackets loses them; "[::1" comes back unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string host_for_dial(const Url& url) { return std::string(without_brackets(url.host)); }

}  // namespace pelko::url
