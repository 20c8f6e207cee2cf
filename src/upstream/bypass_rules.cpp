#include "upstream/bypass_rules.hpp"

#include <re2/re2.h>

#include <variant>

namespace pelko::upstream {

namespace {

constexpr std::int64_t kMaxCompiledBytes = 10 * 1024 * 1024;
constexpr int kMaxNesting = 50;

// Deepest nesting of groups in a rule text, escapes and classes skipped.
int group_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A ']' right after '[' or '[^' is a literal member of the class.
      if (i + 1 < text.size() && text[i + 1] == '^') ++i;
      if (i + 1 < text.size() && text[i + 1] == ']') ++i;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')') {
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

std::unique_ptr<RE2> compile(const std::string& text) {
  if (group_depth(text) > kMaxNesting) return nullptr;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxCompiledBytes);
  auto re = std::make_unique<RE2>(text, options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

// One rule: a compiled pattern, or the text for an exact comparison.
class BypassRuleList {
 public:
  using Rule = std::variant<std::unique_ptr<RE2>, std::string>;
  std::vector<Rule> rules;
};

BypassRules compile_bypass_rules(const std::vector<std::string>& texts) {
  auto list = std::make_shared<BypassRuleList>();
  list->rules.reserve(texts.size());
  for (const auto& text : texts) {
    if (auto re = compile(text)) {
      list->rules.emplace_back(std::move(re));
    } else {
      list->rules.emplace_back(text);
    }
  }
  return list;
}

bool bypass_rules_match(const BypassRules& rules, std::string_view host) {
  if (!rules) return false;
  for (const auto& rule : rules->rules) {
    if (const auto* re = std::get_if<std::unique_ptr<RE2>>(&rule)) {
      // RE2 is safe for concurrent use; a partial match without submatches
      // stops at the first evidence of a match.
      if (RE2::PartialMatch(host, **re)) return true;
    } else if (std::get<std::string>(rule) == host) {
      return true;
    }
  }
  return false;
}

std::size_t bypass_rule_count(const BypassRules& rules) { return rules ? rules->rules.size() : 0; }

bool bypass_rule_is_pattern(const BypassRules& rules, std::size_t i) {
  return rules && i < rules->rules.size() && rules->rules[i].index() == 0;
}

}  // namespace pelko::upstream
