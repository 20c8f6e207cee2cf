#pragma once
// The percent-encode sets of the URL parser (internal to src/common/url*.cpp).

#include <string>
#include <string_view>

namespace pelko::url {

enum class EncodeSet {
  C0Control,     // C0 controls and every byte above 0x7E
  Fragment,      // C0Control plus space " < > `
  Query,         // C0Control plus space " # < >
  SpecialQuery,  // Query plus '
  Path,          // Query plus ? ^ ` { }
  Userinfo,      // Path plus / : ; = @ [ \ ] |
};

bool in_encode_set(unsigned char c, EncodeSet set) noexcept;
// Appends `c`, percent-encoded (upper-case hexadecimal) when it is in `set`.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
std::string encode_set(std::string_view text, EncodeSet set);

}  // namespace pelko::url
