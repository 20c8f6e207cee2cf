#pragma once
// The strict record reader with positioned error texts and the writers
// (internal to proxy_storage; what other layers may use is in records.hpp).

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "proxy_storage/records.hpp"

namespace pelko::proxy_storage::detail {

using Json = RecordJson;

// The syntax-checked text with the positions of its top-level parts.
struct Located {
  enum class Kind { Object, Array, Other } kind = Kind::Other;
  struct Member {
    std::string key;
    std::size_t key_end = 0;
    std::size_t value_end = 0;
  };
  Json value;
  std::vector<Member> members;             // Object
  struct Element {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Element> elements;           // Array
  std::size_t end = 0;                     // just past the value
};

// Strict syntax check: one JSON value, only blank, tab, CR, LF around it, no
// byte-order mark, valid UTF-8, nesting below json::kDepthLimit ("recursion
// limit exceeded" at the bracket that reaches it). The error text ends
// " at line L column C".
Result<Located> locate(std::string_view text);

// How a value is named in "invalid type" texts: "integer `5`", "string \"x\"", "null", "map", ...
std::string unexpected(const Json& v);

// "<message> at line L column C" for the position just before byte `offset`.
Error positioned(std::string_view text, std::size_t offset, std::string_view message);

template <typename Record>
Result<Record> read_record(std::string_view text, std::string_view struct_name,
                           std::span<const RecordField<Record>> fields, std::size_t min_array_len) {
  auto located = locate(text);
  if (!located) return located.error();
  const Located& doc = *located;
  Record record{};
  if (doc.kind == Located::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : doc.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (m.key != fields[i].name) continue;
        if (seen[i]) return positioned(text, m.key_end, "duplicate field `" + m.key + "`");
        seen[i] = true;
        // Known keys are unique here, so the parsed object holds this member's value.
        if (auto err = fields[i].read(doc.value.at(m.key), record)) return positioned(text, m.value_end, *err);
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return positioned(text, doc.end, std::string("missing field `") + fields[i].name + "`");
      }
    }
    return record;
  }
  if (doc.kind == Located::Kind::Array) {
    const std::size_t n = doc.value.size();
    for (std::size_t i = 0; i < n && i < fields.size(); ++i) {
      if (auto err = fields[i].read(doc.value[i], record)) return positioned(text, doc.elements[i].end, *err);
    }
    if (n > fields.size()) return positioned(text, doc.elements[fields.size()].begin + 1, "trailing characters");
    if (n < min_array_len) {
      return positioned(text, doc.end,
                        "invalid length " + std::to_string(n) + ", expected struct " + std::string(struct_name) +
                            " with " + std::to_string(fields.size()) + " elements");
    }
    return record;
  }
  return positioned(text, doc.end,
                    "invalid type: " + unexpected(doc.value) + ", expected struct " + std::string(struct_name));
}

// The file form: two-blank indentation, no final newline. Fails on text that
// is not UTF-8.
Result<std::string> dump_pretty(const Json& value);
// Compact; invalid UTF-8 is replaced.
std::string dump_compact(const Json& value);

// Whether a path exists (links followed), for the existence tests of updates.
bool path_exists(const std::filesystem::path& path);

}  // namespace pelko::proxy_storage::detail
