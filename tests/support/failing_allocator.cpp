#include "support/failing_allocator.hpp"

#include <cstdlib>
#include <new>

void* operator new(std::size_t n) {
  if (fail_this_allocation(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// A test that does not define the hook gets this one.
[[gnu::weak]] bool fail_this_nothrow_allocation(std::size_t /*size*/) { return false; }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (fail_this_nothrow_allocation(n)) return nullptr;
  return std::malloc(n ? n : 1);
}
// Not inlined: where an optimised build inlines one into the clean-up of a
// `new` expression, GCC takes the free() for a mismatched deallocation.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
