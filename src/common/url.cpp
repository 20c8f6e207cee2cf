#include "common/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.hpp"

namespace pelko::url {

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

std::optional<Url> parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& v = *parsed;
  Url u;
  u.scheme = text::to_lower_ascii(v.scheme());
  u.has_authority = v.has_authority();
  if (v.has_userinfo()) {
    u.username = std::string(v.encoded_user());
    if (v.has_password()) u.password = std::string(v.encoded_password());
  }
  std::string host(v.encoded_host_address());
  if (v.host_type() == boost::urls::host_type::ipv6 || v.host_type() == boost::urls::host_type::ipvfuture) {
    host = "[" + host + "]";
  }
  if (is_special_scheme(u.scheme)) {
    host = text::to_lower_ascii(percent_decode(host));
    if (host.empty() && u.scheme != "file") return std::nullopt;
  }
  u.host = std::move(host);
  if (v.has_port()) {
    std::string_view p = v.port();
    if (!p.empty()) {
      if (p.size() > 5) return std::nullopt;
      unsigned value = 0;
      for (char c : p) value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
      u.port = static_cast<std::uint16_t>(value);
    }
  }
  u.path = std::string(v.encoded_path());
  u.query = std::string(v.encoded_query());
  return u;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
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

std::string host_for_dial(const Url& url) {
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    return url.host.substr(1, url.host.size() - 2);
  }
  return url.host;
}

}  // namespace pelko::url
