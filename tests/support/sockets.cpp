/*
 * Wraps POSIX socket calls into small blocking helpers for the tests' own ends. Fd owns a
 * descriptor. The listen helpers build addresses and report the bound port back through
 * local_port. The read helpers loop on recv until a count, a marker, the end of stream or a
 * deadline. flood_until_closed pairs a writer thread with closed_within, and BlackHole combines
 * listen_tcp with a backlog of 0 and non-blocking connects that are never accepted.
 */
#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace pelko::testing {

// Setting -1 after closing makes a second reset, or the destructor after release, do nothing.
void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

sockaddr_in ipv4_address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton gives 0 for text that is no address and -1 for a bad family; both throw here.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
  return a;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  // sockaddr_storage fits either family; the family field picks the layout the port is read from,
  // and a failed getsockname gives 0.
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

Fd listen_tcp(std::uint16_t& port, const std::string& ip, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4_address(ip, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on " + ip + ":" + std::to_string(port));
  }
  // With port 0 the kernel chose the port, and reading it back is how the caller learns it.
  port = local_port(fd.get());
  return fd;
}

Fd listen_loopback_v6(std::uint16_t& port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  // Without ::1 the bind fails: the result is an empty Fd and `port` keeps its old value, which
  // ScriptedServer, starting from 0, reads as not listening.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 128) != 0) return Fd();
  port = local_port(fd.get());
  return fd;
}

std::optional<Fd> accept_within(int listener, std::chrono::milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give nullopt; a failed accept4 after a readable poll
  // still gives an Fd, holding -1.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout, int buffers) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (buffers > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
  }
  sockaddr_in a = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
  }
  // A zero timeout leaves reads and writes blocking without limit.
  if (timeout.count() > 0) set_socket_timeouts(fd.get(), timeout);
  return fd;
}

Fd udp_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind failed");
  return fd;
}

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; a partial send
    // advances the pointer and loops for the rest.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    // 0 or -1, an interrupted send included, counts as failure.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_exact(int fd, std::size_t n) {
  // Sized for n bytes up front and shrunk to what arrived, so a short stream returns only the
  // bytes received.
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

std::string read_until(int fd, std::string_view end) {
  std::string out;
  char c;
  // One byte per recv, so nothing after `end` is consumed; an empty `end` returns at once with
  // nothing read.
  while (!out.ends_with(end)) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

std::string read_to_end(int fd, int* error) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    // An interrupted recv is retried rather than taken as the end.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // errno is read right after the failed recv, before another call can change it.
      if (error) *error = k < 0 ? errno : 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

void wait_closed(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

bool closed_within(int fd, std::chrono::milliseconds timeout, std::string* data) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // The time left is recomputed on every turn, so data arriving in pieces cannot stretch the
    // wait past `timeout`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    // A recv of 0 (FIN) and an error (reset) both count as closed.
    if (k <= 0) return true;
    if (data) data->append(buf, static_cast<std::size_t>(k));
  }
}

int failure_within(int fd, std::chrono::milliseconds timeout) {
  // With no events asked for, poll reports only a failure or a hang-up.
  pollfd p{fd, 0, 0};
  // Only a POLLERR report goes on to SO_ERROR; a hang-up alone or a timeout gives 0. Reading
  // SO_ERROR also clears the pending error.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 || (p.revents & POLLERR) == 0) return 0;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error == EPIPE ? ECONNRESET : error;
}

std::optional<std::string> flood_until_closed(int fd, std::string_view start, std::chrono::milliseconds timeout) {
  std::atomic<bool> stop{false};
  // The writer stops at its first failed send, which comes once the peer resets or once the
  // shutdown below ends our side.
  std::thread writer([&] {
    std::string filler(64 * 1024, 'a');
    if (!send_all(fd, start)) return;
    // At most 64 chunks of 64 KiB (4 MiB), so a peer that keeps reading cannot keep the writer
    // going forever; stop_ ends it earlier.
    for (int i = 0; i < 64 && !stop; ++i) {
      if (!send_all(fd, filler)) return;
    }
  });
  std::string got;
  bool closed = closed_within(fd, timeout, &got);
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  if (!closed) return std::nullopt;
  return got;
}

void reset_connection(Fd& fd) {
  // Linger on with a zero timeout makes close send a RST and drop any unsent data.
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

BlackHole::BlackHole(const std::string& ip, std::uint16_t port) : port_(port) {
  // A backlog of 0 keeps the accept queue as short as the kernel allows.
  listener_ = listen_tcp(port_, ip, 0);
  // Fill the accept queue (and the SYN queue) with connections nobody accepts.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so each connect returns at once (EINPROGRESS, ignored) instead of waiting for
    // a place in the queue.
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = ipv4_address(ip, port_);
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(std::move(c));
  }
  // The queue is full once one of them has got in.
  std::vector<pollfd> waiting;
  // POLLOUT marks a finished connect; poll waits up to kPatience for the first one, and its result
  // is not checked.
  for (const auto& c : fillers_) waiting.push_back({c.get(), POLLOUT, 0});
  ::poll(waiting.data(), waiting.size(), static_cast<int>(std::chrono::milliseconds(kPatience).count()));
}

}  // namespace pelko::testing
