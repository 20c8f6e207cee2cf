// What is said of a caught exception that is no std::exception.

#include "common/panic.hpp"

#include <gtest/gtest.h>

namespace pelko {
namespace {

struct Opaque {};

TEST(UnknownException, NamesTheTypeOfWhatWasThrown) {
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(unknown_exception_text(), "unknown failure (an exception of type int)");
  }
  try {
    throw Opaque{};
  } catch (...) {
    EXPECT_EQ(unknown_exception_text(), "unknown failure (an exception of type pelko::(anonymous namespace)::Opaque)");
  }
  EXPECT_EQ(unknown_exception_text(), "unknown failure");
}

}  // namespace
}  // namespace pelko
