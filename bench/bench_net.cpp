// Load tools for scripts/bench: a target server, and clients that reach it
// directly, through an HTTP CONNECT proxy or through a SOCKS5 proxy.
//
//   bench_net target [--port P]
//       Listens on 127.0.0.1 and prints "port <n>". Per connection the target
//       reads command bytes:
//         'P'            answer one byte 'B' (the client's check that the
//                        tunnel reaches the target), then read the next command
//         'U'            count bytes up to an end marker 'E' (the last byte
//                        of a read; the payload never holds one), answer
//                        the count (8 bytes LE). No half-close needed, which
//                        several proxies do not pass on.
//         'D' <ms:4 LE>  send for <ms> milliseconds, then end the write side
//         EOF            close
//   bench_net flow VIA TARGET [--streams N] [--seconds S] [--direction up|down]
//       N tunnels opened first, then all transfer at once for S seconds.
//       Prints {"bytes":..,"seconds":..,"gbit_per_s":..,"streams":..}.
//   bench_net latency VIA TARGET [--count N] [--max-seconds S]
//       One tunnel after another: connect, handshake, send 'P' and wait for
//       the target's answer (time to first byte, as a client that speaks
//       first sees it), close. Prints percentiles in microseconds.
//   bench_net idle VIA TARGET [--count N] [--timeout-ms T]
//       Opens up to N tunnels (stops at the first that fails or times out),
//       prints "ready <opened> [<reason>]", holds them until standard input
//       ends, closes them and prints "closed".
//
// VIA is "direct", "http://127.0.0.1:P" or "socks5://127.0.0.1:P"; TARGET
// is an IPv4 "address:port". Plain sockets and threads, no dependencies, so
// that the client costs as little as possible beside what it measures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Transfer buffer size, 256 KiB, used by both the target and the clients. Each buffer is allocated
// on the heap, so the 256 KiB thread stacks of run_target never have to hold one.
constexpr std::size_t kChunk = 256 * 1024;

// Every error becomes an exception. In a client it reaches main, which prints it and exits with 1.
// In serve_target the per-connection catch swallows it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Move-only owner of a socket descriptor that closes it on destruction. A moved-from Fd holds -1,
// so it closes nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The self-move check stops reset() from closing the descriptor that is about to be taken over.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

sockaddr_in parse_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) fail("bad endpoint (want address:port): " + std::string(text));
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) fail("bad IPv4 address: " + host);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 1 || p > 65535) fail("bad port: " + port);
  sa.sin_port = htons(static_cast<std::uint16_t>(p));
  return sa;
}

enum class Via { Direct, Http, Socks5 };

struct Route {
  Via via = Via::Direct;
  sockaddr_in proxy{};
  sockaddr_in target{};
  std::string target_text;
};

// The target is parsed even for proxied routes. SOCKS5 needs its binary address, and HTTP CONNECT
// needs its text form.
Route parse_route(std::string_view via, std::string_view target) {
  Route r;
  r.target = parse_endpoint(target);
  r.target_text = std::string(target);
  if (via == "direct") {
    r.via = Via::Direct;
  } else if (via.starts_with("http://")) {
    r.via = Via::Http;
    r.proxy = parse_endpoint(via.substr(7));
  } else if (via.starts_with("socks5://")) {
    r.via = Via::Socks5;
    r.proxy = parse_endpoint(via.substr(9));
  } else {
    fail("bad VIA (direct, http://a:p or socks5://a:p): " + std::string(via));
  }
  return r;
}

// Applies one limit to both directions; for example, 1500 ms gives tv_sec 1 and tv_usec 500000. A
// send or recv that waits that long fails with EAGAIN or EWOULDBLOCK, which write_all and
// read_exact report as "timed out".
void set_timeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops over partial sends until all n bytes are out and retries on EINTR. MSG_NOSIGNAL turns a
// closed peer into an error rather than SIGPIPE.
void write_all(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) fail("write timed out");
      fail(errno_text("write"));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Unlike a plain recv, an early end of stream is an error here, so a caller either gets exactly n
// bytes or an exception.
void read_exact(int fd, void* data, std::size_t n, const char* what) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) fail(std::string(what) + ": timed out");
      fail(errno_text(what));
    }
    if (r == 0) fail(std::string(what) + ": connection closed");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Opens one tunnel to the target and returns it once the target has
// answered a 'P' through it.
Fd open_tunnel(const Route& route, int timeout_ms) {
  // The Fd owns the socket from the start, so every fail() below closes it.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail(errno_text("socket"));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_timeouts(fd.get(), timeout_ms);
  // A direct route connects to the target itself; proxied routes connect to the proxy and tunnel
  // from there.
  const sockaddr_in& first = route.via == Via::Direct ? route.target : route.proxy;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&first), sizeof first) != 0) fail(errno_text("connect"));

  if (route.via == Via::Http) {
    std::string req = "CONNECT " + route.target_text + " HTTP/1.1\r\nHost: " + route.target_text + "\r\n\r\n";
    write_all(fd.get(), req.data(), req.size());
    std::string head;
    char buf[4096];
    std::size_t end = std::string::npos;
    // Reads until the blank line ending the response head. The head is capped at 16 KiB so a proxy
    // that never ends it cannot grow the buffer without bound.
    while (end == std::string::npos) {
      ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) fail("CONNECT answer: timed out");
        fail(errno_text("CONNECT answer"));
      }
      if (r == 0) {
        fail("CONNECT answer: connection closed" + (head.empty() ? "" : " after \"" + head.substr(0, 40) + "\""));
      }
      head.append(buf, static_cast<std::size_t>(r));
      end = head.find("\r\n\r\n");
      if (end == std::string::npos && head.size() > 16384) fail("CONNECT answer: head too long");
    }
    // Accepts "HTTP/1.x 200 ...": the three-digit status starts at index 9. The size check keeps
    // both compares inside the string.
    if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head.compare(9, 3, "200") != 0) {
      fail("CONNECT refused: " + head.substr(0, head.find("\r\n")));
    }
    // The target speaks only after 'P', so any byte after the head is something other than the
    // tunnel's data.
    if (head.size() != end + 4) fail("unexpected bytes behind the CONNECT answer");
  } else if (route.via == Via::Socks5) {
    // SOCKS5 version 5, one method offered, method 0 (no authentication). The proxy must choose
    // method 0.
    const unsigned char greet[3] = {5, 1, 0};
    write_all(fd.get(), greet, sizeof greet);
    unsigned char choice[2];
    read_exact(fd.get(), choice, 2, "SOCKS5 method choice");
    if (choice[0] != 5 || choice[1] != 0) fail("SOCKS5 greeting refused");
    // Version 5, command 1 (CONNECT), reserved 0, address type 1 (IPv4), then four address bytes
    // and two port bytes. sin_addr and sin_port are already in network order, so they are copied
    // as they are.
    unsigned char req[10] = {5, 1, 0, 1};
    std::memcpy(req + 4, &route.target.sin_addr, 4);
    std::memcpy(req + 8, &route.target.sin_port, 2);
    write_all(fd.get(), req, sizeof req);
    unsigned char rep[4];
    read_exact(fd.get(), rep, 4, "SOCKS5 reply");
    if (rep[0] != 5) fail("SOCKS5 reply: bad version");
    if (rep[1] != 0) fail("SOCKS5 CONNECT refused (reply " + std::to_string(rep[1]) + ")");
    std::size_t addr_len = 0;
    // The reply carries a bound address whose length depends on its type: 1 means IPv4 (4 bytes),
    // 4 means IPv6 (16 bytes), 3 means a name preceded by a length byte. That address and the 2
    // port bytes are read and discarded. skip holds the largest case, 255 + 2.
    if (rep[3] == 1) {
      addr_len = 4;
    } else if (rep[3] == 4) {
      addr_len = 16;
    } else if (rep[3] == 3) {
      unsigned char len = 0;
      read_exact(fd.get(), &len, 1, "SOCKS5 reply");
      addr_len = len;
    } else {
      fail("SOCKS5 reply: bad address type");
    }
    unsigned char skip[258];
    read_exact(fd.get(), skip, addr_len + 2, "SOCKS5 reply");
  }
  // The tunnel is returned only after a round trip through it, so the proxy has really reached the
  // target. The latency client times this exchange as time to first byte.
  write_all(fd.get(), "P", 1);
  char b = 0;
  read_exact(fd.get(), &b, 1, "first byte from the target");
  if (b != 'B') fail("wrong answer byte from the target");
  return fd;
}

// ---- target ----

void serve_target(int raw) {
  Fd fd(raw);
  try {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Starting at 'P' enters the loop. Each 'P' is answered with 'B', and the first other byte
    // ends the loop as the command. An end of stream or an error ends the connection.
    char cmd = 'P';
    while (cmd == 'P') {
      ssize_t r = ::recv(fd.get(), &cmd, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      if (cmd == 'P') write_all(fd.get(), "B", 1);
    }
    // The client sends only 'y' bytes before its 'E', so an 'E' as the last byte of a read marks
    // the end. Only that one byte is left out of the count.
    if (cmd == 'U') {
      std::unique_ptr<char[]> buf(new char[kChunk]);
      std::uint64_t total = 0;
      for (;;) {
        ssize_t n = ::recv(fd.get(), buf.get(), kChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (buf[static_cast<std::size_t>(n) - 1] == 'E') {
          total += static_cast<std::uint64_t>(n) - 1;
          break;
        }
        total += static_cast<std::uint64_t>(n);
      }
      unsigned char le[8];
      // Little-endian count; for example, 300 is sent as 44, 1 and six zero bytes.
      for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(total >> (8 * i));
      write_all(fd.get(), le, sizeof le);
    } else if (cmd == 'D') {
      unsigned char le[4];
      read_exact(fd.get(), le, 4, "duration");
      // The top byte is cast first so that the shift into bit 31 is done in unsigned arithmetic.
      std::uint32_t ms = le[0] | (le[1] << 8) | (le[2] << 16) | (static_cast<std::uint32_t>(le[3]) << 24);
      std::unique_ptr<char[]> buf(new char[kChunk]);
      std::memset(buf.get(), 'x', kChunk);
      // The deadline is checked only between whole chunks, so sending can run up to one chunk past
      // it. SHUT_WR then gives the client its end of stream.
      auto until = Clock::now() + std::chrono::milliseconds(ms);
      while (Clock::now() < until) write_all(fd.get(), buf.get(), kChunk);
      ::shutdown(fd.get(), SHUT_WR);
      // Holds the connection, discarding anything sent, until the client closes or an error
      // occurs. Only then does the Fd close it.
      while (::recv(fd.get(), buf.get(), kChunk, 0) > 0) {
      }
    }
  } catch (const std::exception&) {
    // A client that went away; nothing to report.
  }
}

// Receives the arguments after "target". Port 0, the default, lets the kernel choose one, which
// getsockname reads back for the "port <n>" line. Scripts wait for that line.
int run_target(int argc, char** argv) {
  int port = 0;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
  }
  Fd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(lfd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(errno_text("bind"));
  if (::listen(lfd.get(), 4096) != 0) fail(errno_text("listen"));
  socklen_t len = sizeof sa;
  ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("port %u\n", ntohs(sa.sin_port));
  std::fflush(stdout);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Every connection gets its own detached thread. 256 KiB stacks keep many concurrent connections
  // affordable; the large buffers are on the heap.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int c = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When out of descriptors, the listener waits 10 ms and retries instead of exiting. Existing
      // connections can finish and free descriptors meanwhile.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      fail(errno_text("accept"));
    }
    pthread_t t;
    // The descriptor travels to the thread in a heap int, because a capture-free lambda is what
    // converts to pthread's function pointer. The thread frees it. If creation fails, the loop
    // frees it and closes the connection.
    auto* arg = new int(c);
    if (pthread_create(
            &t, &attr,
            [](void* p) -> void* {
              int fd = *static_cast<int*>(p);
              delete static_cast<int*>(p);
              serve_target(fd);
              return nullptr;
            },
            arg) != 0) {
      delete arg;
      ::close(c);
    }
  }
}

// ---- clients ----

struct Options {
  int streams = 1;
  double seconds = 2.0;
  bool upload = false;
  int count = 1000;
  double max_seconds = 10.0;
  int timeout_ms = 5000;
};

// Receives only the arguments after VIA and TARGET. value() consumes the next argument. Counts
// clamp to at least 1, so a non-numeric --streams (atoi gives 0) becomes 1.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + std::string(a));
      return argv[++i];
    };
    if (a == "--streams") {
      o.streams = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--direction") {
      std::string d = value();
      if (d != "up" && d != "down") fail("--direction is up or down");
      o.upload = d == "up";
    } else if (a == "--count") {
      o.count = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--max-seconds") {
      o.max_seconds = std::atof(value().c_str());
    } else if (a == "--timeout-ms") {
      o.timeout_ms = std::max(1, std::atoi(value().c_str()));
    } else {
      fail("unknown option " + std::string(a));
    }
  }
  return o;
}

int run_flow(const Route& route, const Options& o) {
  const int n = o.streams;
  std::vector<Fd> fds;
  // All tunnels are opened, one after another, before any thread starts. Handshakes therefore stay
  // out of the timed transfer.
  for (int i = 0; i < n; ++i) fds.push_back(open_tunnel(route, o.timeout_ms));

  std::vector<std::uint64_t> bytes(static_cast<std::size_t>(n), 0);
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(n));
  std::vector<std::string> errors(static_cast<std::size_t>(n));
  // The n workers and the main thread meet at ready. start is written before go is released, and
  // each worker reads it only after go.wait(), so every worker sees the same start.
  std::latch ready(n + 1);
  std::latch go(1);
  Clock::time_point start;
  // The transfer length in milliseconds, for example 2.0 s gives 2000. It is sent to the target
  // for downloads and used as the local deadline for uploads.
  const auto ms = static_cast<std::uint32_t>(o.seconds * 1000);

  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto idx = static_cast<std::size_t>(i);
      int fd = fds[idx].get();
      try {
        // Raises the tunnel's timeout above the whole transfer plus 30 s. A download waits in recv
        // for the full duration, and an upload waits for the count afterwards.
        set_timeouts(fd, static_cast<int>(ms) + 30000);
        std::unique_ptr<char[]> buf(new char[kChunk]);
        std::memset(buf.get(), 'y', kChunk);
        ready.count_down();
        go.wait();
        if (o.upload) {
          write_all(fd, "U", 1);
          auto until = start + std::chrono::milliseconds(ms);
          while (Clock::now() < until) write_all(fd, buf.get(), kChunk);
          write_all(fd, "E", 1);
          unsigned char le[8];
          read_exact(fd, le, 8, "byte count");
          std::uint64_t total = 0;
          for (int k = 0; k < 8; ++k) total |= static_cast<std::uint64_t>(le[k]) << (8 * k);
          // Upload bytes are the target's count, so only what reached the target counts. Download
          // bytes are everything received until the target's end of stream.
          bytes[idx] = total;
        } else {
          unsigned char cmd[5] = {'D', static_cast<unsigned char>(ms), static_cast<unsigned char>(ms >> 8),
                                  static_cast<unsigned char>(ms >> 16), static_cast<unsigned char>(ms >> 24)};
          write_all(fd, cmd, sizeof cmd);
          std::uint64_t total = 0;
          for (;;) {
            ssize_t r = ::recv(fd, buf.get(), kChunk, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) fail(errno_text("receive"));
            if (r == 0) break;
            total += static_cast<std::uint64_t>(r);
          }
          bytes[idx] = total;
        }
        ends[idx] = Clock::now();
      } catch (const std::exception& e) {
        errors[idx] = e.what();
        ends[idx] = Clock::now();
      }
    });
  }
  ready.arrive_and_wait();
  start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    // Any failing stream fails the whole run, reporting the first error in stream order.
    if (!e.empty()) fail("stream: " + e);
  }
  std::uint64_t total = 0;
  // Throughput spans from the common start to the stream that finished last. For example, 1.25e9
  // bytes ending at 2.5 s gives 1.25e9 × 8 / 2.5 / 1e9 = 4 Gbit/s.
  Clock::time_point last = start;
  for (int i = 0; i < n; ++i) {
    total += bytes[static_cast<std::size_t>(i)];
    last = std::max(last, ends[static_cast<std::size_t>(i)]);
  }
  double secs = std::chrono::duration<double>(last - start).count();
  if (total == 0 || secs <= 0) fail("no bytes moved");
  std::printf("{\"bytes\":%llu,\"seconds\":%.6f,\"gbit_per_s\":%.4f,\"streams\":%d}\n",
              static_cast<unsigned long long>(total), secs, static_cast<double>(total) * 8 / secs / 1e9, n);
  return 0;
}

double percentile(const std::vector<double>& sorted, double p) {
  // Nearest rank.
  if (sorted.empty()) return 0;
  // Example: with 10 samples, p90 takes rank ceil(9) = 9, which is sorted[8]; p99 takes rank
  // ceil(9.9) = 10, which is sorted[9]. The max with 1 keeps rank 0 out for small p.
  auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(sorted.size()))));
  return sorted[std::min(rank, sorted.size()) - 1];
}

int run_latency(const Route& route, const Options& o) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(o.count));
  // Stops at --count tunnels or at the deadline, whichever comes first. The deadline is checked
  // only before each tunnel, so the last one can run past it. A failed tunnel throws and ends the
  // command without output.
  auto deadline = Clock::now() + std::chrono::duration<double>(o.max_seconds);
  for (int i = 0; i < o.count && Clock::now() < deadline; ++i) {
    auto t0 = Clock::now();
    // Each sample covers connect, proxy handshake and the 'P'/'B' round trip. The Fd closes at the
    // end of the iteration, before the next tunnel starts.
    Fd fd = open_tunnel(route, o.timeout_ms);
    auto t1 = Clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("{\"count\":%zu,\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f,\"max_us\":%.1f}\n",
              us.size(), percentile(us, 50), percentile(us, 90), percentile(us, 99),
              us.empty() ? 0.0 : sum / static_cast<double>(us.size()), us.empty() ? 0.0 : us.back());
  return 0;
}

int run_idle(const Route& route, const Options& o) {
  std::vector<Fd> fds;
  fds.reserve(static_cast<std::size_t>(o.count));
  std::string stopped;
  // Stops at the first failure and keeps the tunnels opened so far. The error text becomes the
  // reason on the "ready" line.
  for (int i = 0; i < o.count; ++i) {
    try {
      fds.push_back(open_tunnel(route, o.timeout_ms));
    } catch (const std::exception& e) {
      stopped = e.what();
      break;
    }
  }
  std::printf("ready %zu%s%s\n", fds.size(), stopped.empty() ? "" : " ", stopped.c_str());
  std::fflush(stdout);
  char buf[256];
  // Holds the tunnels until standard input ends or errors; clearing the vector then closes them
  // all.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  fds.clear();
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    if (argc < 2) fail("usage: bench_net target|flow|latency|idle ...");
    std::string_view cmd = argv[1];
    // target takes its options right after its name. The clients take VIA, TARGET, then options.
    if (cmd == "target") return run_target(argc - 2, argv + 2);
    if (argc < 4) fail("usage: bench_net " + std::string(cmd) + " VIA TARGET [options]");
    Route route = parse_route(argv[2], argv[3]);
    Options o = parse_options(argc - 4, argv + 4);
    if (cmd == "flow") return run_flow(route, o);
    if (cmd == "latency") return run_latency(route, o);
    if (cmd == "idle") return run_idle(route, o);
    fail("unknown command " + std::string(cmd));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
