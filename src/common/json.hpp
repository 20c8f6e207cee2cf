#pragma once
// Strict JSON reading: no byte-order mark, no duplicate keys, valid UTF-8,
// one value and nothing but white space after it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelko::json {

using ordered = nlohmann::ordered_json;

// Parses `text` strictly; nullopt on any violation.
std::optional<ordered> parse_strict(std::string_view text);

// Compact (no spaces) and indented (two blanks) writers with the same
// escaping rules as the records use.
std::string dump_compact(const ordered& value);
std::string dump_pretty(const ordered& value);

}  // namespace pelko::json
