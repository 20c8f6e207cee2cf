/*
 * DnsClient runs up to 64 DNS queries at a time in a fixed table of slots, with no sockets or
 * clock of its own. start() validates the name, takes the first free slot, builds the query and
 * sends it through the Send callback, then returns a handle made of the slot index and the slot's
 * generation. on_datagram() matches a reply to a pending slot by server, id and question, marks
 * the slot answered or failed, and wakes its token. on_timers() resends with backoff and fails
 * queries past their deadline; the user calls it when next_due() says. result() hands over a
 * finished outcome and frees the slot; cancel() frees it without waking anyone.
 */
#include "vpn/netstack_dns.hpp"

#include <algorithm>

namespace pelko::vpn {

namespace {

// The first send plus at most three resends.
constexpr int kMaxSends = 4;

// The slot index in the low byte, the slot's generation above it.
std::uint32_t handle_of(std::uint32_t generation, std::size_t index) {
  return generation << 8 | static_cast<std::uint32_t>(index);
}

}  // namespace

DnsClient::DnsClient(Settings settings, Send send, Wake wake)
    : settings_(std::move(settings)), send_(std::move(send)), wake_(std::move(wake)) {
  // With no id source supplied, query ids come from direct_exit::new_query_id.
  if (!settings_.next_id) settings_.next_id = direct_exit::new_query_id;
}

DnsClient::Start DnsClient::start(std::string_view name, DnsType type, std::uint64_t token, TimePoint now) {
  // Only one trailing dot is removed: "example.com." becomes "example.com", but "a.." becomes "a."
  // and the check below rejects it.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // After the one dot a name may end with, none may be left: that would be
  // an empty label.
  if (name.empty() || name.back() == '.' || !direct_exit::is_valid_dns_name(name)) return {std::nullopt, "invalid name"};
  auto it = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.used; });
  if (it == slots_.end()) return {std::nullopt, "no free query slot"};
  Slot& s = *it;
  // The generation is read before the slot is reset and then bumped, so handles from the slot's
  // earlier use stop matching in find(). It is kept to 24 bits and wraps after 16,777,216 reuses.
  const std::uint32_t generation = (s.generation + 1) & 0xFFFFFF;
  s = Slot{};
  s.used = true;
  s.generation = generation;
  s.type = type;
  s.token = token;
  s.id = settings_.next_id();
  s.query = direct_exit::build_dns_query(s.id, name, type);
  s.give_up = now + settings_.give_up;
  // If the first send fails, the slot is freed at once. Its generation has already moved on.
  if (!send(s, now)) {
    s.used = false;
    return {std::nullopt, "the DNS server cannot be reached"};
  }
  return {handle_of(s.generation, static_cast<std::size_t>(it - slots_.begin())), {}};
}

bool DnsClient::send(Slot& s, TimePoint now) {
  const bool sent = send_(settings_.server, {reinterpret_cast<const std::uint8_t*>(s.query.data()), s.query.size()});
  // The resend delay doubles and is capped: 1 s after the first send, 2 s after the second, 4 s
  // after any later one. The counter is raised only after the delay is chosen.
  s.next_send = now + std::chrono::seconds(1 << std::min(s.sends, 2));
  ++s.sends;
  // Resends from on_timers ignore this result. The query then waits for its deadline like any
  // unanswered one.
  return sent;
}

// The query text is freed when the query finishes. Finished slots are no longer Pending, so
// on_datagram never reads their question again.
void DnsClient::finish(Slot& s) {
  s.query.clear();
  s.query.shrink_to_fit();
  if (wake_) wake_(s.token);
}

void DnsClient::on_datagram(const IpEndpoint& from, std::span<const std::uint8_t> data) {
  // A reply must come from exactly the configured address and port. The id is the first two bytes,
  // in big-endian order.
  if (from.address != settings_.server.address || from.port != settings_.server.port || data.size() < 2) return;
  const std::string_view packet(reinterpret_cast<const char*>(data.data()), data.size());
  const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  for (Slot& s : slots_) {
    // Several pending slots may share an id. Each one is tried, and only the first whose parsed
    // response matches its question is finished, so one datagram settles at most one query.
    if (!s.used || s.phase != Slot::Phase::Pending || s.id != id) continue;
    auto answer = direct_exit::parse_dns_answer(packet, id, s.type);
    if (!answer || !answer.value().response ||
        !direct_exit::same_dns_question(answer.value().question, direct_exit::dns_query_question(s.query))) {
      continue;
    }
    const std::uint8_t rcode = answer.value().rcode;
    if (rcode != 0) {
      s.phase = Slot::Phase::Failed;
      // An rcode of 3 means the name does not exist. Any other nonzero code is reported with its
      // number.
      s.reason = rcode == 3 ? "no such name" : "server failure (rcode " + std::to_string(rcode) + ")";
    } else {
      s.phase = Slot::Phase::Answered;
      s.answer = std::move(answer.value().addresses);
    }
    finish(s);
    return;
  }
}

void DnsClient::on_timers(TimePoint now) {
  for (Slot& s : slots_) {
    if (!s.used || s.phase != Slot::Phase::Pending) continue;
    // The deadline is checked before any resend. With the default 10 s, sends go out at 0, 1, 3
    // and 7 s, and the query fails at 10 s if no answer has come.
    if (now >= s.give_up) {
      s.phase = Slot::Phase::Failed;
      s.reason = "timed out";
      finish(s);
    } else if (now >= s.next_send && s.sends < kMaxSends) {
      send(s, now);
    }
  }
}

std::optional<DnsClient::TimePoint> DnsClient::next_due() const {
  std::optional<TimePoint> due;
  for (const Slot& s : slots_) {
    if (!s.used || s.phase != Slot::Phase::Pending) continue;
    // Once all four sends are used, only the deadline is left to wait for.
    const TimePoint t = s.sends < kMaxSends ? std::min(s.next_send, s.give_up) : s.give_up;
    if (!due || t < *due) due = t;
  }
  return due;
}

DnsClient::Slot* DnsClient::find(std::uint32_t handle) {
  // A handle names a slot only if its low byte is below kSlots and its upper bits equal the slot's
  // current generation.
  const std::uint32_t index = handle & 0xFF;
  if (index >= kSlots) return nullptr;
  Slot& s = slots_[index];
  if (!s.used || s.generation != (handle >> 8)) return nullptr;
  return &s;
}

DnsClient::Result DnsClient::result(std::uint32_t handle) {
  Slot* s = find(handle);
  if (!s) return Failed{"unknown query"};
  switch (s->phase) {
    case Slot::Phase::Pending: return Pending{};
    // Reading an answered or failed query frees the slot. A second read with the same handle then
    // reports "unknown query".
    case Slot::Phase::Answered: s->used = false; return std::move(s->answer);
    case Slot::Phase::Failed: break;
  }
  s->used = false;
  return Failed{s->reason};
}

void DnsClient::cancel(std::uint32_t handle) {
  // An unknown or stale handle is ignored. The token is not woken.
  if (Slot* s = find(handle)) s->used = false;
}

// Counted slots include finished queries whose result has not been read yet.
std::size_t DnsClient::in_use() const noexcept {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.used; }));
}

}  // namespace pelko::vpn
