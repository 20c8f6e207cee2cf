#include "platform/memory_trim.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/thread_start.hpp"

namespace pelko::platform {

using log::target::app;

namespace {

std::size_t resident_bytes() noexcept {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long size = 0, resident = 0;
  if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

HeapFigures heap_figures() noexcept {
  const struct mallinfo2 m = ::mallinfo2();
  return HeapFigures{m.uordblks + m.hblkhd, m.fordblks, resident_bytes()};
}

bool TrimPolicy::should_trim(const HeapFigures& now) noexcept {
  if (!started_) {
    started_ = true;
    previous_in_use_ = now.in_use;
    last_trim_ = now;
    return false;
  }
  const std::size_t previous = std::exchange(previous_in_use_, now.in_use);
  if (now.in_use > previous + previous / 16) return false;
  if (now.held_free < kMinHeldFree) return false;
  return now.resident >= last_trim_.resident + kMinGrowth || now.in_use <= last_trim_.in_use / 4 * 3;
}

void TrimPolicy::trimmed(const HeapFigures& after) noexcept {
  last_trim_ = after;
  previous_in_use_ = after.in_use;
}

bool trim_heap() noexcept { return ::malloc_trim(0) != 0; }

void check_heap(TrimPolicy& policy, const std::function<bool()>& release_caches) {
  const bool released = release_caches && release_caches();
  const HeapFigures before = heap_figures();
  // The policy sees every check, so that its figures stay current.
  if (!policy.should_trim(before) && !released) return;
  trim_heap();
  const HeapFigures after = heap_figures();
  policy.trimmed(after);
  LOG_DEBUG(app, "Heap trimmed: resident {} KiB -> {} KiB ({} KiB in use)", before.resident >> 10,
            after.resident >> 10, after.in_use >> 10);
}

Result<void> start_heap_trimmer(std::function<bool()> release_caches, std::chrono::milliseconds period) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return {};
  auto thread = start_named_thread("heap-trim", [release_caches = std::move(release_caches), period] {
    TrimPolicy policy;
    for (;;) {
      std::this_thread::sleep_for(period);
      (void)run_round([&] { check_heap(policy, release_caches); });
    }
  });
  if (!thread) {
    started.store(false);
    return thread.error();
  }
  // Detached: the process ends with _exit while it sleeps.
  thread->detach();
  return {};
}

}  // namespace pelko::platform
