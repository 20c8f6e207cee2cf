#include "upstream/http_message.hpp"

#include <algorithm>
#include <iterator>

#include "common/text.hpp"

namespace pelko::upstream {

bool is_hop_by_hop_field(std::string_view name) noexcept {
  static constexpr std::string_view names[] = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
      "te",         "trailer",    "transfer-encoding",  "upgrade",             "content-length",
  };
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

std::vector<std::string> connection_tokens(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    std::string_view token =
        text::trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!token.empty()) out.push_back(text::to_lower_ascii(token));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace pelko::upstream
