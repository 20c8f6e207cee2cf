// The nesting limit shared by every reader of JSON from outside.
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

namespace pelko::json {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepth, TheLimitIsFoundWhereverItIsReached) {
  EXPECT_FALSE(depth_limit_reached_at(nested(kDepthLimit - 1)));
  EXPECT_EQ(depth_limit_reached_at(nested(kDepthLimit)), kDepthLimit - 1);
  // Objects count like arrays; closed levels are no longer counted.
  const std::string levels = R"({"a":{"b":[)";
  EXPECT_EQ(depth_limit_reached_at(std::string(kDepthLimit - 1, '{') + "}" + "["), std::nullopt);
  EXPECT_EQ(depth_limit_reached_at(levels + nested(kDepthLimit - 3)), levels.size() + kDepthLimit - 4);
  // Brackets inside texts, escaped quotes included, are not nesting.
  EXPECT_FALSE(depth_limit_reached_at(R"(["\"[[[",")" + std::string(10000, '{') + "\"]"));
  // Text that is not JSON is measured the same way.
  EXPECT_TRUE(depth_limit_reached_at("x" + std::string(200, '[')));
  EXPECT_FALSE(depth_limit_reached_at(std::string(1000, ']') + std::string(kDepthLimit - 1, '[')));
}

TEST(JsonDepth, StrictParseRefusesNestingAtTheLimit) {
  EXPECT_TRUE(parse_strict(R"({"zzz":)" + nested(kDepthLimit - 2) + "}"));
  EXPECT_FALSE(parse_strict(R"({"zzz":)" + nested(kDepthLimit - 1) + "}"));
  // The size of record that once exhausted the stack of the parser's copies.
  EXPECT_FALSE(parse_strict(R"({"zzz":)" + nested(100000) + "}"));
}

}  // namespace
}  // namespace pelko::json
