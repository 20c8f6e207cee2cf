// WireGuard datagrams through the VPN worker's engine, with fixed keys:
// handshake initiations, responses and cookie replies, transport data and
// keepalives, packets that wait for a session, and the timers' schedule.
// The engine under test ("ours") talks to a second engine that plays the
// peer honestly; the input is a script of steps, each of which can corrupt
// the datagram on its way to our engine, or hand it raw bytes. What our
// engine decrypts goes into the VPN worker's TCP/IP stack, as in the worker,
// and what the stack answers goes back through our engine to the peer; it
// must go to a host that sent the stack a packet, or that the stack was told
// to reach, and every datagram the stack delivers is as long as its UDP
// Length says (which is never longer than one packet carries).
//
// In fragment mode (bit 0x80 of the first byte; PELKO_FUZZ_FRAGMENTS=1 sets
// it in every input the fuzzer makes) the peer's transport data are packets
// to the stack's own address, cut into valid fragments (in or out of order,
// cut again, nested, brought to a size limit first), each sealed by the
// peer: what lies behind the decryption and the stack's reassembly is
// reached. A UDP datagram's Length covers its IP payload, unless the step
// keeps it as fuzzed (and its checksum over the datagram, or over the whole
// IP payload).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "lwip_hooks.hpp"
#include "vpn/netstack.hpp"
#include "vpn/wg_crypto.hpp"
#include "vpn/wg_engine.hpp"

namespace {

using namespace pelko;
using namespace pelko::vpn;
using Datagram = std::vector<std::uint8_t>;

std::chrono::nanoseconds g_now{std::chrono::hours(1)};
std::chrono::system_clock::time_point g_wall{std::chrono::seconds(1767225600)};

struct Keys {
  crypto::Key ours_private, peer_private;
  std::array<std::uint8_t, 32> ours_public{}, peer_public{};
  crypto::Key preshared;
  Keys() {
    for (std::size_t i = 0; i < 32; ++i) {
      ours_private.bytes[i] = static_cast<std::uint8_t>(0x11 + i);
      peer_private.bytes[i] = static_cast<std::uint8_t>(0x71 + 3 * i);
      preshared.bytes[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    }
    ours_private.bytes[0] &= 248;
    ours_private.bytes[31] = (ours_private.bytes[31] & 127) | 64;
    peer_private.bytes[0] &= 248;
    peer_private.bytes[31] = (peer_private.bytes[31] & 127) | 64;
    if (!crypto::x25519_public(ours_private, ours_public) || !crypto::x25519_public(peer_private, peer_public)) {
      std::abort();
    }
  }
};

WgEngineOptions options(std::uint32_t load) {
  WgEngineOptions o;
  o.clock = [] { return g_now; };
  o.wall_clock = [] { return g_wall; };
  o.handshakes_per_second_before_load = load;
  return o;
}

Datagram bytes_of(const WgResult& r) { return Datagram(r.data.begin(), r.data.end()); }

constexpr std::uint8_t kFragmentMode = 0x80;  // of the first byte

const IpAddress kOwn4 = *IpAddress::parse("10.9.0.2");
const IpAddress kPeer4 = *IpAddress::parse("10.9.0.1");
const IpAddress kOwn6 = *IpAddress::parse("fd00::2");
const IpAddress kPeer6 = *IpAddress::parse("fd00::1");

// Corrupts one byte when the script says so.
void corrupt(fuzz::Input& in, Datagram& datagram) {
  const std::uint8_t mask = in.u8();
  const std::uint8_t at = in.u8();
  if (mask != 0 && !datagram.empty()) datagram[at % datagram.size()] ^= mask;
}

// An IP packet from the script: a valid-looking IPv4 or IPv6 header length
// field over fuzzed bytes.
Datagram ip_packet(fuzz::Input& in) {
  auto body = in.bytes(in.u16() % 1500);
  Datagram p(body.begin(), body.end());
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    p[4] = static_cast<std::uint8_t>((p.size() - 40) >> 8);
    p[5] = static_cast<std::uint8_t>(p.size() - 40);
  } else if (p.size() >= 20) {
    p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0F));
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  fuzz::Input in(data, size);
  const std::uint8_t setup = in.u8();
  WgPeerKeys ok;
  ok.private_key = keys.ours_private;
  ok.peer_public = keys.peer_public;
  WgPeerKeys pk;
  pk.private_key = keys.peer_private;
  pk.peer_public = keys.ours_public;
  if (setup & 1) {
    ok.preshared_key = keys.preshared;
    pk.preshared_key = keys.preshared;
  }
  if (setup & 2) ok.persistent_keepalive = 25;
  WgEngine ours(ok, options((setup & 4) ? 0 : 64));
  WgEngine peer(pk, options((setup & 8) ? 0 : 64));
  static const WgSource kSource{{192, 0, 2, 7}, 4, 51820};

  // Room for the largest packet the peer seals (a 64 KiB datagram that could not be cut).
  std::vector<std::uint8_t> out(0x10000), back(4096);
  // The worker's stack, on 10.9.0.2/24 and fd00::2/64, with a bound UDP
  // socket and a connection of its own under way; what it emits is collected.
  std::vector<Datagram> emitted;
  fuzz::Correspondents hosts;  // whom the stack may send to
  hosts.add({kPeer4.bytes.data(), kPeer4.size()});
  hosts.add({kPeer6.bytes.data(), kPeer6.size()});
  fuzz::UdpLengths udp_lengths;  // what the UDP socket's datagrams must be
  constexpr std::uint64_t kUdpToken = 1;
  std::optional<NetStack> stack;
  stack.emplace(
      [&](std::span<const std::uint8_t> p) {
        hosts.check_destination(p);
        emitted.emplace_back(p.begin(), p.end());
      },
      [&](std::uint64_t token) {
        if (token == kUdpToken) udp_lengths.woken();
      });
  if (stack->set_addresses({{kOwn4, 24}, {kOwn6, 64}})) std::abort();
  stack->set_default_route_v4(kPeer4);
  stack->set_default_route_v6(kPeer6);
  // As the worker's relay: a 64 KiB datagram fits.
  std::unique_ptr<StackUdp> udp = stack->udp_socket(kUdpToken, 8, 65536);
  std::unique_ptr<StackTcp> tcp = stack->tcp_socket(2);
  if (!udp->bind(5353) || tcp->connect({(setup & 0x10) ? kPeer6 : kPeer4, 80}, 40000) != StackTcp::ConnectResult::Ok) {
    std::abort();
  }
  // What the stack emitted leaves through our engine to the peer.
  auto send_emitted = [&] {
    stack->flush();
    std::vector<Datagram> packets = std::move(emitted);
    emitted.clear();
    for (const Datagram& packet : packets) {
      std::vector<std::uint8_t> sealed_out(WgEngine::encapsulated_size(packet.size()));
      WgResult sealed = ours.encapsulate(packet, sealed_out);
      if (sealed.outcome == WgOutcome::WriteToNetwork) {
        Datagram datagram = bytes_of(sealed);
        (void)peer.decapsulate(datagram, back);
      }
    }
  };
  auto to_ours = [&](const Datagram& datagram) {
    WgResult r = ours.decapsulate(datagram, out, kSource);
    if (r.outcome == WgOutcome::WriteToNetwork) {
      // Our answer (a response, a cookie reply, a keepalive, queued data) to the peer.
      Datagram answer = bytes_of(r);
      (void)peer.decapsulate(answer, back);
    }
    if (!r.data.empty() && r.data.data() != out.data()) std::abort();
    if (r.outcome == WgOutcome::WriteToTunnelV4 || r.outcome == WgOutcome::WriteToTunnelV6) {
      hosts.note_source(r.data);
      stack->input(r.data);
    }
    return r;
  };
  const bool fragments = setup & kFragmentMode;
  std::uint32_t fragment_id = 1;

  int steps = 0;
  while (!in.empty() && steps++ < 64) {
    switch (in.u8() % 6) {
      case 0: {  // raw bytes from the network
        auto raw = in.bytes(in.u16() % 2048);
        to_ours(Datagram(raw.begin(), raw.end()));
        break;
      }
      case 1: {  // we initiate; the peer's response may be corrupted
        WgResult init = ours.format_handshake_initiation(out, true);
        if (init.outcome != WgOutcome::WriteToNetwork) break;
        Datagram datagram = bytes_of(init);
        WgResult response = peer.decapsulate(datagram, back);
        if (response.outcome != WgOutcome::WriteToNetwork) break;
        Datagram answer = bytes_of(response);
        corrupt(in, answer);
        to_ours(answer);
        break;
      }
      case 2: {  // the peer initiates
        WgResult init = peer.format_handshake_initiation(back, true);
        if (init.outcome != WgOutcome::WriteToNetwork) break;
        Datagram datagram = bytes_of(init);
        corrupt(in, datagram);
        to_ours(datagram);
        break;
      }
      case 3: {  // transport data from the peer
        if (fragments) {  // a packet for the stack, in fragments
          const std::uint8_t kind = in.u8();
          const bool v6 = kind & 1;
          const auto udp_length = static_cast<fuzz::UdpLength>((kind >> 1) % 3);
          Datagram packet = ip_packet(in);
          const fuzz::FragmentPlan plan = fuzz::fragment_plan(in);
          fuzz::grow_to_limit(packet, v6, plan);
          const IpAddress& from = v6 ? kPeer6 : kPeer4;
          const IpAddress& to = v6 ? kOwn6 : kOwn4;
          fuzz::seal_ip_packet(packet, v6, {from.bytes.data(), from.size()}, {to.bytes.data(), to.size()},
                               udp_length);
          for (const Datagram& fragment : fuzz::cut_into_fragments(packet, plan, fragment_id)) {
            // A datagram that could not be cut stays whole: past 64 KiB no
            // tunnel datagram carries it.
            if (fragment.size() > 0xFFFF) continue;
            std::vector<std::uint8_t> sealed_back(WgEngine::encapsulated_size(fragment.size()));
            WgResult sealed = peer.encapsulate(fragment, sealed_back);
            if (sealed.outcome == WgOutcome::WriteToNetwork) to_ours(bytes_of(sealed));
          }
          break;
        }
        Datagram packet = ip_packet(in);
        WgResult sealed = peer.encapsulate(packet, back);
        if (sealed.outcome != WgOutcome::WriteToNetwork) break;
        Datagram datagram = bytes_of(sealed);
        corrupt(in, datagram);
        WgResult r = to_ours(datagram);
        if (r.outcome == WgOutcome::WriteToTunnelV4 || r.outcome == WgOutcome::WriteToTunnelV6) {
          if (r.data.size() > packet.size()) std::abort();
        }
        break;
      }
      case 4: {  // a packet we send
        Datagram packet = ip_packet(in);
        WgResult sealed = ours.encapsulate(packet, out);
        if (sealed.outcome == WgOutcome::WriteToNetwork) {
          Datagram datagram = bytes_of(sealed);
          (void)peer.decapsulate(datagram, back);
        }
        break;
      }
      default: {  // time passes; the timers that fell due run until they are done
        const std::uint8_t seconds = in.u8();
        g_now += std::chrono::seconds(seconds);
        g_wall += std::chrono::seconds(seconds);
        for (int round = 0;; ++round) {
          WgResult r = ours.update_timers(out);
          if (r.outcome != WgOutcome::WriteToNetwork) break;
          if (round == 8) std::abort();  // timers that never settle would spin the loop
          Datagram datagram = bytes_of(r);
          (void)peer.decapsulate(datagram, back);
        }
        // Once they ran, nothing is due before the time the engine names.
        if (ours.next_timer() <= std::chrono::nanoseconds(0)) std::abort();
        (void)peer.update_timers(back);
        break;
      }
    }
    // Packets that waited for a session go once it is there, never more than the bound.
    if (ours.staged_packets() > WgEngine::kStagedLimit) std::abort();
    for (WgResult r = ours.next_staged(out); r.outcome != WgOutcome::Done; r = ours.next_staged(out)) {
      if (r.outcome != WgOutcome::WriteToNetwork) std::abort();
      Datagram datagram = bytes_of(r);
      (void)peer.decapsulate(datagram, back);
    }
    send_emitted();
    while (const auto datagram = udp->receive()) {
      fuzz::check_delivered_datagram(datagram->source.address.v6, datagram->payload.size());
      udp_lengths.check(datagram->payload.size());
    }
    // Replayed initiations need a later timestamp.
    g_wall += std::chrono::milliseconds(50);
    g_now += std::chrono::milliseconds(1);
  }
  // Datagrams still being reassembled time out now, so that each run starts
  // from the same state; then the stack goes, and connections left in
  // time-wait with it.
  for (int tick = 0; tick < 256; ++tick) {
    ip_reass_tmr();
    ip6_reass_tmr();
  }
  udp.reset();
  tcp.reset();
  stack.reset();
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int) {
  return fuzz::mutate_in_mode(data, size, max_size, kFragmentMode);
}
