/*
 * Checks record text strictly, reports errors at a line and column, and serializes records.
 * locate() first has the JSON library parse the whole text. A Scanner then walks the same accepted
 * text to note where each top-level member or element ends, so read_record can point each error at
 * its own member. Keys containing escapes are decoded through the parser so they compare equal to
 * the field-table names. dump_pretty turns serializer failures into InvalidData errors, while
 * dump_compact replaces bad UTF-8 instead.
 */
#include "proxy_storage/record_io.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/json.hpp"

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
    // Strings inside a nested value are skipped whole, so in {"a":"}"} the quoted brace leaves the
    // depth unchanged and only the final brace closes the value.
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
  // Depth is checked before parsing, and the error points just past the bracket that reaches the
  // limit.
  if (auto deep = json::depth_limit_reached_at(text)) return positioned(text, *deep + 1, "recursion limit exceeded");
  Located out;
  try {
    // Comments are not accepted, so they fail as syntax errors.
    out.value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    std::string_view what = e.what();
    if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    return positioned(text, e.byte, what);
  } catch (const std::exception& e) {
    return positioned(text, text.size(), e.what());
  }
  // The Scanner runs only after a successful parse, which is what allows it to skip bounds and
  // syntax checks.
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
      // key_end lies just past the closing quote, where "duplicate field" errors point.
      m.key_end = s.pos();
      m.key = decode_key(text.substr(key_begin, m.key_end - key_begin));
      s.skip_blank();
      s.bump();  // ':'
      s.skip_blank();
      s.skip_value();
      // value_end is where a field's decode error is reported.
      m.value_end = s.pos();
      out.members.push_back(std::move(m));
      s.skip_blank();
      if (s.peek() == ',') s.bump();
    }
    // Consuming the closing brace puts out.end just past the value, where "missing field" errors
    // point.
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
    // Drops the library's bracketed exception tag and keeps only the message.
    if (auto bracket = what.find("] "); bracket != std::string_view::npos) what.remove_prefix(bracket + 2);
    return Error(ErrorKind::InvalidData, std::string(what));
  }
}

// The replace handler substitutes invalid UTF-8, so the list form never throws.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace pelko::proxy_storage::detail
