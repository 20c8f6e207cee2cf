#pragma once
// A small library of the tests' own that the test binary binds on first use
// (common/lazy_library.hpp), with calls of every shape the binding must pass
// on untouched.

#include <cstdint>

extern "C" {

struct LazyTestTriple {  // returned in memory: the caller's buffer arrives in rdi
  std::int64_t a, b, c;
};

struct LazyTestPair {  // returned in registers: xmm0 and rax
  double x;
  std::int64_t y;
};

// The sum of `count` doubles (a variadic call: al holds the vector count).
double lazytest_sum(int count, ...);

// Nine integers and ten doubles, more of each than there are registers:
// the sum of each argument times its position (1 to 19).
double lazytest_many(std::int64_t i1, std::int64_t i2, std::int64_t i3, std::int64_t i4, std::int64_t i5,
                     std::int64_t i6, std::int64_t i7, std::int64_t i8, std::int64_t i9, double d1, double d2,
                     double d3, double d4, double d5, double d6, double d7, double d8, double d9, double d10);

LazyTestTriple lazytest_triple(std::int64_t seed);
LazyTestPair lazytest_pair(double x, std::int64_t y);

// errno as the function found it.
int lazytest_errno_seen();

// How often the library's constructor ran, and the start addresses of the
// functions that were on the stack when it ran (found by unwinding).
int lazytest_constructor_runs();
int lazytest_constructor_callers(void** out, int max);

// Listed for the binding, missing from the library.
int lazytest_missing();
}
