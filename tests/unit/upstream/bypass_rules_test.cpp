#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "upstream/bypass_rules.hpp"

namespace pelko::upstream {
namespace {

struct MatchCase {
  std::vector<std::string> rules;
  std::string host;
  bool expected;
};

class BypassMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BypassMatch, Decides) {
  const auto& c = GetParam();
  auto rules = compile_bypass_rules(c.rules);
  EXPECT_EQ(bypass_rules_match(rules, c.host), c.expected) << "host " << c.host;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BypassMatch,
    ::testing::Values(
        // No rules match nothing.
        MatchCase{{}, "example.com", false},
        // The empty rule matches every host.
        MatchCase{{""}, "anything.test", true},
        // A plain name is searched anywhere and its dots match any character.
        MatchCase{{"example.com"}, "www.example.com", true}, MatchCase{{"example.com"}, "example.com.evil", true},
        MatchCase{{"example.com"}, "exampleXcom", true}, MatchCase{{"example.com"}, "example.org", false},
        // Anchors with escaped dots match one host only.
        MatchCase{{R"(^example\.com$)"}, "example.com", true},
        MatchCase{{R"(^example\.com$)"}, "www.example.com", false},
        MatchCase{{R"(^example\.com$)"}, "exampleXcom", false},
        // Case-sensitive unless folding is switched on inline.
        MatchCase{{"example"}, "EXAMPLE.COM", false}, MatchCase{{"(?i)example"}, "EXAMPLE.COM", true},
        // Classes, word boundaries, alternation, lazy repetition.
        MatchCase{{R"(\bintra\d+\b)"}, "host.intra42.lan", true}, MatchCase{{R"(\bintra\d+\b)"}, "xintra42", false},
        MatchCase{{"^(a|b)+?c$"}, "ababc", true},
        // A wildcard does not compile and becomes an exact rule.
        MatchCase{{"*.example.com"}, "www.example.com", false},
        MatchCase{{"*.example.com"}, "*.example.com", true},
        // Unclosed groups and classes are exact rules too.
        MatchCase{{"(abc"}, "xabcx", false}, MatchCase{{"(abc"}, "(abc", true}, MatchCase{{"[abc"}, "[abc", true},
        // Any matching rule decides.
        MatchCase{{"nomatch", "local"}, "printer.local", true}));

TEST(BypassRules, CompilesEachTextInOrder) {
  std::string deep51(51, '(');
  deep51 += "a" + std::string(51, ')');
  std::string deep50(50, '(');
  deep50 += "a" + std::string(50, ')');
  auto rules = compile_bypass_rules({"ok\\.test", "*bad", deep50, deep51, "[(]"});
  ASSERT_EQ(bypass_rule_count(rules), 5u);
  EXPECT_TRUE(bypass_rule_is_pattern(rules, 0));
  EXPECT_FALSE(bypass_rule_is_pattern(rules, 1));
  EXPECT_TRUE(bypass_rule_is_pattern(rules, 2));
  // Nested deeper than 50 does not compile; a '(' inside a class is no group.
  EXPECT_FALSE(bypass_rule_is_pattern(rules, 3));
  EXPECT_TRUE(bypass_rule_is_pattern(rules, 4));
  EXPECT_TRUE(bypass_rules_match(rules, deep51));
}

TEST(BypassRules, EngineLimitsMakeExactRules) {
  // Beyond the repetition limit, and beyond 10 MiB of compiled program.
  auto rules = compile_bypass_rules({"(?:a{1000}){1000}", "(?:\\pL{1000}){8}", "\\pL{10}"});
  EXPECT_FALSE(bypass_rule_is_pattern(rules, 0));
  EXPECT_FALSE(bypass_rule_is_pattern(rules, 1));
  EXPECT_TRUE(bypass_rule_is_pattern(rules, 2));
}

TEST(BypassRules, NullHandleMatchesNothing) { EXPECT_FALSE(bypass_rules_match(nullptr, "a")); }

TEST(BypassRules, SharedAcrossThreads) {
  auto rules = compile_bypass_rules({R"(\.corp$)", "^exact$"});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string host = "h" + std::to_string(i + t) + (i % 2 ? ".corp" : ".pub");
        if (bypass_rules_match(rules, host) != (i % 2 == 1)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pelko::upstream
