#pragma once
// Bypass rules: hosts that go DIRECT even when the worker has an upstream.
//
// Each rule text is compiled once, when the worker starts, as a regular
// expression (RE2, case-sensitive, searched anywhere in the host). A text that
// does not compile becomes an exact rule that matches a host equal to it byte
// for byte. The compiled list is immutable and shared by every connection.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::upstream {

class BypassRuleList;

// Shared, read-only handle to the compiled rules. A default-constructed
// (null) handle matches nothing, like an empty list.
using BypassRules = std::shared_ptr<const BypassRuleList>;

// Compiles the rule texts in order. Never fails and logs nothing.
BypassRules compile_bypass_rules(const std::vector<std::string>& rules);

// True when a rule matches the host (first match wins). Safe to call from
// many threads at once.
bool bypass_rules_match(const BypassRules& rules, std::string_view host);

// Inspection for tests: number of rules and whether rule `i` is a pattern
// (true) or an exact rule (false).
std::size_t bypass_rule_count(const BypassRules& rules);
bool bypass_rule_is_pattern(const BypassRules& rules, std::size_t i);

}  // namespace pelko::upstream
