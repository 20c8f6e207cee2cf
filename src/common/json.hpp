#pragma once
// Strict JSON reading: no byte-order mark, no duplicate keys, valid UTF-8,
// one value and nothing but white space after it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelko::json {

using ordered = nlohmann::ordered_json;

// Readers of JSON from outside (records, statistics, share links, MCP lines)
// refuse arrays and objects nested this deep or deeper: no real document
// comes near it, and deeper input would exhaust the stack of the recursive
// parts of the JSON library (copies, comparisons, writers).
inline constexpr std::size_t kDepthLimit = 128;

// The offset of the bracket that opens nesting level kDepthLimit (brackets
// inside strings do not count), or nullopt when the text stays below it.
// Works on any text, JSON or not.
std::optional<std::size_t> depth_limit_reached_at(std::string_view text) noexcept;
inline bool nesting_within_limit(std::string_view text) noexcept { return !depth_limit_reached_at(text); }

// Parses `text` strictly; nullopt on any violation, nesting at the limit included.
std::optional<ordered> parse_strict(std::string_view text);

// Compact (no spaces) and indented (two blanks) writers with the same
// escaping rules as the records use.
std::string dump_compact(const ordered& value);
std::string dump_pretty(const ordered& value);

}  // namespace pelko::json
