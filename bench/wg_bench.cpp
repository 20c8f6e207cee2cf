// WireGuard transport cost: sealing (encapsulate) and opening (decapsulate)
// 1400-byte IP packets on one core, with an established session between two
// engines in this process. items_per_second is packets per second per core.
//
//   build/release/bench/wg_bench --benchmark_min_time=1 --benchmark_repetitions=3
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "vpn/wg_engine.hpp"

namespace {

using pelko::vpn::WgEngine;
using pelko::vpn::WgOutcome;
using pelko::vpn::WgPeerKeys;

constexpr std::size_t kPacketSize = 1400;

struct Session {
  std::unique_ptr<WgEngine> a, b;
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kPacketSize, 0x5A);

  Session() {
    pelko::vpn::crypto::Key ka, kb;
    pelko::vpn::crypto::x25519_generate(ka);
    pelko::vpn::crypto::x25519_generate(kb);
    WgPeerKeys keys_a, keys_b;
    keys_a.private_key = ka;
    keys_b.private_key = kb;
    if (!pelko::vpn::crypto::x25519_public(kb, keys_a.peer_public) ||
        !pelko::vpn::crypto::x25519_public(ka, keys_b.peer_public)) {
      throw std::runtime_error("keys");
    }
    a = std::make_unique<WgEngine>(keys_a);
    b = std::make_unique<WgEngine>(keys_b);
    std::vector<std::uint8_t> m1(2048), m2(2048), m3(2048);
    auto init = a->format_handshake_initiation(m1, true);
    auto response = b->decapsulate(init.data, m2);
    auto keepalive = a->decapsulate(response.data, m3);
    if (b->decapsulate(keepalive.data, m1).outcome != WgOutcome::Done || !a->has_session()) {
      throw std::runtime_error("handshake");
    }
    packet[0] = 0x45;
    packet[2] = kPacketSize >> 8;
    packet[3] = kPacketSize & 0xFF;
  }
};

void BM_Encapsulate1400(benchmark::State& state) {
  Session s;
  std::vector<std::uint8_t> out(2048);
  for (auto _ : state) {
    auto r = s.a->encapsulate(s.packet, out);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketSize));
}

void BM_Decapsulate1400(benchmark::State& state) {
  Session s;
  // Each datagram opens once (replay window), so batches are sealed ahead
  // with the clock stopped.
  constexpr std::size_t kBatch = 4096;
  const std::size_t size = WgEngine::encapsulated_size(kPacketSize);
  std::vector<std::uint8_t> batch(kBatch * size), out(2048);
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (std::size_t i = 0; i < kBatch; ++i) {
        s.a->encapsulate(s.packet, std::span<std::uint8_t>(batch.data() + i * size, size));
      }
      next = 0;
      state.ResumeTiming();
    }
    auto r = s.b->decapsulate(std::span<const std::uint8_t>(batch.data() + next++ * size, size), out);
    if (r.outcome != WgOutcome::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketSize));
}

}  // namespace

BENCHMARK(BM_Encapsulate1400);
BENCHMARK(BM_Decapsulate1400);
BENCHMARK_MAIN();
