#pragma once
// The large relay buffers of the tunnel's socket path: each event-loop
// thread keeps one free buffer for its next busy direction, and a direction
// borrows one only while it moves bytes without waiting, so an idle or
// stalled tunnel holds none.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelko::relay {

// The size of one relay buffer: measured on loopback, 1 MiB moves about a
// third more per second than 256 KiB and a fifth more than 512 KiB.
inline constexpr std::size_t kRelayBuffer = 1 << 20;

// A buffer borrowed for one burst of one direction; given back to the pool
// of the thread that ends the lease.
class BufferLease {
 public:
  BufferLease();
  ~BufferLease();
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  std::uint8_t* data() const noexcept { return buffer_; }

 private:
  std::uint8_t* buffer_ = nullptr;
};

// The relay buffers, over all threads.
struct RelayBufferCounts {
  std::uint64_t lent = 0;       // held by a direction that is moving bytes
  std::uint64_t allocated = 0;  // lent plus kept free in the threads' pools
};
RelayBufferCounts relay_buffer_counts() noexcept;

// Frees the free buffers the threads keep that have lain unused for at least
// `idle`, from any thread; returns how many. A worker calls it from its heap
// trimmer, so that after a peak the threads' buffers go back too.
std::size_t release_idle_relay_buffers(std::chrono::nanoseconds idle) noexcept;

}  // namespace pelko::relay
