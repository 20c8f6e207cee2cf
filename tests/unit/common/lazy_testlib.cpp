// The tests' own library bound on first use (lazy_testlib.hpp). Its
// constructor runs inside the binding, so it sees the binding's stack, and it
// changes errno, as start-up code of real libraries may.

#include "lazy_testlib.hpp"

#include <unwind.h>

#include <cerrno>
#include <cstdarg>

namespace {

constexpr int kMaxCallers = 64;
void* g_callers[kMaxCallers];
int g_caller_count = 0;
int g_runs = 0;

_Unwind_Reason_Code note_caller(_Unwind_Context* context, void*) {
  if (g_caller_count == kMaxCallers) return _URC_END_OF_STACK;
  g_callers[g_caller_count++] = _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(_Unwind_GetIP(context)));
  return _URC_NO_REASON;
}

__attribute__((constructor)) void start_up() {
  ++g_runs;
  _Unwind_Backtrace(note_caller, nullptr);
  errno = ENOTRECOVERABLE;
}

}  // namespace

extern "C" {

double lazytest_sum(int count, ...) {
  va_list args;
  va_start(args, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(args, double);
  va_end(args);
  return sum;
}

double lazytest_many(std::int64_t i1, std::int64_t i2, std::int64_t i3, std::int64_t i4, std::int64_t i5,
                     std::int64_t i6, std::int64_t i7, std::int64_t i8, std::int64_t i9, double d1, double d2,
                     double d3, double d4, double d5, double d6, double d7, double d8, double d9, double d10) {
  // Each argument weighted by its position: a swapped or lost one changes
  // the sum.
  const std::int64_t ints[] = {i1, i2, i3, i4, i5, i6, i7, i8, i9};
  const double doubles[] = {d1, d2, d3, d4, d5, d6, d7, d8, d9, d10};
  double out = 0;
  double weight = 1;
  for (std::int64_t v : ints) out += static_cast<double>(v) * weight++;
  for (double v : doubles) out += v * weight++;
  return out;
}

LazyTestTriple lazytest_triple(std::int64_t seed) { return {seed, seed * 2, seed * 3}; }

LazyTestPair lazytest_pair(double x, std::int64_t y) { return {x * 2, y + 1}; }

int lazytest_errno_seen() { return errno; }

int lazytest_constructor_runs() { return g_runs; }

int lazytest_constructor_callers(void** out, int max) {
  int n = g_caller_count < max ? g_caller_count : max;
  for (int i = 0; i < n; ++i) out[i] = g_callers[i];
  return n;
}

}  // extern "C"
