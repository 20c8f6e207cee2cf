// WireGuard transport cost: sealing (encapsulate) and opening (decapsulate)
// 1400-byte IP packets on one core, with an established session between two
// engines in this process; and the same through the tunnel device with its
// system calls, on loopback sockets (the device's send path to a socket
// nobody reads, its receive path from datagrams sent to it in bursts of 64).
// items_per_second is packets per second per core.
//
//   build/release/bench/wg_bench --benchmark_min_time=1 --benchmark_repetitions=3
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vpn/wg_engine.hpp"
#include "vpn/wg_tunnel.hpp"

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

// A UDP socket on 127.0.0.1 with a port of its own, and its address.
pelko::UniqueFd loopback_socket(sockaddr_in& address) {
  pelko::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("socket");
  }
  return fd;
}

// The tunnel device of engine a, its peer endpoint a socket on loopback.
struct DeviceRig {
  Session session;
  pelko::UniqueFd peer_socket;
  sockaddr_in peer_address{}, device_address{};
  std::unique_ptr<pelko::vpn::TunnelDevice> device;

  DeviceRig() {
    peer_socket = loopback_socket(peer_address);
    pelko::vpn::PeerEndpoint endpoint;
    std::memcpy(&endpoint.address, &peer_address, sizeof peer_address);
    endpoint.length = sizeof peer_address;
    auto socket = loopback_socket(device_address);
    device = std::make_unique<pelko::vpn::TunnelDevice>(std::move(session.a), std::move(socket), endpoint);
  }
};

constexpr std::size_t kBurst = 64;

// Packets from the stack out to the peer; the peer never reads, so the
// kernel drops what its socket cannot hold after the send succeeded.
void BM_DeviceSend1400(benchmark::State& state) {
  DeviceRig rig;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurst; ++i) rig.device->transmit(rig.session.packet);
    pelko::vpn::wg_send_queued_packets(*rig.device);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBurst));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBurst * kPacketSize));
}

// Datagrams from the peer in bursts (sealed and sent with the clock
// stopped) into the stack's queue.
void BM_DeviceReceive1400(benchmark::State& state) {
  DeviceRig rig;
  const std::size_t size = WgEngine::encapsulated_size(kPacketSize);
  std::vector<std::uint8_t> sealed(size);
  std::int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto r = rig.session.b->encapsulate(rig.session.packet, sealed);
      ::sendto(rig.peer_socket.get(), r.data.data(), r.data.size(), 0,
               reinterpret_cast<const sockaddr*>(&rig.device_address), sizeof rig.device_address);
    }
    state.ResumeTiming();
    for (int calls = 0; rig.device->inbound().size() < kBurst && calls < 1000; ++calls) {
      pelko::vpn::wg_receive_datagrams(*rig.device);
    }
    delivered += static_cast<std::int64_t>(rig.device->inbound().size());
    rig.device->inbound().clear();
  }
  if (delivered != state.iterations() * static_cast<std::int64_t>(kBurst)) state.SkipWithError("datagrams lost");
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<std::int64_t>(kPacketSize));
}

}  // namespace

BENCHMARK(BM_Encapsulate1400);
BENCHMARK(BM_Decapsulate1400);
BENCHMARK(BM_DeviceSend1400);
BENCHMARK(BM_DeviceReceive1400);
BENCHMARK_MAIN();
