// Bypass rules as the worker compiles them from its record, and the match of
// a host against them. The first line of the input is the host, every other
// line one rule.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "upstream/bypass_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  const std::string_view text = fuzz::as_text(data, size);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const std::string host = lines.front();
  lines.erase(lines.begin());
  auto rules = upstream::compile_bypass_rules(lines);
  (void)upstream::bypass_rules_match(rules, host);
  for (std::size_t i = 0; i < upstream::bypass_rule_count(rules); ++i) (void)upstream::bypass_rule_is_pattern(rules, i);
  return 0;
}
