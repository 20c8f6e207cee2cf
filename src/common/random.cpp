#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace pelko {
namespace {

// Allocated on a thread's first use only, so that threads that never need it
// do not carry its 2.5 KiB of state in their thread-local block.
std::mt19937_64& fallback_engine() {
  thread_local std::unique_ptr<std::mt19937_64> engine;
  if (!engine) engine = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *engine;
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
  errno = saved_errno;
  auto& engine = fallback_engine();
  while (n > 0) {
    const std::uint64_t word = engine();
    const std::size_t take = n < sizeof word ? n : sizeof word;
    std::memcpy(p, &word, take);
    p += take;
    n -= take;
  }
}

}  // namespace pelko
