#pragma once
// The body of a callback that a C library (libcurl) calls: no exception may
// cross the library's C frames.

#include <cstddef>
#include <exception>

namespace pelko {

// Runs a callback's work. An exception it throws is kept in `failure`, for
// the caller's answer, and `abort` (the library's own code for it) ends the
// transfer in its place.
template <typename Work>
std::size_t guarded_callback(std::exception_ptr& failure, std::size_t abort, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    failure = std::current_exception();
    return abort;
  }
}

}  // namespace pelko
