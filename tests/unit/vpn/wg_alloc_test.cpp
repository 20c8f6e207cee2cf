// Sealing and opening transport packets allocates nothing: every heap
// allocation of the process (C++ and OpenSSL) is counted around them.

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "unit/vpn/wg_test_util.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void note_allocation() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* counted_malloc(std::size_t n, const char*, int) {
  note_allocation();
  return std::malloc(n);
}
void* counted_realloc(void* p, std::size_t n, const char*, int) {
  note_allocation();
  return std::realloc(p, n);
}
void counted_free(void* p, const char*, int) { std::free(p); }

// Before anything else runs, so that the library has not allocated yet.
bool g_openssl_hooked = [] { return CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1; }();

}  // namespace

void* operator new(std::size_t n) {
  note_allocation();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pelko::vpn {
namespace {

TEST(WgEngineAllocations, NonePerPacket) {
  ASSERT_TRUE(g_openssl_hooked) << "OpenSSL allocated before the hook was installed";
  testing::EnginePair p;
  ASSERT_TRUE(p.handshake());
  testing::Packet packet = testing::ipv4_packet(1400);
  std::vector<std::uint8_t> datagram(2048), plain(2048);
  // Warm up: the first packets may set up lazily created library state.
  for (int i = 0; i < 4; ++i) {
    WgResult sealed = p.a->encapsulate(packet, datagram);
    ASSERT_EQ(p.b->decapsulate(sealed.data, plain).outcome, WgOutcome::WriteToTunnelV4);
  }
  g_allocations = 0;
  g_counting = true;
  int delivered = 0;
  for (int i = 0; i < 1000; ++i) {
    WgResult sealed = p.a->encapsulate(packet, datagram);
    WgResult opened = p.b->decapsulate(sealed.data, plain);
    delivered += opened.outcome == WgOutcome::WriteToTunnelV4;
    WgResult back = p.b->encapsulate(packet, datagram);
    delivered += p.a->decapsulate(back.data, plain).outcome == WgOutcome::WriteToTunnelV4;
  }
  g_counting = false;
  EXPECT_EQ(delivered, 2000);
  EXPECT_EQ(g_allocations.load(), 0);

  // The counting itself works: a handshake allocates (library contexts).
  g_counting = true;
  WgResult init = p.a->format_handshake_initiation(datagram, true);
  g_counting = false;
  EXPECT_EQ(init.outcome, WgOutcome::WriteToNetwork);
  EXPECT_GT(g_allocations.load(), 0);
}

}  // namespace
}  // namespace pelko::vpn
