#pragma once
// Blocking loopback sockets for the tests' own ends: descriptors closed at
// the end, listeners and connects on 127.0.0.1, reads and writes that stop
// at the peer's end instead of hanging, and deterministic payloads.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::testing {

// A file descriptor closed at the end.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_;
};

// An IPv4 socket address from its dotted text.
sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port);
inline sockaddr_in loopback_address(std::uint16_t port) { return ipv4_address("127.0.0.1", port); }
// The port a socket is bound to (IPv4 or IPv6).
std::uint16_t local_port(int fd);

// A TCP listener on ip:port; with port 0 on a free port, written back.
// Throws when it cannot listen.
Fd listen_tcp(std::uint16_t& port, const std::string& ip = "127.0.0.1", int backlog = 128);
inline Fd listen_loopback(std::uint16_t& port) { return listen_tcp(port); }
// The same on [::1]; an empty Fd where this host has no IPv6 loopback.
Fd listen_loopback_v6(std::uint16_t& port);
// Waits up to `timeout` for a connection on the listener.
std::optional<Fd> accept_within(int listener, std::chrono::milliseconds timeout);

// Connects to 127.0.0.1:port; throws when that fails. With a timeout, reads
// and writes on the socket give up after it. `buffers`, when set, fixes the
// kernel's send and receive buffers before the connection is made (so that
// the window it offers fits them from the start).
Fd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                    int buffers = 0);
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);
// A UDP socket bound to 127.0.0.1:port (0: a free port). Throws when that fails.
Fd udp_loopback(std::uint16_t port = 0);

// Writes all bytes; false when the connection fails first.
bool send_all(int fd, const void* data, std::size_t size);
inline bool send_all(int fd, std::string_view data) { return send_all(fd, data.data(), data.size()); }
// Reads exactly n bytes (fewer when the stream ends or fails first).
std::string read_exact(int fd, std::size_t n);
// Reads byte by byte up to and including `end` (or until the stream ends).
std::string read_until(int fd, std::string_view end);
// Reads until the end of the stream or an error; `error` gets the errno of a
// failed read (0 for a clean end).
std::string read_to_end(int fd, int* error = nullptr);
// Waits up to `timeout` for the connection to fail, after whatever bytes and
// end of stream came before: the error it failed with (ECONNRESET for a
// reset, also where the kernel says EPIPE for a reset that came after the
// peer's end of stream), or 0 when it did not fail in time. Reads nothing.
int failure_within(int fd, std::chrono::milliseconds timeout);
// Discards whatever arrives until the peer closes (or the read fails).
void wait_closed(int fd);
// True when the peer has closed (or reset) the connection within `timeout`,
// with `data` getting whatever arrived before that.
bool closed_within(int fd, std::chrono::milliseconds timeout, std::string* data = nullptr);
// Writes `start` and then 4 MiB of filler from a thread of its own, and
// returns what came back until the peer closed the connection; nullopt when
// it did not close within `timeout`. For heads that never end.
std::optional<std::string> flood_until_closed(int fd, std::string_view start, std::chrono::milliseconds timeout);
// Ends the connection with a reset instead of a FIN.
void reset_connection(Fd& fd);

// A listener on ip:port (0: a free port) whose accept queue is full, so that
// further connects hang: their SYNs are dropped.
class BlackHole {
 public:
  explicit BlackHole(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::vector<Fd> fillers_;
};

// Deterministic pseudo-random bytes in a byte container (std::string or a
// vector of bytes): the same size and seed give the same bytes.
template <typename Buffer = std::vector<std::uint8_t>>
Buffer random_bytes(std::size_t size, unsigned seed) {
  Buffer out(size, typename Buffer::value_type{});
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<typename Buffer::value_type>(rng());
  return out;
}

}  // namespace pelko::testing
