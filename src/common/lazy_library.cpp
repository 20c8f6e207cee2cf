#include "common/lazy_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace pelko {
namespace {

std::mutex g_bind_mutex;

// Nothing of the program can go on without the library: one line that names
// it, and the end of the process (as when the dynamic loader misses it).
[[noreturn]] void cannot_bind(const LazyLibrary* library, const char* what) {
  std::fprintf(stderr, "pelko-proxy: cannot use %s: %s\n", library->soname, what != nullptr ? what : "unknown error");
  std::fflush(stderr);
  ::_exit(127);
}

}  // namespace

extern "C" void pelko_lazy_bind(const LazyLibrary* library) {
  std::lock_guard lock(g_bind_mutex);
  // Never closed: what the library hands out lives until the process ends.
  void* handle = ::dlopen(library->soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) cannot_bind(library, ::dlerror());
  for (std::size_t i = 0; i < library->count; ++i) {
    const LazyFunction& f = library->functions[i];
    void* real = ::dlsym(handle, f.name);
    if (real == nullptr) cannot_bind(library, ::dlerror());
    __atomic_store_n(f.slot, real, __ATOMIC_RELEASE);
  }
}

bool lazy_library_bound(const LazyLibrary& library) {
  if (library.count == 0) return false;
  void* first = __atomic_load_n(library.functions[0].slot, __ATOMIC_ACQUIRE);
  // An unbound slot points at its stub in this program, a bound one into
  // the library.
  Dl_info slot_info{}, own_info{};
  if (::dladdr(first, &slot_info) == 0 || ::dladdr(reinterpret_cast<void*>(&pelko_lazy_bind), &own_info) == 0) {
    return false;
  }
  return slot_info.dli_fbase != own_info.dli_fbase;
}

}  // namespace pelko
