/*
 * Shared helpers for the fuzz targets: a byte cursor over the fuzz input, checksum and length
 * sealing for IPv4 and IPv6 packets, cutting packets into fragments by a plan read from the input,
 * a check that the stack only sends to addresses that sent to it, and asio plumbing that runs a
 * server coroutine against bytes fed over a local socket pair or answers connections on a loopback
 * port. fragment_plan draws its fields from an Input, and grow_to_limit and cut_into_fragments
 * both read that plan. cut_into_fragments hands out datagram ids from the caller's counter, which
 * it advances, so ids keep rising across calls that share it.
 */
#include "fuzz_support.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"

// libFuzzer's own mutations, for custom mutators (absent when a target is
// built to replay its corpus, which mutates nothing).
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size)
    __attribute__((weak));

namespace pelko::fuzz {

namespace {
// as_tuple makes awaited operations yield (error_code, result) instead of throwing, so every loop
// below tests the error itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

// Reading past the end yields 0 instead of failing, so a short input still decodes to complete
// values.
std::uint8_t Input::u8() { return pos_ < size_ ? data_[pos_++] : 0; }

// The high byte is read in its own statement because the order in which the operands of | are
// evaluated is unspecified; the first byte is always the high one.
std::uint16_t Input::u16() {
  const std::uint16_t hi = u8();
  return static_cast<std::uint16_t>((hi << 8) | u8());
}

// n is clamped to what is left; the span points into the input buffer and lives only as long as
// that buffer.
std::span<const std::uint8_t> Input::bytes(std::size_t n) {
  n = std::min(n, remaining());
  std::span<const std::uint8_t> out(data_ + pos_, n);
  pos_ += n;
  return out;
}

std::string Input::text(std::size_t n) {
  auto b = bytes(n);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A length prefix of one byte, or two big-endian bytes when wide, then up to that many bytes;
// fewer come back when the input runs out.
std::string Input::piece(bool wide) { return text(wide ? u16() : u8()); }

std::string Input::rest() { return text(remaining()); }

// Big-endian and unchecked: the caller must keep at + 1 inside the packet. put16 writes only the
// low 16 bits of v.
std::uint16_t get16(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

void put16(Packet& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// One's complement sum of big-endian 16-bit words, seeded with sum so a pseudo header can be
// chained in; an odd last byte counts as a high byte, e.g. bytes 01 02 03 sum to 0x0102 + 0x0300 =
// 0x0402.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}

// Adds the carries back until 16 bits remain, then complements; e.g. 0x1FFFE folds to 0xFFFF and
// yields 0x0000.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

namespace {

void ipv4_header_checksum(Packet& p, std::size_t header) {
  // The checksum field is zeroed first so its old value does not enter the sum.
  put16(p, 10, 0);
  put16(p, 10, fold(sum16(p.data(), header)));
}

// Where the fragmentable part of an IPv6 packet starts (behind the leading
// Hop-by-Hop, Routing and Destination Options headers), and the offset of
// the Next Header field that names it; nothing when a header does not fit.
std::optional<std::pair<std::size_t, std::size_t>> ipv6_fragmentable(const Packet& p) {
  // The walk starts behind the 40-byte fixed header with next at its Next Header byte (6); the
  // p.size() of at least 40 is a precondition. Only types 0, 43 and 60 are skipped, so the walk
  // stops at a Fragment header (44) or any upper layer. Each header's length byte counts 8-byte
  // units beyond the first 8.
  std::size_t at = 40, next = 6;
  while (p[next] == 0 || p[next] == 43 || p[next] == 60) {
    if (at + 8 > p.size()) return std::nullopt;
    const std::size_t length = 8 * (std::size_t{p[at + 1]} + 1);
    if (at + length > p.size()) return std::nullopt;
    next = at;
    at += length;
  }
  return std::pair{at, next};
}

// The size of the pieces of `data` bytes: a multiple of 8, at least 2 and at
// most 32 pieces; 0 when the data cannot be cut.
std::size_t piece_size(std::size_t unit, std::size_t data) {
  // Example: 100 bytes with unit 8 gives fewest (3 + 7) / 8 * 8 = 8 and most 99 / 8 * 8 = 96, so
  // pieces of 8 bytes, 13 in all; most always lies below data, which forces at least two pieces.
  if (data <= 8) return 0;
  const std::size_t fewest = (data / 32 + 7) / 8 * 8;
  const std::size_t most = (data - 1) / 8 * 8;
  return std::min(std::max(unit, fewest), most);
}

std::vector<Packet> cut_once(const Packet& p, std::size_t unit, std::uint32_t& next_id) {
  std::vector<Packet> pieces;
  // Anything that cannot be cut comes back as one unchanged piece.
  if (p.empty()) return {p};
  if (p[0] >> 4 == 4) {
    const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
    if (header < 20 || header > p.size()) return {p};
    const std::size_t data = p.size() - header;
    const std::size_t size = piece_size(unit, data);
    const std::uint16_t flags = get16(p, 6);
    // The existing offset and More Fragments flag are kept, so a fragment cut again yields pieces
    // that still fit into the original datagram.
    const std::size_t base = std::size_t{flags & 0x1FFFu} * 8;
    const bool more = flags & 0x2000;
    // Every piece's offset must fit its 13 bits; the last piece may reach
    // past 65,535 (a fragment the stack must refuse).
    if (size == 0 || base + (data - 1) / size * size > 0xFFF8) return {p};
    // Every piece gets a copy of the whole header, options included.
    Packet first(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(header));
    // Only a whole datagram gets a fresh id; pieces of a fragment keep the id they share with its
    // siblings. put16 keeps the low 16 bits of the counter.
    if (base == 0 && !more) put16(first, 4, next_id++);  // a datagram of its own
    for (std::size_t from = 0; from < data; from += size) {
      const std::size_t to = std::min(from + size, data);
      Packet f = first;
      put16(f, 2, static_cast<std::uint32_t>(header + to - from));
      // Of the old flags only bit 0x8000 survives; More Fragments is set on every piece but the
      // last, and on the last too when the input already had it.
      put16(f, 6, static_cast<std::uint32_t>((flags & 0x8000) | (more || to < data ? 0x2000 : 0) | (base + from) / 8));
      ipv4_header_checksum(f, header);
      f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(header + from),
               p.begin() + static_cast<std::ptrdiff_t>(header + to));
      pieces.push_back(std::move(f));
    }
    return pieces;
  }
  if (p[0] >> 4 != 6 || p.size() < 40) return {p};
  const auto fragmentable = ipv6_fragmentable(p);
  if (!fragmentable) return {p};
  const auto [at, next] = *fragmentable;
  const std::size_t data = p.size() - at;
  const std::size_t size = piece_size(unit, data);
  // A packet that already carries a Fragment header is cut behind that header, so each new piece
  // nests a new Fragment header in front of the old one.
  if (size == 0 || (data - 1) / size * size > 0xFFF8) return {p};
  // One id for all pieces of this packet, written as 32 bits in the Fragment header.
  const std::uint32_t id = next_id++;
  Packet unfragmentable(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
  const std::uint8_t inner = p[next];
  // The byte that named the fragmentable part now names the Fragment header, and its old value
  // moves into that header's first byte.
  unfragmentable[next] = 44;
  for (std::size_t from = 0; from < data; from += size) {
    const std::size_t to = std::min(from + size, data);
    Packet f = unfragmentable;
    f.insert(f.end(), {inner, 0, 0, 0, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                       static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
    // from is a multiple of 8, so it is already the 13-bit offset shifted left by 3, leaving bit 0
    // free for the More flag.
    put16(f, at + 2, static_cast<std::uint32_t>(from | (to < data ? 1 : 0)));
    f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(at + from), p.begin() + static_cast<std::ptrdiff_t>(at + to));
    // The payload length is set only once the data is in, covering extensions, Fragment header and
    // data.
    put16(f, 4, static_cast<std::uint32_t>(f.size() - 40));
    pieces.push_back(std::move(f));
  }
  return pieces;
}

// Sets or clears the More Fragments flag of a fragment as cut_once makes them.
void set_more(Packet& f, bool more) {
  if (f.size() < 20) return;
  if (f[0] >> 4 == 4) {
    put16(f, 6, (get16(f, 6) & ~0x2000u) | (more ? 0x2000u : 0));
    ipv4_header_checksum(f, std::size_t{f[0] & 0x0Fu} * 4);
    return;
  }
  if (f.size() < 40) return;
  const auto at = ipv6_fragmentable(f);  // stops at the Fragment header
  // at->first is the Fragment header; bit 0 of its fourth byte is the More flag.
  if (!at || f[at->second] != 44 || at->first + 8 > f.size()) return;
  f[at->first + 3] = static_cast<std::uint8_t>((f[at->first + 3] & 0xFE) | (more ? 1 : 0));
}

// Destination Options headers of `n` bytes in all (a multiple of 8), each up
// to 2,048 bytes of PadN options, the last naming `next`.
Packet destination_options(std::size_t n, std::uint8_t next) {
  Packet out;
  while (n > 0) {
    // The cap of 2,048 keeps the length byte in range: 2048 / 8 - 1 = 255. Example: n = 2,056
    // gives a 2,048-byte header naming 60, then an 8-byte one naming next.
    const std::size_t size = std::min<std::size_t>(n, 2048);
    n -= size;
    const std::size_t at = out.size();
    out.resize(at + size, 0);
    out[at] = n > 0 ? 60 : next;
    out[at + 1] = static_cast<std::uint8_t>(size / 8 - 1);
    for (std::size_t i = 2; i + 1 < size;) {  // a last single byte stays Pad1
      // PadN options of at most 255 data bytes; an 8-byte header gets one PadN with 4 data bytes
      // filling bytes 2 to 7.
      const std::size_t data = std::min<std::size_t>(255, size - i - 2);
      out[at + i] = 1;
      out[at + i + 1] = static_cast<std::uint8_t>(data);
      i += 2 + data;
    }
  }
  return out;
}

// Offset of the upper-layer part of an IPv4 or IPv6 packet and its protocol.
std::pair<std::size_t, std::uint8_t> upper_layer(const Packet& p) {
  if (p[0] >> 4 == 4) return {std::size_t{p[0] & 0x0Fu} * 4, p[9]};
  const auto fragmentable = ipv6_fragmentable(p);
  // An offset past the end makes every bounds check of the caller fail.
  if (!fragmentable) return {p.size() + 1, 0};
  return {fragmentable->first, p[fragmentable->second]};
}

}  // namespace

// Fixes version, addresses and lengths, then recomputes the upper-layer checksum for TCP (6), UDP
// (17), ICMP (1, IPv4 only, no pseudo header) and ICMPv6 (58, IPv6 only). from and to must hold at
// least 16 or 4 bytes, and their whole spans enter the pseudo header.
void seal_ip_packet(Packet& p, bool v6, std::span<const std::uint8_t> from, std::span<const std::uint8_t> to,
                    UdpLength udp) {
  const std::size_t fixed = v6 ? 40 : 20;
  if (p.size() < fixed) p.resize(fixed);
  if (v6) {
    p[0] = static_cast<std::uint8_t>(0x60 | (p[0] & 0x0F));
    std::copy_n(from.begin(), 16, p.begin() + 8);
    std::copy_n(to.begin(), 16, p.begin() + 24);
    put16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
  } else {
    p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0F));
    // An IPv4 header length below 5 words is raised to 5.
    if ((p[0] & 0x0F) < 5) p[0] = 0x45;
    std::copy_n(from.begin(), 4, p.begin() + 12);
    std::copy_n(to.begin(), 4, p.begin() + 16);
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    // Only the Don't Fragment bit is kept; offset and More Fragments are cleared.
    put16(p, 6, get16(p, 6) & 0x4000);  // not a fragment
    const std::size_t header = std::size_t{p[0] & 0x0Fu} * 4;
    // A header length running past the packet leaves the IPv4 checksum as it is.
    if (header <= p.size()) ipv4_header_checksum(p, header);
  }
  const auto [at, proto] = upper_layer(p);
  std::size_t field = 0;
  switch (proto) {
    case 6: field = 16; break;
    case 17: field = 6; break;
    case 1:
    case 58: field = 2; break;
    default: return;
  }
  if (at + field + 2 > p.size() || (proto == 1 && v6) || (proto == 58 && !v6)) return;
  put16(p, at + field, 0);
  std::size_t length = p.size() - at;
  if (proto == 17 && udp == UdpLength::whole_payload) put16(p, at + 4, static_cast<std::uint32_t>(length));
  if (proto == 17 && udp == UdpLength::kept) {
    // With the length kept, the checksum covers the UDP length field's value, at least 8 and never
    // past the packet: a field of 20 in a 100-byte payload sums 20 bytes, a field of 3 sums 8.
    length = std::min<std::size_t>(length, std::max<std::size_t>(get16(p, at + 4), 8));
  }
  std::uint32_t sum = 0;
  if (proto != 1) {  // a pseudo header
    sum = sum16(from.data(), from.size(), sum16(to.data(), to.size()));
    // The length is split into two words so the 32-bit IPv6 pseudo-header length is summed whole.
    sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xFFFF) + proto;
  }
  // The field was zeroed above, so its old value does not count.
  put16(p, at + field, fold(sum16(p.data() + at, length, sum)));
}

FragmentPlan fragment_plan(Input& in) {
  // a gives unit 8 to 256 bytes and depth 0 to 2; b gives again_unit 8 to 128 and k from its high
  // nibble. Example a = 0x45 yields unit 48 and depth 2.
  const std::uint8_t a = in.u8(), b = in.u8();
  FragmentPlan plan;
  plan.unit = 8 * (1 + std::size_t{a} % 32);
  plan.depth = (a >> 5) % 3;
  plan.again_unit = 8 * (1 + std::size_t{b} % 16);
  plan.order = in.u8();
  // When k is 0 the limit, ending and delta keep their defaults and no delta byte is consumed,
  // which shifts every later read.
  if (const int k = b >> 4) {
    plan.limit = static_cast<SizeLimit>(1 + (k - 1) % 4);
    plan.ending = static_cast<Ending>((k - 1) / 4 % 3);
    plan.delta = static_cast<std::int8_t>(in.u8());
  }
  return plan;
}

// Grows the packet until the part the limit counts is 0xFFFF + delta bytes long, delta from -128
// to 127; a packet already that long is left as it is.
void grow_to_limit(Packet& p, bool v6, const FragmentPlan& plan) {
  if (plan.limit == SizeLimit::none) return;
  const std::size_t fixed = v6 ? 40 : 20;
  if (p.size() < fixed) p.resize(fixed);
  const std::size_t header = v6 ? fixed : std::max(fixed, std::size_t{p[0] & 0x0Fu} * 4);
  const auto fragmentable = v6 ? ipv6_fragmentable(p) : std::nullopt;
  std::size_t uncounted = 0;  // bytes in front of what the limit counts
  switch (plan.limit) {
    case SizeLimit::packet: break;
    case SizeLimit::payload: uncounted = header; break;
    case SizeLimit::fragmentable: uncounted = fragmentable ? fragmentable->first : header; break;
    case SizeLimit::headers: {  // inserted in front of the fragmentable part
      if (!fragmentable) return;
      const auto [at, next] = *fragmentable;
      // Example: delta 0 and the fragmentable part at 40 leave 32,727 missing, rounded up to
      // 32,728 bytes of Destination Options, so the fragmentable part moves to offset 32,768.
      const std::ptrdiff_t missing = 0x7FFF + plan.delta - static_cast<std::ptrdiff_t>(at);
      if (missing <= 0) return;
      const Packet headers = destination_options((static_cast<std::size_t>(missing) + 7) / 8 * 8, p[next]);
      p[next] = 60;
      p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), headers.begin(), headers.end());
      return;
    }
    case SizeLimit::none: return;
  }
  const auto target = static_cast<std::ptrdiff_t>(uncounted + 0xFFFF) + plan.delta;
  // Filler bytes follow a pattern of i * 13 truncated to a byte.
  for (auto i = static_cast<std::ptrdiff_t>(p.size()); i < target; ++i) p.push_back(static_cast<std::uint8_t>(i * 13));
}

std::vector<Packet> cut_into_fragments(const Packet& packet, const FragmentPlan& plan, std::uint32_t& next_id) {
  std::vector<Packet> pieces = cut_once(packet, plan.unit, next_id);
  // Early ending makes the middle piece claim to be last and the real last claim more;
  // last_missing drops the last piece.
  if (plan.ending == Ending::early && pieces.size() > 2) {
    set_more(pieces[(pieces.size() - 1) / 2], false);
    set_more(pieces.back(), true);
  } else if (plan.ending == Ending::last_missing && pieces.size() > 1) {
    pieces.pop_back();
  }
  // The 64-piece limit is checked only before each round, so one round can go past it.
  for (int level = 0; level < plan.depth && pieces.size() < 64; ++level) {
    std::vector<Packet> again;
    for (const Packet& piece : pieces) {
      for (Packet& p : cut_once(piece, plan.again_unit, next_id)) again.push_back(std::move(p));
    }
    pieces = std::move(again);
  }
  switch (plan.order) {
    case 0: break;
    case 1: std::reverse(pieces.begin(), pieces.end()); break;
    case 2: {
      std::vector<Packet> odd_first;
      // Odd indexes first, then even: pieces 0 to 4 come out as 1, 3, 0, 2, 4.
      for (const std::size_t start : {std::size_t{1}, std::size_t{0}}) {
        for (std::size_t i = start; i < pieces.size(); i += 2) odd_first.push_back(std::move(pieces[i]));
      }
      pieces = std::move(odd_first);
      break;
    }
    default: {
      // A shuffle driven by a linear congruential generator seeded with order, so the same plan
      // always gives the same order.
      std::uint32_t state = plan.order;
      for (std::size_t i = pieces.size(); i > 1; --i) {
        state = state * 1103515245u + 12345u;
        std::swap(pieces[i - 1], pieces[(state >> 16) % i]);
      }
      break;
    }
  }
  return pieces;
}

namespace {

// The source or destination address of an IPv4 or IPv6 packet, empty when
// the packet is too short to have one.
std::span<const std::uint8_t> address_in(std::span<const std::uint8_t> packet, bool source) {
  if (packet.size() >= 20 && packet[0] >> 4 == 4) return packet.subspan(source ? 12 : 16, 4);
  if (packet.size() >= 40 && packet[0] >> 4 == 6) return packet.subspan(source ? 8 : 24, 16);
  return {};
}

}  // namespace

// Records each distinct source address once, compared byte for byte, so an IPv4 and an IPv6
// address never match.
void Correspondents::note_source(std::span<const std::uint8_t> packet) {
  const auto source = address_in(packet, true);
  if (source.empty()) return;
  for (const Packet& k : known_) {
    if (std::equal(k.begin(), k.end(), source.begin(), source.end())) return;
  }
  add(source);
}

void Correspondents::check_destination(std::span<const std::uint8_t> packet) const {
  // A packet too short for an address gives an empty span, which matches only an empty known
  // entry; note_source never passes one on.
  const auto destination = address_in(packet, false);
  for (const Packet& k : known_) {
    if (std::equal(k.begin(), k.end(), destination.begin(), destination.end())) return;
  }
  std::fprintf(stderr, "the stack sent a packet of %zu bytes to a host that never sent to it\n", packet.size());
  std::abort();
}

void check_delivered_datagram(bool v6, std::size_t payload) {
  // Payload plus the fixed IP header and 8 UDP header bytes must fit 65,535: over IPv4 65,507
  // passes, 65,508 aborts.
  if (payload + (v6 ? 40 : 20) + 8 <= 0xFFFF) return;
  std::fprintf(stderr, "the stack delivered a datagram of %zu bytes, longer than a packet holds\n", payload);
  std::abort();
}

std::size_t mutate_in_mode(std::uint8_t* data, std::size_t size, std::size_t max_size, std::uint8_t bit) {
  size = LLVMFuzzerMutate(data, size, max_size);
  // The variable is read once per process; only the exact value "1" turns the mode on.
  static const bool forced = [] {
    const char* v = std::getenv("PELKO_FUZZ_FRAGMENTS");
    return v && std::string_view(v) == "1";
  }();
  // The bit is set on every mutated input, so mutation cannot leave the mode.
  if (forced && size > 0) data[0] |= bit;
  return size;
}

SocketPair socket_pair(asio::io_context& io) {
  int fds[2];
  // A Unix stream pair stands in for TCP, so asio code written for tcp sockets runs without a
  // network; failure aborts the run.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  SocketPair pair{tcp::socket(io), tcp::socket(io)};
  pair.server.assign(tcp::v4(), fds[0]);
  pair.peer.assign(tcp::v4(), fds[1]);
  return pair;
}

void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr) { done = true; });
  // restart lets an io_context that ran out of work earlier run again.
  io.restart();
  while (!done) io.run_one();
  // poll then runs handlers already ready once the task has finished; an exception from the task
  // is dropped.
  io.poll();
}

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    // The process id keeps parallel fuzz processes apart; /dev/shm is preferred when it exists.
    auto d = base / ("pelko-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    // The directory and everything under it is removed at exit, errors ignored.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return dir;
}

std::string feed_connection(std::string_view bytes, const std::function<asio::awaitable<void>(tcp::socket)>& serve) {
  asio::io_context io;
  auto pair = socket_pair(io);
  auto answer = std::make_shared<std::string>();
  // The peer socket is shared by the writer and the reader, so it lives until both finish.
  auto peer = std::make_shared<tcp::socket>(std::move(pair.peer));
  asio::co_spawn(io, serve(std::move(pair.server)), [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [peer, data = std::string(bytes)]() -> asio::awaitable<void> {
        co_await asio::async_write(*peer, asio::buffer(data), kAwait);
        boost::system::error_code ignored;
        // The half close gives serve end of input once all bytes are written.
        peer->shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [peer, answer]() -> asio::awaitable<void> {
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await peer->async_read_some(asio::buffer(buf), kAwait);
          if (ec) break;
          // Appending stops once 1 MiB is held, so the answer can exceed it by at most one read of
          // 16,384 bytes.
          if (answer->size() < (1u << 20)) answer->append(buf, n);
        }
        boost::system::error_code ignored;
        peer->close(ignored);
      },
      asio::detached);
  // run returns when serve and both peer coroutines are done; exceptions from serve are ignored.
  io.run();
  return *answer;
}

// Port 0 lets the system pick a free loopback port, read back into port_.
ReplyServer::ReplyServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io, accept_loop(), asio::detached);
}

// Each connection copies reply and wait_for when it is accepted, so this affects only later
// connections; received_ is shared by all of them.
void ReplyServer::set_reply(std::string reply, std::size_t wait_for) {
  *reply_ = std::move(reply);
  wait_for_ = wait_for;
  received_->clear();
}

asio::awaitable<void> ReplyServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    auto conn = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(
        acceptor_.get_executor(),
        [conn, reply = *reply_, received = received_, wait_for = wait_for_]() -> asio::awaitable<void> {
          char buf[4096];
          // Waits until wait_for bytes in total have arrived, counted over every connection since
          // the last set_reply, or until the peer stops.
          while (received->size() < wait_for) {
            auto [rec, n] = co_await conn->async_read_some(asio::buffer(buf), kAwait);
            if (rec) break;
            received->append(buf, n);
          }
          co_await asio::async_write(*conn, asio::buffer(reply), kAwait);
          boost::system::error_code ignored;
          conn->shutdown(tcp::socket::shutdown_send, ignored);
          // Whatever the peer still sends after the reply is drained into received_ until it
          // closes.
          for (;;) {
            auto [rec, n] = co_await conn->async_read_some(asio::buffer(buf), kAwait);
            if (rec) break;
            received->append(buf, n);
          }
          // A reset instead of an orderly close: millions of connections
          // leave no TIME_WAIT behind.
          conn->set_option(asio::socket_base::linger(true, 0), ignored);
          conn->close(ignored);
        },
        asio::detached);
  }
}

}  // namespace pelko::fuzz

// Every target starts the same way: log records are formatted (so hostile
// text goes through the program's escaping) but dropped, and nothing can
// reach a resolver outside the machine.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("PELKO_PROXY_DNS_SERVERS", "", 1);
  ::setenv("PELKO_PROXY_DOH_SERVERS", "", 1);
  ::setenv("PELKO_PROXY_SYSTEM_RESOLVER", "off", 1);
  // The cache lies inside the scratch directory, so it goes away with it at exit.
  const std::filesystem::path cache = pelko::fuzz::scratch_dir() / "cache";
  std::filesystem::create_directories(cache);
  ::setenv("VIVEZIVIVAZI_CACHE_DIR", cache.c_str(), 1);
  pelko::log::init("debug", pelko::log::Style::Never);
  pelko::log::set_sink_for_tests([](std::string_view) {});
  return 0;
}
