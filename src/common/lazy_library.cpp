#include "common/lazy_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace pelko {

static_assert(sizeof(void*) == 8 && sizeof(LazyFunction) == 16 && sizeof(LazyLibrary) == 32 &&
                  offsetof(LazyLibrary, functions) == 8 && offsetof(LazyLibrary, count) == 16 &&
                  offsetof(LazyLibrary, handle) == 24,
              "cmake/lazy_thunks.cmake writes these structures field by field");

namespace {

std::mutex g_bind_mutex;

// Nothing of the program can go on without the library: one line that names
// it, and the end of the process (as when the dynamic loader misses it).
[[noreturn]] void cannot_bind(const LazyLibrary* library, const char* what) {
  std::fprintf(stderr, "pelko-proxy: cannot use %s: %s\n", library->soname, what != nullptr ? what : "unknown error");
  std::fflush(stderr);
  ::_exit(127);
}

std::string dl_problem(const LazyLibrary& library) {
  const char* what = ::dlerror();
  return std::string("cannot use ") + library.soname + ": " + (what != nullptr ? what : "unknown error");
}

// The generated sources put a pointer to each LazyLibrary into this section;
// the linker marks its bounds. Weak: an executable that binds no library
// this way has no such section.
extern "C" const LazyLibrary* const __start_pelko_lazy_libraries[] __attribute__((weak));
extern "C" const LazyLibrary* const __stop_pelko_lazy_libraries[] __attribute__((weak));

}  // namespace

// Referenced only from the generated assembler: kept for link-time
// optimisation, which sees no caller in the compiler's own code.
extern "C" __attribute__((used)) void pelko_lazy_bind(const LazyLibrary* library) {
  // The caller's errno survives its first call: opening a library sets it
  // on the way (paths searched, constructors run).
  const int saved_errno = errno;
  {
    std::lock_guard lock(g_bind_mutex);
    // Threads that raced into their first calls find it bound by the first.
    if (__atomic_load_n(library->handle, __ATOMIC_ACQUIRE) == nullptr) {
      // Never closed: what the library hands out lives until the process ends.
      void* handle = ::dlopen(library->soname, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) cannot_bind(library, ::dlerror());
      for (std::size_t i = 0; i < library->count; ++i) {
        const LazyFunction& f = library->functions[i];
        void* real = ::dlsym(handle, f.name);
        if (real == nullptr) cannot_bind(library, ::dlerror());
        __atomic_store_n(f.slot, real, __ATOMIC_RELEASE);
      }
      __atomic_store_n(library->handle, handle, __ATOMIC_RELEASE);
    }
  }
  errno = saved_errno;
}

bool lazy_library_bound(const LazyLibrary& library) {
  return __atomic_load_n(library.handle, __ATOMIC_ACQUIRE) != nullptr;
}

std::span<const LazyLibrary* const> lazy_libraries() {
  if (__start_pelko_lazy_libraries == nullptr || __stop_pelko_lazy_libraries == nullptr) return {};
  return {__start_pelko_lazy_libraries, __stop_pelko_lazy_libraries};
}

std::optional<std::string> lazy_library_problem(const LazyLibrary& library) {
  // The flags of the binding itself, so that what passes here binds later.
  void* handle = ::dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return dl_problem(library);
  for (std::size_t i = 0; i < library.count; ++i) {
    ::dlerror();
    if (::dlsym(handle, library.functions[i].name) == nullptr) return dl_problem(library);
  }
  return std::nullopt;
}

}  // namespace pelko
