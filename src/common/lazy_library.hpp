#pragma once
// Libraries whose functions are bound on their first call instead of when
// the program starts.
//
// Every shared library the program links is opened and relocated in every
// process at start, and its relocated tables stay as private memory in each
// of them: for OpenSSL alone about 460 KiB per process, which an idle DIRECT
// worker never uses. For such a library, the program defines each function
// it calls itself, as a jump through a slot. Every slot starts out pointing
// at a stub that opens the library (once per process, under a lock), points
// every slot of the library at the real function and jumps there with the
// caller's arguments untouched, so variadic functions work too, and errno is
// what the caller left. A library that cannot be opened, or lacks a function,
// ends the process with a line on standard error that names it; so that this
// cannot happen to a serving worker, `proxy start` first checks every such
// library as the dynamic loader would have (app/library_check.hpp).
//
// The slots, stubs and the LazyLibrary of each library are generated at
// build time from its plain list of functions (cmake/lazy_thunks.cmake;
// the lists are openssl.symbols and icu.symbols here, libcurl.symbols in
// platform/). A function that is called but missing from a list fails at
// link time (the library itself is not linked), so the lists cannot fall
// behind. The slots are x86-64 code; with the CMake option PELKO_LAZY_LIBS
// off (the default elsewhere) the libraries are linked as usual, nothing is
// generated and lazy_libraries() is empty.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace pelko {

struct LazyFunction {
  const char* name;
  void** slot;
};

// Laid out as the generated assembler writes it.
struct LazyLibrary {
  const char* soname;
  const LazyFunction* functions;
  std::size_t count;
  void** handle;  // null until the library is open in this process
};

// Opens the library and fills its slots, once; called by the stubs.
extern "C" void pelko_lazy_bind(const LazyLibrary* library);

// Whether the library is open in this process (it is never closed).
bool lazy_library_bound(const LazyLibrary& library);

// Every library this executable binds on first use.
std::span<const LazyLibrary* const> lazy_libraries();

// Opens the library and looks up every function of its list without
// binding anything; what went wrong, naming the library and the function,
// or nullopt. The library stays open. A damaged library file can end the
// process that maps it (SIGBUS), so a process that must go on asks a child
// (app/library_check.hpp).
std::optional<std::string> lazy_library_problem(const LazyLibrary& library);

}  // namespace pelko
