#pragma once
// A pseudo-random engine per thread for what needs no cryptographic strength
// (unique file names, fallbacks when the system's random source fails).
// Allocated on a thread's first use, so that threads that never draw a
// number do not carry its 2.5 KiB of state in their thread-local block.

#include <random>

namespace pelko {

std::mt19937_64& thread_random_engine();

}  // namespace pelko
