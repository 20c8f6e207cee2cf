#include "relay/relay_buffers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace pelko::relay {

namespace {

std::atomic<std::uint64_t> g_buffers_lent{0};
std::atomic<std::uint64_t> g_buffers_allocated{0};

std::uint8_t* allocate_relay_buffer() {
  // Left uninitialised: only the pages a read touches become resident.
  auto* buffer = new std::uint8_t[kRelayBuffer];
  g_buffers_allocated.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void free_relay_buffer(std::uint8_t* buffer) noexcept {
  if (buffer == nullptr) return;
  delete[] buffer;
  g_buffers_allocated.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The free buffer one thread keeps. Its thread takes and returns it with an
// atomic exchange, and so does a release from any other thread: whoever takes
// it owns it, so a buffer is never freed while a direction uses it.
struct PoolSlot {
  std::atomic<std::uint8_t*> buffer{nullptr};
  std::atomic<std::int64_t> returned_ns{0};
};

// Every live thread's slot, for release_idle_relay_buffers.
std::mutex g_slots_mutex;
std::vector<PoolSlot*> g_slots;

// Set once the thread's pool is gone (thread exit): a buffer given back
// afterwards is freed at once.
thread_local bool t_pool_gone = false;

struct BufferPool {
  PoolSlot slot;
  BufferPool() {
    std::lock_guard lock(g_slots_mutex);
    g_slots.push_back(&slot);
  }
  ~BufferPool() {
    t_pool_gone = true;
    {
      std::lock_guard lock(g_slots_mutex);
      std::erase(g_slots, &slot);
    }
    free_relay_buffer(slot.buffer.exchange(nullptr));
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
};
thread_local BufferPool t_pool;

}  // namespace

BufferLease::BufferLease() {
  if (!t_pool_gone) buffer_ = t_pool.slot.buffer.exchange(nullptr, std::memory_order_acquire);
  if (buffer_ == nullptr) buffer_ = allocate_relay_buffer();
  g_buffers_lent.fetch_add(1, std::memory_order_relaxed);
}

BufferLease::~BufferLease() {
  g_buffers_lent.fetch_sub(1, std::memory_order_relaxed);
  if (!t_pool_gone) {
    t_pool.slot.returned_ns.store(steady_now_ns(), std::memory_order_relaxed);
    std::uint8_t* empty = nullptr;
    if (t_pool.slot.buffer.compare_exchange_strong(empty, buffer_, std::memory_order_release)) return;
  }
  free_relay_buffer(buffer_);
}

RelayBufferCounts relay_buffer_counts() noexcept {
  return {g_buffers_lent.load(std::memory_order_relaxed), g_buffers_allocated.load(std::memory_order_relaxed)};
}

std::size_t release_idle_relay_buffers(std::chrono::nanoseconds idle) noexcept {
  const std::int64_t newest = steady_now_ns() - idle.count();
  std::size_t released = 0;
  std::lock_guard lock(g_slots_mutex);
  for (PoolSlot* slot : g_slots) {
    if (slot->buffer.load(std::memory_order_relaxed) == nullptr) continue;
    if (slot->returned_ns.load(std::memory_order_relaxed) > newest) continue;
    // Its thread may have taken it, or put back a fresh one, since the
    // checks: the exchange decides, and at worst a buffer just returned goes.
    if (std::uint8_t* buffer = slot->buffer.exchange(nullptr, std::memory_order_acquire)) {
      free_relay_buffer(buffer);
      ++released;
    }
  }
  return released;
}

}  // namespace pelko::relay
