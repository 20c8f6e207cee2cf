// The VPN worker's throughput and CPU cost against its ceiling.
//
//   vpn_bench --binary build/release/bin/pelko-proxy [--reps 3] [--seconds 2]
//             [--peak 600] [--settle 60] [--json FILE] [--compare OTHER_BINARY]
//
// Moves into a network namespace of its own first, then sets up a wireguard-go
// peer in a second one (joined by a veth pair) with a TCP target on the peer's
// tunnel address, and compares, run by run interleaved, one TCP stream
//
//   - through `pelko-proxy vpn-worker` (SOCKS5 on 127.0.0.1, our WireGuard
//     engine and lwIP in user space), and
//   - through a local wireguard-go interface with the kernel's own TCP/IP
//     stack (the ceiling),
//
// in both directions, with the CPU time of the process in the middle (the
// worker, or the local wireguard-go) per GiB moved, and the datagrams that
// the peer's and the middle's UDP sockets dropped for want of buffer (a
// burst larger than the receiver's buffer, or a receiver that cannot keep
// up). --compare measures a second build of the worker in the same
// interleaved runs (for a change's effect on a busy machine, where runs far
// apart cannot be compared). Also prints the idle
// worker's memory, and its memory after a peak: --peak concurrent downloads
// through it, then --settle seconds with nothing. Every packet stays inside
// the two namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "support/wg_peer.hpp"

namespace {

namespace t = pelko::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPeerTunnelIp = "10.97.0.1";
const std::string kWorkerIp = "10.97.0.2";
const std::string kKernelClientIp = "10.97.0.3";
constexpr std::uint16_t kTargetPort = 5201;
constexpr std::size_t kChunk = 256 * 1024;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) fail(std::string("send: ") + std::strerror(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void recv_exact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) fail("connection ended early");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// The target on the peer's tunnel address, a thread per connection. The
// first byte is the command: 'D' sends until the client goes away, 'U' counts
// bytes up to the client's FIN and answers the count (8 bytes).
class Target {
 public:
  explicit Target(const std::string& ns) {
    // A socket belongs to the namespace of the thread that creates it.
    std::string error;
    std::thread([&] {
      const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        error = std::string("setns: ") + std::strerror(errno);
        if (nsfd >= 0) ::close(nsfd);
        return;
      }
      ::close(nsfd);
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kTargetPort);
      ::inet_pton(AF_INET, kPeerTunnelIp.c_str(), &a.sin_addr);
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1024) != 0) {
        error = std::string("target bind: ") + std::strerror(errno);
      }
    }).join();
    if (!error.empty()) fail(error);
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      // One thread per connection: the memory row holds hundreds at once.
      std::thread(serve_one, fd).detach();
    }
  }
  static void serve_one(int fd) {
    std::vector<char> buf(kChunk, 'x');
    // A client that vanishes without a reset cannot hold the target for ever.
    // The limit is on a send or receive that makes no progress at all, and
    // is far above what a connection can go without progress while it is
    // alive: the 600 downloads of the memory row on a loaded machine lose
    // datagrams on the way, and the sender's retransmission timeout doubles
    // with each loss of the same segment (0.2 s, 0.4 s, ... 12.8 s).
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char cmd = 0;
    if (::recv(fd, &cmd, 1, MSG_WAITALL) == 1) {
      if (cmd == 'D') {
        while (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
        }
      } else if (cmd == 'U') {
        std::uint64_t count = 0;
        ssize_t r;
        while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) count += static_cast<std::uint64_t>(r);
        ::send(fd, &count, sizeof count, MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int tcp_connect(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    fail("connect " + ip + ":" + std::to_string(port) + ": " + e);
  }
  return fd;
}

// A connection to the target, through the worker's SOCKS5 port when given.
int open_flow(std::optional<std::uint16_t> socks_port) {
  if (!socks_port) return tcp_connect(kPeerTunnelIp, kTargetPort);
  const int fd = tcp_connect("127.0.0.1", *socks_port);
  unsigned char req[3 + 10] = {5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, kTargetPort >> 8, kTargetPort & 0xFF};
  ::inet_pton(AF_INET, kPeerTunnelIp.c_str(), req + 7);
  send_all(fd, req, sizeof req);
  unsigned char reply[12];
  recv_exact(fd, reply, sizeof reply);
  if (reply[0] != 5 || reply[1] != 0 || reply[3] != 0) fail("SOCKS5 CONNECT refused: " + std::to_string(reply[3]));
  return fd;
}

// Datagrams a UDP socket of the namespace dropped for want of receive buffer
// (RcvbufErrors): with `ns` empty, this process's namespace (the worker's and
// the local wireguard-go's sockets), else the peer's.
std::uint64_t udp_drops(const std::string& ns) {
  const std::string text = ns.empty() ? t::read_file("/proc/net/snmp")
                                      : t::run_process({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}).out;
  // Two lines start with "Udp:": the names, then the values.
  const auto names_at = text.find("\nUdp:");
  if (names_at == std::string::npos) return 0;
  const auto values_at = text.find("\nUdp:", names_at + 1);
  if (values_at == std::string::npos) return 0;
  std::istringstream names(text.substr(names_at + 5, text.find('\n', names_at + 1) - names_at - 5));
  std::istringstream values(text.substr(values_at + 5, text.find('\n', values_at + 1) - values_at - 5));
  std::string name, value;
  while (names >> name && values >> value) {
    if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

std::string g_peer_ns;

struct Flow {
  std::uint64_t peer_drops = 0;   // datagrams the peer's socket dropped
  std::uint64_t local_drops = 0;  // datagrams the middle's socket dropped
  double seconds = 0;
  std::uint64_t bytes = 0;
  double cpu = 0;       // the middle process's CPU seconds
  double peer_cpu = 0;  // the peer's wireguard-go
};

pid_t g_peer_pid = -1;

Flow run_flow(std::optional<std::uint16_t> socks_port, pid_t middle, bool download, double seconds) {
  const int fd = open_flow(socks_port);
  std::vector<char> buf(kChunk, 'u');
  Flow f;
  const std::uint64_t peer_drops0 = udp_drops(g_peer_ns);
  const std::uint64_t local_drops0 = udp_drops("");
  const double cpu0 = t::process_cpu_seconds(middle);
  const double peer0 = t::process_cpu_seconds(g_peer_pid);
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration<double>(seconds);
  if (download) {
    send_all(fd, "D", 1);
    while (Clock::now() < end) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) fail("download ended early");
      f.bytes += static_cast<std::uint64_t>(r);
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = t::process_cpu_seconds(middle) - cpu0;
    f.peer_cpu = t::process_cpu_seconds(g_peer_pid) - peer0;
  } else {
    send_all(fd, "U", 1);
    while (Clock::now() < end) send_all(fd, buf.data(), buf.size());
    ::shutdown(fd, SHUT_WR);
    std::uint64_t count = 0;
    recv_exact(fd, &count, sizeof count);
    f.bytes = count;
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = t::process_cpu_seconds(middle) - cpu0;
    f.peer_cpu = t::process_cpu_seconds(g_peer_pid) - peer0;
  }
  ::close(fd);
  f.peer_drops = udp_drops(g_peer_ns) - peer_drops0;
  f.local_drops = udp_drops("") - local_drops0;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string fixed(double v, int digits = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

// The VPN worker as the host starts it: a record and a WireGuard file.
struct Worker {
  t::TempDir cache;
  t::WgKeys keys;
  t::Child child;
  std::uint16_t port = 0;

  Worker(const fs::path& binary, t::WgPeer& peer, const std::string& ip = kWorkerIp) {
    peer.add_peer(keys.public_text, ip + "/32");
    const auto wg_file = cache.path() / "wg0.conf";
    t::write_file(wg_file, "[Interface]\nPrivateKey = " + keys.private_text + "\nAddress = " + ip +
                               "/32\nDNS = " + kPeerTunnelIp + "\n\n[Peer]\nPublicKey = " + peer.keys().public_text +
                               "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + peer.endpoint() + "\n");
    const auto record = cache.path() / "record.json";
    t::write_file(record, "{\"id\": \"bench\", \"vpn_id\": \"bench\", \"vpn_type\": \"wireguard\", "
                          "\"config_file_path\": \"" + wg_file.string() +
                              "\", \"local_port\": null, \"local_url\": null, \"pid\": null}\n");
    t::RunOptions options;
    options.env["VIVEZIVIVAZI_CACHE_DIR"] = cache.path().string();
    options.env["TMPDIR"] = cache.path().string();
    child = t::Child({binary.string(), "vpn-worker", "start", "--id", "bench", "--port", "0", "--config-path",
                      record.string()},
                     options, cache.path() / "worker.log");
    const bool up = t::eventually(
        [&] {
          const auto text = t::read_file(record);
          const auto at = text.find("\"local_port\": ");
          if (at == std::string::npos || text.compare(at + 14, 4, "null") == 0) return false;
          port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 14)));
          return true;
        },
        60s);
    if (!up) fail("the VPN worker did not start: " + t::read_file(cache.path() / "worker.log"));
  }
  fs::path log() const { return cache.path() / "worker.log"; }
  ~Worker() {
    if (child.pid() > 0 && child.running()) {
      child.signal(SIGTERM);
      if (!child.wait(5s)) child.signal(SIGKILL);
    }
  }
};

struct Candidate {
  std::string label;
  std::optional<std::uint16_t> socks;
  pid_t middle;
};
using Runs = std::map<std::pair<int, std::size_t>, std::vector<Flow>>;  // (direction, candidate)

// The throughput table: Gbit/s, the middle's and the peer's CPU per GiB, the
// peer's load in cores (its CPU seconds per second: near 1, its one busy
// goroutine is the bound), and the ratio to the ceiling.
void print_throughput(const std::vector<Candidate>& candidates, Runs& runs, std::ostringstream& out,
                      std::ostringstream& json) {
  out << "| test | program | Gbit/s | CPU s/GiB (middle) | CPU s/GiB (peer's wireguard-go) | peer's load (cores) | "
         "datagrams dropped (peer / middle) | vs ceiling |\n|---|---|---:|---:|---:|---:|---:|---:|\n";
  bool first = true;
  for (int d = 0; d < 2; ++d) {
    double ceiling = 0;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      std::vector<double> gbit, cpu, peer_cpu, peer_load, peer_drops, local_drops;
      for (const auto& f : runs[{d, c}]) {
        const double gib = static_cast<double>(f.bytes) / (1u << 30);
        gbit.push_back(static_cast<double>(f.bytes) * 8 / f.seconds / 1e9);
        cpu.push_back(f.cpu / gib);
        peer_cpu.push_back(f.peer_cpu / gib);
        peer_load.push_back(f.peer_cpu / f.seconds);
        peer_drops.push_back(static_cast<double>(f.peer_drops));
        local_drops.push_back(static_cast<double>(f.local_drops));
      }
      const double g = median(gbit);
      const double cs = median(cpu);
      if (c == 0) ceiling = g;
      out << "| " << (c == 0 ? (d == 0 ? "1 stream, download" : "1 stream, upload") : "") << " | "
          << candidates[c].label << " | " << fixed(g) << " | " << fixed(cs) << " | " << fixed(median(peer_cpu))
          << " | " << fixed(median(peer_load)) << " | " << fixed(median(peer_drops), 0) << " / "
          << fixed(median(local_drops), 0) << " | " << fixed(g / ceiling) << " |\n";
      json << (first ? "" : ",") << "{\"direction\":\"" << (d == 0 ? "download" : "upload") << "\",\"program\":\""
           << candidates[c].label << "\",\"gbit_per_s\":" << g << ",\"cpu_s_per_gib\":" << cs
           << ",\"peer_cpu_s_per_gib\":" << median(peer_cpu) << ",\"peer_cores\":" << median(peer_load)
           << ",\"peer_drops\":" << median(peer_drops) << ",\"middle_drops\":" << median(local_drops) << "}";
      first = false;
    }
  }
}

struct MemoryPeak {
  long idle_kib = 0;
  long peak_kib = 0;
  long after_kib = 0;
};

// The name of a SOCKS5 reply code (RFC 1928).
std::string socks_reply_name(unsigned char rep) {
  static const char* const names[] = {"succeeded",          "general failure",       "not allowed by the rule set",
                                      "network unreachable", "host unreachable",      "connection refused",
                                      "TTL expired",        "command not supported", "address type not supported"};
  char code[8];
  std::snprintf(code, sizeof code, "%02x", rep);
  return std::string(code) + " (" + (rep < std::size(names) ? names[rep] : "unknown") + ")";
}

// One download of the memory row: the two SOCKS5 replies, then the data;
// `ended` says what ended it early (empty while it runs and once it is
// complete).
struct Download {
  int fd = -1;
  unsigned char replies[12] = {};
  std::size_t got = 0;  // replies and data
  std::string ended;
};

// `connections` concurrent downloads of 256 KiB each through the worker
// (beyond the worker's 512 clients, the rest wait their turn in its
// listener's backlog); then all are closed and the worker left alone for
// `settle`. Its RSS before, at the highest sample during, and after. Fails
// when a download did not complete, saying what ended each one that did
// not: a reply other than success, a clean end of stream, a reset (or
// another error), or a minute in which none of the downloads still running
// received anything; and the datagrams that the peer's and this namespace's
// UDP sockets dropped for want of buffer meanwhile.
MemoryPeak memory_after_peak(const Worker& worker, int connections, std::chrono::seconds settle) {
  constexpr std::size_t kReplies = 12;
  constexpr std::size_t kEach = kReplies + 256 * 1024;  // the two replies, then the data
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const pid_t pid = worker.child.pid();
  MemoryPeak m;
  m.idle_kib = t::process_status_kib(pid, "VmRSS");
  const std::uint64_t peer_drops0 = udp_drops(g_peer_ns);
  const std::uint64_t local_drops0 = udp_drops("");
  // Greeting, CONNECT and the target's command in one write: the worker
  // passes on what follows the request once the connection stands.
  unsigned char request[3 + 10 + 1] = {5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, kTargetPort >> 8, kTargetPort & 0xFF, 'D'};
  ::inet_pton(AF_INET, kPeerTunnelIp.c_str(), request + 7);
  std::vector<Download> downloads(static_cast<std::size_t>(connections));
  std::vector<pollfd> fds;
  for (auto& d : downloads) {
    d.fd = tcp_connect("127.0.0.1", worker.port);
    send_all(d.fd, request, sizeof request);
    fds.push_back({d.fd, POLLIN, 0});
  }
  const auto t0 = Clock::now();
  std::vector<char> buf(kChunk);
  // What ended a download early, with the bytes of data it had by then.
  auto end_early = [&](std::size_t i, const std::string& how) {
    Download& d = downloads[i];
    const std::size_t data = d.got > kReplies ? d.got - kReplies : 0;
    d.ended = how + " after " + std::to_string(data) + " of " + std::to_string(kEach - kReplies) +
              " bytes of data, " + fixed(std::chrono::duration<double>(Clock::now() - t0).count(), 1) +
              " s into the row";
    ::close(d.fd);
    fds[i].fd = -1;  // poll skips it from now on
  };
  for (std::size_t left = fds.size(); left > 0;) {
    if (::poll(fds.data(), fds.size(), 60'000) <= 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0) continue;
        const Download& d = downloads[i];
        end_early(i, d.got < kReplies ? "timeout: nothing for 60 s, " + std::to_string(d.got) + " of 12 reply bytes"
                                      : "timeout: nothing for 60 s");
      }
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Download& d = downloads[i];
      const ssize_t r = ::recv(d.fd, buf.data(), std::min(buf.size(), kEach - d.got), 0);
      if (r <= 0) {
        const int error = errno;
        const std::string replies = d.got < kReplies ? ", " + std::to_string(d.got) + " of 12 reply bytes" : "";
        end_early(i, r == 0 ? "clean end of stream" + replies
                            : (error == ECONNRESET ? "reset" : std::string(std::strerror(error))) + replies);
        --left;
        continue;
      }
      for (std::size_t k = 0; d.got + k < kReplies && k < static_cast<std::size_t>(r); ++k) {
        d.replies[d.got + k] = static_cast<unsigned char>(buf[k]);
      }
      const bool replies_complete = d.got < kReplies && d.got + static_cast<std::size_t>(r) >= kReplies;
      d.got += static_cast<std::size_t>(r);
      if (replies_complete) {
        // The greeting's answer (05 00), then the CONNECT reply (05 REP 00 ...).
        if (d.replies[0] != 5 || d.replies[1] != 0) {
          end_early(i, "bad reply: the greeting was answered " + socks_reply_name(d.replies[1]));
        } else if (d.replies[2] != 5 || d.replies[3] != 0) {
          end_early(i, "bad reply: CONNECT answered " + socks_reply_name(d.replies[3]));
        }
        if (fds[i].fd < 0) {
          --left;
          continue;
        }
      }
      if (d.got < kEach) continue;
      ::close(d.fd);
      fds[i].fd = -1;
      --left;
    }
    m.peak_kib = std::max(m.peak_kib, t::process_status_kib(pid, "VmRSS"));
  }
  std::ostringstream early;
  std::size_t count = 0;
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    if (downloads[i].ended.empty()) continue;
    if (++count <= 20) early << "\n  download " << i + 1 << ": " << downloads[i].ended;
  }
  if (count > 0) {
    // With the worker's last warnings and errors, if it logged any.
    std::istringstream log(t::read_file(worker.log()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) lines.push_back(line);
    }
    std::string logged;
    for (std::size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i) logged += "\n  " + lines[i];
    // Losses on the way cost a download retransmissions, and a target's
    // sender can crawl for minutes after a burst of them: where the tunnel's
    // datagrams were dropped tells the load apart from the worker.
    const std::string drops = "\nDatagrams dropped for want of buffer during the row: " +
                              std::to_string(udp_drops(g_peer_ns) - peer_drops0) + " by the peer's UDP socket, " +
                              std::to_string(udp_drops("") - local_drops0) + " by those of the worker's namespace.";
    fail(std::to_string(count) + " of " + std::to_string(downloads.size()) +
         " downloads of the memory row ended early:" + early.str() +
         (count > 20 ? "\n  (" + std::to_string(count - 20) + " more)" : "") + drops +
         (logged.empty() ? "\nThe worker logged no warning or error." : "\nThe worker's last warnings and errors:" + logged));
  }
  std::this_thread::sleep_for(settle);  // the time the row is about, not a synchronisation
  m.after_kib = t::process_status_kib(pid, "VmRSS");
  return m;
}

struct Options {
  fs::path binary;
  int reps = 3;
  double seconds = 2;
  int peak_connections = 600;
  int settle_seconds = 60;
  std::string json_path;
  fs::path other_binary;  // a second build of the worker, measured alongside
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--binary" && value) {
      o.binary = argv[++i];
    } else if (a == "--reps" && value) {
      o.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--seconds" && value) {
      o.seconds = std::max(0.2, std::atof(argv[++i]));
    } else if (a == "--peak" && value) {
      o.peak_connections = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--settle" && value) {
      o.settle_seconds = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--compare" && value) {
      o.other_binary = argv[++i];
    } else if (a == "--json" && value) {
      o.json_path = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (o.binary.empty()) o.binary = t::binary_path();
  return o;
}

std::string mib(long kib) { return fixed(static_cast<double>(kib) / 1024.0, 1); }

int run(const Options& o) {
  // Nothing leaves the namespaces made here.
  if (auto why = t::enter_own_network_namespace(); !why.empty()) fail(why);
  for (const char* program : {"wireguard-go", "wg", "ip", "setpriv"}) {
    if (!t::have_program(program)) fail(std::string("needs ") + program);
  }
  const auto load = first_line_of("/proc/loadavg");
  const auto started = Clock::now();
  t::WgPeer peer(t::WgPeerOptions{"vb", "10.203.0", {kPeerTunnelIp + "/24"}, 51820});
  g_peer_pid = peer.pid();
  g_peer_ns = peer.ns();
  Target target(peer.ns());
  Worker worker(o.binary, peer);
  // The idle worker, handshake done, no client yet.
  std::this_thread::sleep_for(1s);  // settle after start-up; not a synchronisation
  const long idle_rss = t::process_status_kib(worker.child.pid(), "VmRSS");
  const long idle_anon = t::process_status_kib(worker.child.pid(), "RssAnon");
  t::WgKernelClient kernel("pvbk" + std::to_string(::getpid() % 100000), kKernelClientIp + "/32",
                           peer.keys().public_text, peer.endpoint(), kPeerTunnelIp + "/32");
  peer.add_peer(kernel.keys().public_text, kKernelClientIp + "/32");
  std::vector<Candidate> candidates = {
      {"wireguard-go + kernel TCP/IP (ceiling)", std::nullopt, kernel.pid()},
      {"pelko-proxy vpn-worker (SOCKS5, lwIP)", worker.port, worker.child.pid()},
  };
  std::optional<Worker> other;
  if (!o.other_binary.empty()) {
    other.emplace(o.other_binary, peer, "10.97.0.4");
    candidates.push_back({"vpn-worker of " + o.other_binary.string(), other->port, other->child.pid()});
  }
  // Warm-up: both roads work (handshakes done) before anything is timed.
  for (const auto& c : candidates) run_flow(c.socks, c.middle, true, 0.3);
  Runs runs;
  for (int r = 0; r < o.reps; ++r) {
    for (int d = 0; d < 2; ++d) {
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        runs[{d, c}].push_back(run_flow(candidates[c].socks, candidates[c].middle, d == 0, o.seconds));
      }
    }
  }
  const long after_rss = t::process_status_kib(worker.child.pid(), "VmRSS");

  std::ostringstream out, json;
  out << "#### VPN worker: one TCP stream through WireGuard (wireguard-go peer in a network namespace of its own, "
         "joined by veth)\n\n";
  out << "Machine: " << cpu_model() << ", " << std::thread::hardware_concurrency()
      << " logical CPUs; load average at start " << load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1))
      << "; medians of " << o.reps << " interleaved runs, " << fixed(o.seconds, 1) << " s each\n\n";
  out << "Gbit/s moved end to end; CPU s/GiB is the process in the middle (our worker, or the local wireguard-go "
         "whose packets the kernel's TCP/IP stack makes); \"vs ceiling\" is throughput over the ceiling's.\n\n";
  json << "{\"reps\":" << o.reps << ",\"seconds\":" << o.seconds << ",\"flows\":[";
  print_throughput(candidates, runs, out, json);
  out << "\nIdle worker (handshake done, no client): RSS " << mib(idle_rss) << " MiB, of it private " << mib(idle_anon)
      << " MiB; RSS after the runs " << mib(after_rss) << " MiB.\n";
  json << "],\"idle_rss_kib\":" << idle_rss << ",\"idle_private_kib\":" << idle_anon << ",\"rss_after_kib\":" << after_rss;
  if (o.peak_connections > 0) {
    const auto m = memory_after_peak(worker, o.peak_connections, std::chrono::seconds(o.settle_seconds));
    out << "\n| memory | RSS idle | RSS at the peak | RSS " << o.settle_seconds << " s after | after / idle |\n"
        << "|---|---:|---:|---:|---:|\n"
        << "| " << o.peak_connections << " concurrent downloads of 256 KiB | " << mib(m.idle_kib) << " MiB | "
        << mib(m.peak_kib) << " MiB | " << mib(m.after_kib) << " MiB | "
        << fixed(static_cast<double>(m.after_kib) / static_cast<double>(m.idle_kib)) << " |\n";
    json << ",\"peak\":{\"connections\":" << o.peak_connections << ",\"settle_s\":" << o.settle_seconds
         << ",\"idle_kib\":" << m.idle_kib << ",\"peak_kib\":" << m.peak_kib << ",\"after_kib\":" << m.after_kib << "}";
  }
  out << "Total " << fixed(std::chrono::duration<double>(Clock::now() - started).count(), 0) << " s.\n";
  json << "}\n";
  std::fputs(out.str().c_str(), stdout);
  if (!o.json_path.empty()) t::write_file(o.json_path, json.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: vpn_bench --binary PELKO_PROXY [--reps N] [--seconds S] [--peak CONNECTIONS] "
                 "[--settle SECONDS] [--json FILE] [--compare OTHER_BINARY]\n");
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vpn_bench: %s\n", e.what());
    return 1;
  }
}
