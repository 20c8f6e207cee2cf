#pragma once
// Random numbers that keys are not made of: DNS query ids, local ports, the
// TCP/IP stack's sequence numbers, record ids, temporary file names. They
// come from the kernel (getrandom), so that they cannot be guessed from
// outside and no library has to be opened for them; keys and ciphers use
// OpenSSL's generator. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace pelko {

// Fills `out` with `n` random bytes, allocating nothing while getrandom
// works. Where the kernel refuses (no getrandom, a seccomp filter), an engine
// made on that first need and seeded from std::random_device (and the clocks,
// ids and addresses) fills them instead; should even that engine not be made,
// a generator over those local values does. It never fails.
void random_bytes(void* out, std::size_t n) noexcept;

template <class T>
  requires std::is_integral_v<T>
T random_value() noexcept {
  T value{};
  random_bytes(&value, sizeof value);
  return value;
}

// random_bytes as a standard uniform random bit generator, for the
// <random> distributions.
struct SystemRandom {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const noexcept { return random_value<result_type>(); }
};

}  // namespace pelko
