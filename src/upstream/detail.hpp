#pragma once
// Internal helpers of the upstream connectors.

#include <cstddef>
#include <string>

namespace pelko::upstream::detail {

// "[aa, bb, ...]" with two lower-case hex digits per byte.
std::string hex_list(const unsigned char* data, std::size_t size);

}  // namespace pelko::upstream::detail
