#pragma once
// Shared machinery of the worker record files (internal to proxy_storage):
// the strict reader with positioned error texts, the writers, file reads with
// error values, and the records lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/offload.hpp"
#include "platform/file_lock.hpp"

namespace pelko::proxy_storage::detail {

using Json = nlohmann::ordered_json;

// Decoders of one field value. Each returns an error message without position
// ("invalid type: string \"x\", expected u16"), or nullopt on success.
std::optional<std::string> decode(const Json& v, std::string& out);
std::optional<std::string> decode(const Json& v, std::optional<std::string>& out);
std::optional<std::string> decode(const Json& v, std::uint16_t& out);
std::optional<std::string> decode(const Json& v, std::uint64_t& out);
std::optional<std::string> decode(const Json& v, std::optional<std::uint16_t>& out);
std::optional<std::string> decode(const Json& v, std::optional<std::uint32_t>& out);
std::optional<std::string> decode(const Json& v, std::optional<std::uint64_t>& out);
std::optional<std::string> decode(const Json& v, std::optional<bool>& out);
std::optional<std::string> decode(const Json& v, bool& out);
std::optional<std::string> decode(const Json& v, std::vector<std::string>& out);

template <typename Record>
struct FieldDef {
  const char* name;
  // false: a missing key leaves the field at its default.
  bool required;
  std::function<std::optional<std::string>(const Json&, Record&)> read;
};

template <typename Record, typename T>
FieldDef<Record> field(const char* name, T Record::*member, bool required = false) {
  return {name, required, [member](const Json& v, Record& r) { return decode(v, r.*member); }};
}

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
                           std::span<const FieldDef<Record>> fields, std::size_t min_array_len) {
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

template <typename T>
Json to_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// Reads a whole record file (links followed): regular files of at most
// 1 MiB, UTF-8 text. Errors carry the OS text, "stream did not contain valid
// UTF-8", or "record file is not a regular file" / "record file is larger than 1 MiB".
Result<std::string> read_record_file(const std::filesystem::path& path);

// Whether a path exists (links followed), for the existence tests of updates.
bool path_exists(const std::filesystem::path& path);

// The exclusive records lock of a folder (<dir>/.records.lock), waited for up
// to a few seconds.
Result<platform::FileLock> lock_records(const std::filesystem::path& dir);

// The records' own thread, created on first use. Record updates wait for the
// records lock (up to 10 s while another process holds it); run there, they
// leave the event loop that awaits them free for its other work.
boost::asio::any_io_executor records_executor();

// Runs `work()` on the records thread (see run_on: the work cannot be
// cancelled once handed over).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_records_thread(F work) {
  return run_on(records_executor(), std::move(work));
}

}  // namespace pelko::proxy_storage::detail
