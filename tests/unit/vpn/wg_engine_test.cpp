// Our initiator against our responder on a hand-driven clock: handshake,
// transport, replay, bad datagrams, rekey, reject, keepalives, retries and
// cookie replies under load.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "unit/vpn/wg_test_util.hpp"

namespace pelko::vpn {
namespace {

using namespace std::chrono_literals;
using testing::EnginePair;
using testing::Packet;
using testing::bytes_of;
using testing::ipv4_packet;
using testing::ipv6_packet;

bool is_initiation(const WgResult& r) {
  return r.outcome == WgOutcome::WriteToNetwork && r.data.size() == WgEngine::kInitiationSize && r.data[0] == 1;
}
bool is_keepalive(const WgResult& r) {
  return r.outcome == WgOutcome::WriteToNetwork && r.data.size() == WgEngine::kKeepaliveSize && r.data[0] == 4;
}
bool is_error(const WgResult& r, WgError e) { return r.outcome == WgOutcome::Error && r.error == e; }

TEST(WgEngine, HandshakeAndTransport) {
  for (bool preshared : {true, false}) {
    EnginePair p(std::nullopt, 64, preshared);
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(p.a->handshakes_completed(), 1u);
    EXPECT_EQ(p.b->handshakes_completed(), 1u);

    Packet v4 = ipv4_packet(100);
    Packet sealed = p.seal(*p.a, v4);
    EXPECT_EQ(sealed.size(), 16u + 112u + 16u);  // padded to 16
    WgResult r = p.deliver(*p.b, sealed);
    ASSERT_EQ(r.outcome, WgOutcome::WriteToTunnelV4);
    EXPECT_EQ(bytes_of(r), v4);

    Packet v6 = ipv6_packet(1420);
    r = p.deliver(*p.a, p.seal(*p.b, v6));
    ASSERT_EQ(r.outcome, WgOutcome::WriteToTunnelV6);
    EXPECT_EQ(bytes_of(r), v6);
  }
}

TEST(WgEngine, ReplayWindow) {
  EnginePair p;
  ASSERT_TRUE(p.handshake());
  std::vector<Packet> sealed;
  for (int i = 0; i < 3; ++i) sealed.push_back(p.seal(*p.a, ipv4_packet(60, static_cast<std::uint8_t>(i))));

  // A forged copy is refused and leaves the counter unused.
  Packet forged = sealed[0];
  forged[20] ^= 0x40;
  EXPECT_TRUE(is_error(p.deliver(*p.b, forged), WgError::InvalidAeadTag));
  // Reordering inside the window is fine; a second copy is not.
  EXPECT_EQ(p.deliver(*p.b, sealed[2]).outcome, WgOutcome::WriteToTunnelV4);
  EXPECT_EQ(p.deliver(*p.b, sealed[0]).outcome, WgOutcome::WriteToTunnelV4);
  EXPECT_TRUE(is_error(p.deliver(*p.b, sealed[0]), WgError::DuplicateCounter));
  EXPECT_TRUE(is_error(p.deliver(*p.b, sealed[2]), WgError::DuplicateCounter));

  // Once the window has moved far beyond counter 1, it is refused unseen.
  Packet small = ipv4_packet(20);
  for (int i = 0; i < 8200; ++i) {
    ASSERT_EQ(p.deliver(*p.b, p.seal(*p.a, small)).outcome, WgOutcome::WriteToTunnelV4);
  }
  EXPECT_TRUE(is_error(p.deliver(*p.b, sealed[1]), WgError::DuplicateCounter));
}

TEST(WgEngine, BadDatagramsAreRejected) {
  EnginePair p;
  ASSERT_TRUE(p.handshake());
  Packet good = p.seal(*p.a, ipv4_packet(40));
  Packet wrong_index = good;
  wrong_index[4] ^= 0xFF;
  Packet reserved = good;
  reserved[1] = 1;
  Packet truncated(good.begin(), good.begin() + 31);
  Packet init = bytes_of(p.a->format_handshake_initiation(p.out, true));
  Packet init_long = init;
  init_long.push_back(0);
  Packet cookie(64, 0);
  cookie[0] = 3;

  const std::pair<Packet, WgError> cases[] = {
      {{}, WgError::InvalidPacket},
      {{4, 0, 0}, WgError::InvalidPacket},
      {{9, 0, 0, 0, 1, 2}, WgError::WrongPacketType},
      {reserved, WgError::WrongPacketType},
      {truncated, WgError::InvalidPacket},
      {wrong_index, WgError::WrongIndex},
      {init_long, WgError::InvalidPacket},
      {Packet(init.begin(), init.end() - 1), WgError::InvalidPacket},
      {cookie, WgError::WrongIndex},
      {Packet(92, 0), WgError::WrongPacketType},
  };
  for (const auto& [datagram, error] : cases) {
    WgResult r = p.deliver(*p.b, datagram);
    EXPECT_TRUE(is_error(r, error)) << datagram.size() << " -> " << wg_error_name(r.error);
  }

  // Payloads that are not IP packets, or whose length field overstates them.
  Packet not_ip(40, 0);
  Packet long_v4 = ipv4_packet(40);  // sealed padded to 48 bytes
  long_v4[3] = 49;
  for (const Packet& payload : {not_ip, long_v4}) {
    EXPECT_TRUE(is_error(p.deliver(*p.b, p.seal(*p.a, payload)), WgError::InvalidPacket));
  }

  // Random datagrams of every type and size: always an error, never a crash.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Packet d(rng() % 200);
    for (auto& c : d) c = static_cast<std::uint8_t>(rng());
    if (!d.empty()) d[0] = static_cast<std::uint8_t>(1 + rng() % 4);
    if (d.size() >= 4) d[1] = d[2] = d[3] = 0;
    EXPECT_EQ(p.deliver(*p.b, d).outcome, WgOutcome::Error);
  }
  // The session still works.
  EXPECT_EQ(p.deliver(*p.b, good).outcome, WgOutcome::WriteToTunnelV4);
}

TEST(WgEngine, HandshakeChecks) {
  EnginePair p;
  Packet init = bytes_of(p.a->format_handshake_initiation(p.out, true));

  // mac1 covers the whole message.
  for (std::size_t at : {std::size_t{10}, std::size_t{120}}) {
    Packet bad = init;
    bad[at] ^= 1;
    EXPECT_TRUE(is_error(p.deliver(*p.b, bad), WgError::InvalidMac));
  }
  // A correct mac1 (it needs only public keys) over garbage fails decryption.
  Packet forged = init;
  forged[50] ^= 1;
  testing::put_mac1(forged, p.b_keys.public_key);
  EXPECT_TRUE(is_error(p.deliver(*p.b, forged), WgError::InvalidAeadTag));

  // An initiation from a key the responder does not know.
  EnginePair stranger;
  WgPeerKeys keys;
  keys.private_key = stranger.a_keys.private_key;
  keys.peer_public = p.b_keys.public_key;
  WgEngine other(keys, p.clock.options());
  Packet other_init = bytes_of(other.format_handshake_initiation(p.out, true));
  EXPECT_TRUE(is_error(p.deliver(*p.b, other_init), WgError::WrongKey));

  // The real one is answered once; a replay of it (even later) is not.
  EXPECT_EQ(p.deliver(*p.b, init).data.size(), WgEngine::kResponseSize);
  p.clock.advance(1s);
  EXPECT_TRUE(is_error(p.deliver(*p.b, init), WgError::InvalidTimestamp));
  // Initiations closer together than 20 ms are dropped.
  p.clock.advance(1s);
  Packet second = bytes_of(p.a->format_handshake_initiation(p.out, true));
  p.clock.advance(5ms);
  Packet third = bytes_of(p.a->format_handshake_initiation(p.out, true));
  EXPECT_EQ(p.deliver(*p.b, second).data.size(), WgEngine::kResponseSize);
  EXPECT_TRUE(is_error(p.deliver(*p.b, third), WgError::HandshakeFlood));
  // A response to an initiation that is no longer pending is refused.
  p.clock.advance(1s);
  Packet response = bytes_of(p.deliver(*p.b, bytes_of(p.a->format_handshake_initiation(p.out, true))));
  ASSERT_EQ(response.size(), WgEngine::kResponseSize);
  p.a->format_handshake_initiation(p.out, true);  // a newer initiation replaces it
  EXPECT_TRUE(is_error(p.deliver(*p.a, response), WgError::WrongIndex));
  // Too small an output buffer is an error, not an overflow.
  std::array<std::uint8_t, 100> small{};
  EXPECT_TRUE(is_error(p.a->format_handshake_initiation(small, true), WgError::DestinationBufferTooSmall));
}

TEST(WgEngine, EncapsulateWithoutSessionStartsHandshake) {
  EnginePair p;
  Packet first = ipv4_packet(80, 1), second = ipv4_packet(90, 2);
  WgResult r = p.a->encapsulate(first, p.out);
  ASSERT_TRUE(is_initiation(r));
  Packet init = bytes_of(r);
  // While that initiation is young, nothing more goes out; packets wait.
  EXPECT_EQ(p.a->encapsulate(second, p.out).outcome, WgOutcome::Done);
  EXPECT_EQ(p.a->format_handshake_initiation(p.out, false).outcome, WgOutcome::Done);
  EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
  EXPECT_EQ(p.a->staged_packets(), 2u);
  EXPECT_EQ(p.a->next_staged(p.out).outcome, WgOutcome::Done);  // no session yet
  Packet response = bytes_of(p.deliver(*p.b, init));
  EXPECT_TRUE(is_keepalive(p.deliver(*p.a, response)));
  // Once the session is there, the waiting packets go out in order, once.
  for (const Packet& expected : {first, second}) {
    WgResult sealed = p.a->next_staged(p.out);
    ASSERT_EQ(sealed.outcome, WgOutcome::WriteToNetwork);
    WgResult opened = p.deliver(*p.b, bytes_of(sealed));
    ASSERT_EQ(opened.outcome, WgOutcome::WriteToTunnelV4);
    EXPECT_EQ(bytes_of(opened), expected);
  }
  EXPECT_EQ(p.a->next_staged(p.out).outcome, WgOutcome::Done);
  EXPECT_EQ(p.a->staged_packets(), 0u);
}

// After the keys expired (no traffic for longer than the reject time), the
// packet that starts the new handshake is not lost, and the responder's
// packets wait until the initiator confirms the new keys.
TEST(WgEngine, PacketsWaitAcrossExpiryBothWays) {
  EnginePair p;
  ASSERT_TRUE(p.handshake());
  p.clock.advance(181s);
  Packet syn = ipv4_packet(60, 7), answer = ipv4_packet(70, 8);
  const WgResult init_result = p.a->encapsulate(syn, p.out);
  ASSERT_TRUE(is_initiation(init_result));
  const Packet init = bytes_of(init_result);
  // b has no usable keys either: its own initiation is lost on the way.
  EXPECT_TRUE(is_initiation(p.b->encapsulate(answer, p.out)));
  EXPECT_EQ(p.b->staged_packets(), 1u);
  Packet response = bytes_of(p.deliver(*p.b, init));
  ASSERT_EQ(response.size(), WgEngine::kResponseSize);
  EXPECT_EQ(p.b->next_staged(p.out).outcome, WgOutcome::Done);  // b's new keys are not confirmed yet
  Packet keepalive = bytes_of(p.deliver(*p.a, response));
  WgResult sealed = p.a->next_staged(p.out);
  ASSERT_EQ(sealed.outcome, WgOutcome::WriteToNetwork);
  EXPECT_EQ(p.deliver(*p.b, keepalive).outcome, WgOutcome::Done);
  EXPECT_EQ(bytes_of(p.deliver(*p.b, bytes_of(sealed))), syn);
  WgResult back = p.b->next_staged(p.out);
  ASSERT_EQ(back.outcome, WgOutcome::WriteToNetwork);
  EXPECT_EQ(bytes_of(p.deliver(*p.a, bytes_of(back))), answer);
}

TEST(WgEngine, WaitingPacketsAreBoundedAndDroppedOnGivingUp) {
  EnginePair p;
  const std::size_t sent = WgEngine::kStagedLimit + 44;
  for (std::size_t i = 0; i < sent; ++i) p.a->encapsulate(ipv4_packet(40 + i % 200, static_cast<std::uint8_t>(i)), p.out);
  ASSERT_EQ(p.a->staged_packets(), WgEngine::kStagedLimit);
  // The oldest went first: the first one out is number 44.
  Packet init = bytes_of(p.a->format_handshake_initiation(p.out, true));
  ASSERT_TRUE(p.deliver(*p.a, bytes_of(p.deliver(*p.b, init))).outcome == WgOutcome::WriteToNetwork);
  WgResult oldest = p.a->next_staged(p.out);
  EXPECT_EQ(bytes_of(p.deliver(*p.b, bytes_of(oldest))), ipv4_packet(40 + 44, 44));

  // Without an answer, the retries give up after 90 s and take the waiting packets with them.
  EnginePair q;
  q.a->encapsulate(ipv4_packet(60), q.out);
  for (int i = 0; i < 100 && q.a->staged_packets() > 0; ++i) {
    q.clock.advance(1s);
    q.a->update_timers(q.out);
  }
  EXPECT_EQ(q.a->staged_packets(), 0u);
  EXPECT_GE(q.clock.now, std::chrono::nanoseconds(1000s + 90s));
}

TEST(WgEngine, RekeyAfter120Seconds) {
  EnginePair p;
  ASSERT_TRUE(p.handshake());
  const auto first = p.a->session_index();
  p.clock.advance(119s);
  ASSERT_EQ(p.deliver(*p.b, p.seal(*p.a, ipv4_packet(60))).outcome, WgOutcome::WriteToTunnelV4);
  EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);

  p.clock.advance(1s);
  // Sending on 120-second-old keys still works and asks for a new handshake.
  Packet in_flight = p.seal(*p.a, ipv4_packet(60, 9));
  ASSERT_FALSE(in_flight.empty());
  WgResult init = p.a->update_timers(p.out);
  ASSERT_TRUE(is_initiation(init));
  Packet response = bytes_of(p.deliver(*p.b, bytes_of(init)));
  ASSERT_EQ(response.size(), WgEngine::kResponseSize);
  Packet keepalive = bytes_of(p.deliver(*p.a, response));
  ASSERT_EQ(keepalive.size(), WgEngine::kKeepaliveSize);
  EXPECT_NE(p.a->session_index(), first);
  EXPECT_EQ(p.a->handshakes_completed(), 2u);
  // The packet sealed with the old keys still opens (previous session),
  // and the responder moves to the new keys with the keepalive.
  EXPECT_EQ(p.deliver(*p.b, in_flight).outcome, WgOutcome::WriteToTunnelV4);
  EXPECT_EQ(p.deliver(*p.b, keepalive).outcome, WgOutcome::Done);
  EXPECT_EQ(p.deliver(*p.a, p.seal(*p.b, ipv4_packet(70))).outcome, WgOutcome::WriteToTunnelV4);
  EXPECT_EQ(p.deliver(*p.b, p.seal(*p.a, ipv4_packet(70))).outcome, WgOutcome::WriteToTunnelV4);
  // No further handshake is wanted now.
  EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
}

TEST(WgEngine, RejectAfter180Seconds) {
  EnginePair p;
  ASSERT_TRUE(p.handshake());
  p.clock.advance(179s);
  Packet late = p.seal(*p.a, ipv4_packet(60));
  ASSERT_FALSE(late.empty());
  Packet from_b = p.seal(*p.b, ipv4_packet(60));
  ASSERT_FALSE(from_b.empty());
  p.clock.advance(1s);
  // Every initiation is lost: at 180 s the keys are dead both ways.
  EXPECT_TRUE(is_error(p.deliver(*p.b, late), WgError::ConnectionExpired));
  EXPECT_TRUE(is_error(p.deliver(*p.a, from_b), WgError::ConnectionExpired));
  WgResult r = p.a->encapsulate(ipv4_packet(60), p.out);
  EXPECT_TRUE(r.outcome == WgOutcome::Done || is_initiation(r));
  r = p.b->encapsulate(ipv4_packet(60), p.out);
  EXPECT_TRUE(r.outcome == WgOutcome::Done || is_initiation(r));
  p.a->update_timers(p.out);
  p.b->update_timers(p.out);
  EXPECT_FALSE(p.a->has_session());
  EXPECT_FALSE(p.b->has_session());
}

TEST(WgEngine, PassiveKeepalive) {
  EnginePair p;
  ASSERT_TRUE(p.handshake());
  ASSERT_EQ(p.deliver(*p.b, p.seal(*p.a, ipv4_packet(60))).outcome, WgOutcome::WriteToTunnelV4);
  // b got data and sent nothing: a keepalive after 10 s, once.
  p.clock.advance(9900ms);
  EXPECT_EQ(p.b->update_timers(p.out).outcome, WgOutcome::Done);
  p.clock.advance(100ms);
  WgResult k = p.b->update_timers(p.out);
  ASSERT_TRUE(is_keepalive(k));
  EXPECT_EQ(p.deliver(*p.a, bytes_of(k)).outcome, WgOutcome::Done);
  p.clock.advance(10s);
  EXPECT_EQ(p.b->update_timers(p.out).outcome, WgOutcome::Done);
  // a sent data and heard nothing for 15 s (its keepalive answer was just
  // delivered, so this is fresh data): it starts a new handshake.
  ASSERT_FALSE(p.seal(*p.a, ipv4_packet(60)).empty());
  p.clock.advance(14s);
  EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
  p.clock.advance(1s);
  EXPECT_TRUE(is_initiation(p.a->update_timers(p.out)));
}

TEST(WgEngine, PersistentKeepalive) {
  EnginePair p(std::uint16_t{25});
  ASSERT_TRUE(p.handshake());
  p.clock.advance(24s);
  EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
  p.clock.advance(1s);
  WgResult k = p.a->update_timers(p.out);
  ASSERT_TRUE(is_keepalive(k));
  EXPECT_EQ(p.deliver(*p.b, bytes_of(k)).outcome, WgOutcome::Done);
  EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
  p.clock.advance(25s);
  EXPECT_TRUE(is_keepalive(p.a->update_timers(p.out)));
}

TEST(WgEngine, HandshakeRetriesThenGivesUp) {
  EnginePair p;
  ASSERT_TRUE(is_initiation(p.a->encapsulate(ipv4_packet(60), p.out)));
  p.clock.advance(4900ms);
  EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
  std::vector<Packet> retries;
  for (int i = 0; i < 400; ++i) {  // 100 s in steps of 250 ms
    p.clock.advance(250ms);
    WgResult r = p.a->update_timers(p.out);
    if (r.outcome != WgOutcome::Done) {
      ASSERT_TRUE(is_initiation(r));
      retries.push_back(bytes_of(r));
    }
  }
  // One retry every 5 to 5.33 s for 90 s, then silence.
  EXPECT_GE(retries.size(), 16u);
  EXPECT_LE(retries.size(), 18u);
  // Each retry is a new initiation (own sender index and ephemeral key).
  EXPECT_NE(Packet(retries[0].begin() + 4, retries[0].begin() + 40), Packet(retries[1].begin() + 4, retries[1].begin() + 40));
  // After giving up, the timers stay quiet until something wants the tunnel.
  for (int i = 0; i < 40; ++i) {
    p.clock.advance(1s);
    EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
  }
  EXPECT_TRUE(is_initiation(p.a->encapsulate(ipv4_packet(60), p.out)));
}

// The loop sleeps until next_timer says: nothing may fall due before that
// time (the jitter of handshake retries included), and once the due timers
// ran it must not say "now" again (the loop would spin).
TEST(WgEngine, NextTimerNamesTheMomentSomethingIsDue) {
  EnginePair p;
  ASSERT_TRUE(is_initiation(p.a->encapsulate(ipv4_packet(60), p.out)));
  std::set<std::int64_t> waits;
  for (int retry = 0; retry < 6; ++retry) {
    const auto wait = p.a->next_timer();
    ASSERT_GE(wait, 5s);
    ASSERT_LT(wait, 5334ms);
    waits.insert(wait.count());
    p.clock.advance(wait - 1ns);
    EXPECT_EQ(p.a->update_timers(p.out).outcome, WgOutcome::Done);
    p.clock.advance(1ns);
    ASSERT_TRUE(is_initiation(p.a->update_timers(p.out)));
  }
  EXPECT_GT(waits.size(), 1u);  // each retry draws its own jitter

  // Two engines with random traffic, losses and pauses.
  std::mt19937 rng(11);
  const std::optional<std::uint16_t> keepalives[] = {std::nullopt, 25, 1};
  for (int round = 0; round < 18; ++round) {
    EnginePair q(keepalives[round % 3]);
    std::deque<std::pair<WgEngine*, Packet>> wire;  // datagrams on their way, with their receiver
    auto run_timers = [&](WgEngine& e, WgEngine& other) {
      for (int i = 0; i < 8; ++i) {
        WgResult r = e.update_timers(q.out);
        if (r.outcome == WgOutcome::Done) return;
        ASSERT_EQ(r.outcome, WgOutcome::WriteToNetwork);
        wire.emplace_back(&other, bytes_of(r));
      }
      FAIL() << "timers never settle";
    };
    for (int step = 0; step < 200; ++step) {
      WgEngine& from = rng() % 2 ? *q.a : *q.b;
      WgEngine& to = &from == q.a.get() ? *q.b : *q.a;
      switch (rng() % 4) {
        case 0: {
          WgResult r = from.encapsulate(ipv4_packet(60), q.out);
          if (r.outcome == WgOutcome::WriteToNetwork) wire.emplace_back(&to, bytes_of(r));
          break;
        }
        case 1:
          if (!wire.empty()) {
            auto [receiver, datagram] = wire.front();
            wire.pop_front();
            if (rng() % 5 == 0) break;  // lost
            WgEngine& sender = receiver == q.a.get() ? *q.b : *q.a;
            WgResult r = q.deliver(*receiver, datagram);
            if (r.outcome == WgOutcome::WriteToNetwork) wire.emplace_back(&sender, bytes_of(r));
            for (WgResult s = receiver->next_staged(q.out); s.outcome != WgOutcome::Done;
                 s = receiver->next_staged(q.out)) {
              wire.emplace_back(&sender, bytes_of(s));
            }
          }
          break;
        case 2:
          q.clock.advance(std::chrono::milliseconds(rng() % 40000));
          break;
        default:
          q.clock.advance(std::min({q.a->next_timer(), q.b->next_timer(), std::chrono::nanoseconds(1000s)}));
          break;
      }
      run_timers(*q.a, *q.b);
      run_timers(*q.b, *q.a);
      ASSERT_GT(q.a->next_timer(), 0ns) << "round " << round << " step " << step;
      ASSERT_GT(q.b->next_timer(), 0ns) << "round " << round << " step " << step;
      // Just before the earlier of the two, neither has anything to do.
      const auto wait = std::min(q.a->next_timer(), q.b->next_timer());
      if (wait < 1000s) {
        q.clock.advance(std::chrono::nanoseconds(rng() % static_cast<std::uint64_t>(wait.count())));
        ASSERT_EQ(q.a->update_timers(q.out).outcome, WgOutcome::Done) << "round " << round << " step " << step;
        ASSERT_EQ(q.b->update_timers(q.out).outcome, WgOutcome::Done) << "round " << round << " step " << step;
      }
    }
  }
}

TEST(WgEngine, CookieReplyUnderLoad) {
  EnginePair p(std::nullopt, /*b_load=*/1);
  const WgSource here{{10, 0, 0, 2}, 4, 8080};
  const WgSource elsewhere{{10, 0, 0, 3}, 4, 8080};
  // The first handshake message of the second is under the limit.
  EXPECT_EQ(p.deliver(*p.b, bytes_of(p.a->format_handshake_initiation(p.out, true)), here).data.size(),
            WgEngine::kResponseSize);
  // Above it, an initiation without mac2 only gets a cookie reply.
  p.clock.advance(25ms);
  Packet init = bytes_of(p.a->format_handshake_initiation(p.out, true));
  WgResult cookie = p.deliver(*p.b, init, here);
  ASSERT_EQ(cookie.outcome, WgOutcome::WriteToNetwork);
  ASSERT_EQ(cookie.data.size(), WgEngine::kCookieReplySize);
  EXPECT_EQ(cookie.data[0], 3);
  Packet cookie_reply = bytes_of(cookie);
  Packet tampered = cookie_reply;
  tampered[40] ^= 1;
  EXPECT_TRUE(is_error(p.deliver(*p.a, tampered), WgError::InvalidAeadTag));
  EXPECT_EQ(p.deliver(*p.a, cookie_reply).outcome, WgOutcome::Done);

  // The next initiation carries mac2 and is served, from the same sender only.
  p.clock.advance(25ms);
  Packet with_mac2 = bytes_of(p.a->format_handshake_initiation(p.out, true));
  EXPECT_NE(Packet(with_mac2.end() - 16, with_mac2.end()), Packet(16, 0));
  EXPECT_EQ(p.deliver(*p.b, with_mac2, elsewhere).data.size(), WgEngine::kCookieReplySize);
  p.clock.advance(25ms);
  with_mac2 = bytes_of(p.a->format_handshake_initiation(p.out, true));
  WgResult response = p.deliver(*p.b, with_mac2, here);
  ASSERT_EQ(response.data.size(), WgEngine::kResponseSize);
  EXPECT_TRUE(is_keepalive(p.deliver(*p.a, bytes_of(response))));
  EXPECT_TRUE(p.a->has_session());
}

}  // namespace
}  // namespace pelko::vpn
