#pragma once
// A test binary that links failing_allocator.cpp replaces the global
// allocation functions with ones that ask this hook, which the test defines,
// before each throwing `new`: true makes that allocation fail with
// std::bad_alloc. The nothrow form asks the second hook (true: it gives
// nullptr), which a test may define; without it the nothrow form never
// fails. The deletes go to free.

#include <cstddef>

bool fail_this_allocation(std::size_t size);
bool fail_this_nothrow_allocation(std::size_t size);
