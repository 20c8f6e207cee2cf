#pragma once
// Giving heap memory back after a peak. glibc's allocator keeps what a busy
// period freed in its arenas (one per thread that allocates), so a worker
// that served a burst of connections stays at its peak size long after they
// ended. A periodic check looks at the heap every few seconds and, once
// the heap in use has fallen from its peak and stopped falling or growing,
// returns the free pages to the system (malloc_trim).

#include <chrono>
#include <cstddef>
#include <functional>

#include "common/error.hpp"

namespace pelko::platform {

// The allocator's figures (bytes handed out, heap and mapped blocks; bytes
// it holds free in its arenas) and the process's resident size.
struct HeapFigures {
  std::size_t in_use = 0;
  std::size_t held_free = 0;
  std::size_t resident = 0;
};
HeapFigures heap_figures() noexcept;

// When a check trims. Never while the heap in use grows (by more than 1/16
// since the previous check), nor with less than kMinHeldFree held free.
// Otherwise when, since the last trim, either the resident size grew by
// kMinGrowth (a burst came and went between two checks, or a load settled)
// or the heap in use fell to 3/4. A steady load is trimmed once when it
// settles and then left alone, so its freed memory is reused rather than
// given back and faulted in again.
class TrimPolicy {
 public:
  static constexpr std::size_t kMinHeldFree = std::size_t{4} << 20;
  static constexpr std::size_t kMinGrowth = std::size_t{4} << 20;
  bool should_trim(const HeapFigures& now) noexcept;
  // The figures just after a trim.
  void trimmed(const HeapFigures& after) noexcept;

 private:
  bool started_ = false;
  std::size_t previous_in_use_ = 0;
  HeapFigures last_trim_;
};

// Returns the free memory of every arena to the system; true when some was.
bool trim_heap() noexcept;

// One check: runs `release_caches` (when given), then trims when the policy
// or the release says so. For a caller that checks from a timer of its own.
void check_heap(TrimPolicy& policy, const std::function<bool()>& release_caches);

// Starts the check on a thread of its own, every `period`, for the rest of
// the process. Later calls do nothing. `release_caches`, when given, runs
// first at every check and frees what the program keeps for reuse but has
// not used for a while; when it says it freed something, the check trims.
// A thread that cannot start is the error; a later call tries again.
Result<void> start_heap_trimmer(std::function<bool()> release_caches = {},
                        std::chrono::milliseconds period = std::chrono::seconds(10));

}  // namespace pelko::platform
