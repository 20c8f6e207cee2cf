#include "proxy_storage/record_io.hpp"

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/on_demand_pool.hpp"
#include "common/text.hpp"

namespace pelko::proxy_storage::detail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks a text that the parser has accepted already, so no bounds beyond the
// text's end and no syntax checks are needed; nesting is counted, not recursed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}
  std::size_t pos() const { return pos_; }
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  void bump() { ++pos_; }
  void skip_blank() {
    while (pos_ < t_.size() && is_blank(t_[pos_])) ++pos_;
  }
  void skip_string() {
    ++pos_;  // opening quote
    while (pos_ < t_.size() && t_[pos_] != '"') pos_ += (t_[pos_] == '\\') ? 2 : 1;
    ++pos_;  // closing quote
  }
  void skip_value() {
    char c = peek();
    if (c == '"') {
      skip_string();
      return;
    }
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < t_.size()) {
        char d = t_[pos_];
        if (d == '"') {
          skip_string();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return;
        }
      }
      return;
    }
    while (pos_ < t_.size() && !is_blank(t_[pos_]) && t_[pos_] != ',' && t_[pos_] != ']' && t_[pos_] != '}') ++pos_;
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
};

std::string decode_key(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  return Json::parse(quoted).get<std::string>();
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

template <typename T>
std::optional<std::string> decode_unsigned(const Json& v, std::optional<T>& out, std::string_view name) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    out = static_cast<T>(n);
    return std::nullopt;
  }
  return invalid_type(v, name);
}

// The same for a field that must hold a number (null is a type error).
template <typename T>
std::optional<std::string> decode_required_unsigned(const Json& v, T& out, std::string_view name) {
  if (v.is_null()) return invalid_type(v, name);
  std::optional<T> value;
  if (auto err = decode_unsigned(v, value, name)) return err;
  out = *value;
  return std::nullopt;
}

}  // namespace

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::optional<std::string> decode(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, std::uint16_t& out) { return decode_required_unsigned(v, out, "u16"); }
std::optional<std::string> decode(const Json& v, std::uint64_t& out) { return decode_required_unsigned(v, out, "u64"); }

std::optional<std::string> decode(const Json& v, std::optional<std::uint16_t>& out) {
  return decode_unsigned(v, out, "u16");
}
std::optional<std::string> decode(const Json& v, std::optional<std::uint32_t>& out) {
  return decode_unsigned(v, out, "u32");
}
std::optional<std::string> decode(const Json& v, std::optional<std::uint64_t>& out) {
  return decode_unsigned(v, out, "u64");
}

std::optional<std::string> decode(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> decode(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return invalid_type(e, "a string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

Error positioned(std::string_view text, std::size_t offset, std::string_view message) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(ErrorKind::InvalidData, fmt::format("{} at line {} column {}", message, line, offset - line_start));
}

Result<Located> locate(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return positioned(text, 1, "expected value");
  if (auto deep = json::depth_limit_reached_at(text)) return positioned(text, *deep + 1, "recursion limit exceeded");
  Located out;
  try {
    out.value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    std::string_view what = e.what();
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    return positioned(text, e.byte, what);
  } catch (const std::exception& e) {
    return positioned(text, text.size(), e.what());
  }
  Scanner s(text);
  s.skip_blank();
  if (s.peek() == '{') {
    out.kind = Located::Kind::Object;
    s.bump();
    for (;;) {
      s.skip_blank();
      if (s.peek() == '}') break;
      std::size_t key_begin = s.pos();
      s.skip_string();
      Located::Member m;
      m.key_end = s.pos();
      m.key = decode_key(text.substr(key_begin, m.key_end - key_begin));
      s.skip_blank();
      s.bump();  // ':'
      s.skip_blank();
      s.skip_value();
      m.value_end = s.pos();
      out.members.push_back(std::move(m));
      s.skip_blank();
      if (s.peek() == ',') s.bump();
    }
    s.bump();
  } else if (s.peek() == '[') {
    out.kind = Located::Kind::Array;
    s.bump();
    for (;;) {
      s.skip_blank();
      if (s.peek() == ']') break;
      Located::Element e;
      e.begin = s.pos();
      s.skip_value();
      e.end = s.pos();
      out.elements.push_back(e);
      s.skip_blank();
      if (s.peek() == ',') s.bump();
    }
    s.bump();
  } else {
    s.skip_value();
  }
  out.end = s.pos();
  return out;
}

Result<std::string> dump_pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (auto bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
    return Error(ErrorKind::InvalidData, std::string(what));
  }
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<std::string> read_record_file(const std::filesystem::path& path) {
  auto text = fsx::read_regular_file(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().kind() == ErrorKind::InvalidData) return text.error().wrapped("record ");
    return text.error();
  }
  if (!text::is_valid_utf8(*text)) return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<platform::FileLock> lock_records(const std::filesystem::path& dir) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(10);
  auto pause = microseconds(200);
  for (;;) {
    auto attempt = platform::FileLock::try_acquire(dir / ".records.lock");
    if (!attempt) return attempt.error();
    if (auto& lock = *attempt) return std::move(*lock);
    if (steady_clock::now() >= deadline) {
      return Error(ErrorKind::TimedOut, "Timed out waiting for the records lock");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<microseconds>(pause * 2, milliseconds(5));
  }
}

boost::asio::any_io_executor records_executor() {
  // Deliberately leaked like the runtime: the process ends with _exit, and
  // record files are replaced atomically. Its one thread runs only while
  // there are records to write (a worker writes its record at start, then
  // rarely again).
  static OnDemandPool* pool = new OnDemandPool(1, std::chrono::seconds(2), "records");
  return pool->get_executor();
}

}  // namespace pelko::proxy_storage::detail
