#pragma once
// Shared pieces of the fuzz targets: an input reader, socket pairs that feed
// bytes into the program's own connection code, and a loopback server that
// answers with fuzzed bytes. Every target links the project's libraries and
// calls their code; nothing here parses on the program's behalf.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelko::fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Takes typed values and slices from the front of a fuzz input; past the end
// everything reads as zero or empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const noexcept { return pos_ >= size_; }
  std::size_t remaining() const noexcept { return size_ - pos_; }
  std::uint8_t u8();
  std::uint16_t u16();  // big-endian
  bool flag() { return (u8() & 1) != 0; }
  // Up to n bytes.
  std::span<const std::uint8_t> bytes(std::size_t n);
  std::string text(std::size_t n);
  // A piece whose length comes first (one byte, or two when `wide`).
  std::string piece(bool wide = false);
  std::string rest();

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Views of the raw input.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A connected pair of stream sockets (AF_UNIX, adopted as TCP sockets by
// Asio, so that the program's TCP code runs on them unchanged).
struct SocketPair {
  tcp::socket server;  // handed to the program
  tcp::socket peer;    // the fuzzer's end
};
SocketPair socket_pair(asio::io_context& io);

// Runs `serve` on the server end while the peer end sends `bytes`, ends its
// sending direction, and reads (and drops) everything the program answers.
// Returns the bytes the program wrote. The context runs until every task is
// done.
std::string feed_connection(std::string_view bytes,
                            const std::function<asio::awaitable<void>(tcp::socket)>& serve);

// A TCP listener on 127.0.0.1 that answers each accepted connection with the
// current `reply` (then ends its sending direction) while reading what the
// client sends. It runs on the context it was made with.
class ReplyServer {
 public:
  explicit ReplyServer(asio::io_context& io);
  std::uint16_t port() const noexcept { return port_; }
  // Bytes for the next connection; `wait_for` bytes of the client's request
  // are read before the reply is written (0: write at once).
  void set_reply(std::string reply, std::size_t wait_for = 0);
  std::string received() const { return *received_; }

 private:
  asio::awaitable<void> accept_loop();
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::string> reply_ = std::make_shared<std::string>();
  std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
  std::size_t wait_for_ = 0;
};

// IP packets for the targets of the VPN worker's TCP/IP stack.
using Packet = std::vector<std::uint8_t>;

// Big-endian fields of a packet, and the Internet checksum: the one's
// complement sum of 16-bit words (`sum16`, to be continued over further
// parts) and its folded complement (`fold`).
std::uint16_t get16(const Packet& p, std::size_t at);
void put16(Packet& p, std::size_t at, std::uint32_t v);
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0);
std::uint16_t fold(std::uint32_t sum);

// What seal_ip_packet does with a UDP datagram's Length: makes it the whole
// IP payload, or keeps it as it is, with the checksum over the datagram it
// delimits (as a sender computes it) or over the whole IP payload (bytes
// behind the datagram taken in, as lwIP once checked it).
enum class UdpLength : std::uint8_t { whole_payload, kept, kept_summed_over_payload };

// Makes `p` an IPv4 or IPv6 packet from `from` to `to` (4 or 16 bytes each)
// that the stack takes in: version, addresses, length fields (a UDP
// datagram's as `udp` says), the IPv4 header checksum, and the checksum of a
// TCP, UDP, ICMP or ICMPv6 part (behind IPv6 Hop-by-Hop, Routing and
// Destination Options headers).
void seal_ip_packet(Packet& p, bool v6, std::span<const std::uint8_t> from, std::span<const std::uint8_t> to,
                    UdpLength udp = UdpLength::whole_payload);

// Which length of a datagram a plan brings to a size limit (below).
enum class SizeLimit : std::uint8_t {
  none,
  packet,        // the whole packet, headers included (65,535: lwIP's packet length)
  payload,       // the IP payload (65,535: the IPv6 Payload Length; IPv4: the data behind the header)
  fragmentable,  // the fragmentable part (65,535: Fragment Offset plus a fragment's length)
  headers,       // IPv6: the headers in front of the fragmentable part (32,767: a signed 16-bit count)
};

// How the pieces of a datagram end: as cut; the middle piece saying it is
// the last and the last that more follow (pieces lie past the datagram's
// end); or without the last piece (the datagram waits, then times out).
enum class Ending : std::uint8_t { whole, early, last_missing };

// How a datagram is cut into fragments: pieces of `unit` bytes of its
// fragmentable part (a multiple of 8; the last one holds the rest), each of
// them cut again `depth` times into pieces of `again_unit` bytes (an IPv4
// fragment into smaller fragments of the same datagram; an IPv6 fragment,
// its Fragment header included, into the fragments of an outer datagram,
// so that the reassembled payload is again a fragment), then sent in order
// (`order` 0), reversed (1), odd pieces first (2) or shuffled (any other
// value seeds the shuffle). Before it is cut, the datagram can be brought to
// a size limit: the length `limit` names made the limit + `delta` bytes by
// padding at its end (a 64 KiB datagram; pieces are then at least a 32nd of
// it), or for `headers` by Destination Options headers behind the IPv6
// header.
struct FragmentPlan {
  std::size_t unit = 8;
  std::size_t again_unit = 8;
  int depth = 0;
  std::uint8_t order = 0;
  SizeLimit limit = SizeLimit::none;
  int delta = 0;
  Ending ending = Ending::whole;
};
// Three bytes of the input, and a fourth (`delta`, -128 to 127) when the
// second asks for a size limit and an ending (its top four bits; 0, which
// older inputs have, asks for neither).
FragmentPlan fragment_plan(Input& in);

// Brings the IPv4 or IPv6 packet `p` (a datagram's bytes before its lengths
// and checksums are set) to the size `plan` asks for, if it is smaller.
void grow_to_limit(Packet& p, bool v6, const FragmentPlan& plan);

// The fragments of an IPv4 or IPv6 packet, valid ones (lengths, offsets,
// More Fragments flags, IPv4 header checksums), following `plan`. An IPv4
// packet that already is a fragment keeps its identification and offset;
// other datagrams get identifications from `next_id`. A packet too short or
// malformed to cut comes back whole.
std::vector<Packet> cut_into_fragments(const Packet& packet, const FragmentPlan& plan, std::uint32_t& next_id);

// The hosts a stack may send to: the addresses it was told to reach, and the
// source of every packet it was handed. A packet to any other address means
// that the stack took an address from bytes that hold none (an answer built
// from the wrong place), and fails the run.
class Correspondents {
 public:
  void add(std::span<const std::uint8_t> address) { known_.emplace_back(address.begin(), address.end()); }
  // A packet about to be handed to the stack.
  void note_source(std::span<const std::uint8_t> packet);
  // A packet the stack sent: aborts unless it goes to a known host.
  void check_destination(std::span<const std::uint8_t> packet) const;

 private:
  std::vector<Packet> known_;
};

// A datagram the stack delivered, with `payload` bytes from an IPv4 or IPv6
// host: aborts when it is longer than one packet carries behind the IP and
// UDP headers (a reassembled datagram whose length wrapped).
void check_delivered_datagram(bool v6, std::size_t payload);

// The fragment mode of a target: with PELKO_FUZZ_FRAGMENTS=1 in the
// environment, every input the fuzzer makes has `bit` set in its first byte
// (where the target reads that its packets are to be cut into fragments), so
// that a run spends all its time behind reassembly, and the inputs it keeps
// replay the same way without the setting. For the target's
// LLVMFuzzerCustomMutator.
std::size_t mutate_in_mode(std::uint8_t* data, std::size_t size, std::size_t max_size, std::uint8_t bit);

// A folder of this process (in memory when /dev/shm exists), removed at exit.
const std::filesystem::path& scratch_dir();

// Runs `task` on `io` until it is done, then whatever is ready.
void run(asio::io_context& io, asio::awaitable<void> task);

}  // namespace pelko::fuzz
