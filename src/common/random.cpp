#include "common/random.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace pelko {
namespace {

// splitmix64: a generator that needs no memory of its own and cannot fail.
std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// What this process can tell without a device: the clocks, its process and
// thread ids, and addresses (a local, a static, this function), which
// address space randomisation makes differ from one run to the next.
std::uint64_t local_entropy() noexcept {
  static int anchor = 0;
  int on_stack = 0;
  std::uint64_t mixed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::uint64_t word = mixed;
  for (const std::uint64_t part :
       {static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(::getpid()), static_cast<std::uint64_t>(::pthread_self()),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor)),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local_entropy))}) {
    word ^= part;
    mixed ^= splitmix64(word);
  }
  return mixed;
}

// The engine for when getrandom refuses, seeded with the whole of a seed
// sequence: eight words of std::random_device, with what local_entropy
// gives in place of any the device cannot give, and local_entropy besides.
// Null when it cannot be built (no memory).
std::mt19937_64* build_engine() noexcept {
  try {
    std::array<std::uint32_t, 12> words{};
    std::size_t from_device = 0;
    try {
      std::random_device device;
      for (; from_device < 8; ++from_device) words[from_device] = device();
    } catch (...) {
      // No device: the local words stand in for the rest.
    }
    std::uint64_t local = local_entropy();
    for (std::size_t i = from_device; i < words.size(); ++i) words[i] = static_cast<std::uint32_t>(splitmix64(local));
    std::seed_seq seeds(words.begin(), words.end());
    return new std::mt19937_64(seeds);
  } catch (...) {
    return nullptr;
  }
}

// One engine for the process, made on the first call that needs it and kept:
// a kernel that refuses getrandom once refuses it every time.
std::mutex g_engine_mutex;
std::mt19937_64* g_engine = nullptr;

// Fills `n` bytes with the words `next` gives.
template <typename Next>
void fill_words(unsigned char* p, std::size_t n, Next next) noexcept {
  while (n > 0) {
    const std::uint64_t word = next();
    const std::size_t take = n < sizeof word ? n : sizeof word;
    std::memcpy(p, &word, take);
    p += take;
    n -= take;
  }
}

// Fills what getrandom left from the process's engine, or, should it not be
// there (no memory to make it, no lock), from splitmix64 over local entropy.
void fill_without_getrandom(unsigned char* p, std::size_t n) noexcept {
  try {
    const std::lock_guard lock(g_engine_mutex);
    if (g_engine == nullptr) g_engine = build_engine();
    if (g_engine != nullptr) {
      fill_words(p, n, [] { return (*g_engine)(); });
      return;
    }
  } catch (...) {
    // The lock could not be taken: the last resort below.
  }
  thread_local std::uint64_t state = local_entropy();
  fill_words(p, n, [] { return splitmix64(state); });
}

}  // namespace

void random_bytes(void* out, std::size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(out);
  const int saved_errno = errno;
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (n > 0) fill_without_getrandom(p, n);
  errno = saved_errno;
}

}  // namespace pelko
