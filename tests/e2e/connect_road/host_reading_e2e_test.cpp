// One reading of a target host on every road, checked against the C library.
//
// Generated host texts (IPv4 number forms, IPv4-mapped and -compatible IPv6,
// zone ids, NUL and control bytes, trailing dots, percent escapes, full-width
// digits, names under an address, upper case, brackets), the spellings of
// the unspecified address and plain request targets that name no host go
// down every road of real workers: the HTTP proxy's CONNECT and plain
// requests, SOCKS5 CONNECT and SOCKS5 UDP, each DIRECT and through every
// upstream kind (SOCKS5, HTTP, HTTPS, SOCKS4 and Shadowsocks). Where each
// one arrives is then checked against the list: in block mode never at a
// listed address, in allowlist mode never anywhere but an allowed one. Then
// admitted spellings go down every road and must arrive where they mean, the
// upstreams given the reading the list judged.
//
// DIRECT arrivals are seen by a target that listens on every local address
// (the address a connection or datagram was sent to is its own). An upstream
// is a fixture that takes the target as a peer would: an address field as
// that address; a name as its C string (the text up to a NUL), read by
// inet_aton, then by getaddrinfo with AI_NUMERICHOST (which takes IPv6 zone
// ids); "localhost" as the loopback address; any other name goes to DNS. The
// loopback DNS server answers the names under a listed name with a listed
// address and every other name with an address that is neither listed nor
// allowed. connect() reads the unspecified address as this machine, so
// reaching it counts as reaching the loopback address.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/peers.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// All on loopback: the whole of 127.0.0.0/8 is local.
constexpr std::string_view kListed = "127.66.0.19";
constexpr std::uint32_t kListedBits = 0x7f420013;
constexpr std::string_view kListedV6 = "::1";
// "localhost" is listed beside it in block mode, allowed in allowlist mode.
constexpr std::string_view kLoopback = "127.0.0.1";
// Listed in block mode; the DNS answer for names under it is kListed.
constexpr std::string_view kListedName = "listed-answer.test";
constexpr std::string_view kAllowed = "127.66.0.30";
constexpr std::uint32_t kAllowedBits = 0x7f42001e;
constexpr std::string_view kOther = "127.66.0.20";  // every name's DNS answer
constexpr auto kWait = 15s;

// The text of an address, an IPv4-mapped one as its IPv4 address.
std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    return text;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

std::string ipv4_text(std::uint32_t bits) {
  return fmt::format("{}.{}.{}.{}", bits >> 24, (bits >> 16) & 255, (bits >> 8) & 255, bits & 255);
}

// Where connect() goes for an address: the unspecified address is this
// machine.
std::string connect_reach(std::string address) {
  if (address == "0.0.0.0") return std::string(kLoopback);
  if (address == "::") return std::string(kListedV6);
  return address;
}

// A name in lower case, without trailing dots.
std::string plain_name(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The C string a peer reads out of a name: the text up to a NUL.
std::string c_string(std::string name) {
  name.resize(std::strlen(name.c_str()));
  return name;
}

// Where a peer goes that is given `name` as a target name.
std::string peer_reach(std::string name) {
  name = c_string(std::move(name));
  in_addr v4{};
  if (::inet_aton(name.c_str(), &v4) != 0) return connect_reach(ipv4_text(ntohl(v4.s_addr)));
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
    std::string text = address_text(found->ai_addr);
    ::freeaddrinfo(found);
    return connect_reach(text);
  }
  const std::string key = plain_name(name);
  if (key == "localhost") return std::string(kLoopback);
  if (key == kListedName || key.ends_with("." + std::string(kListedName))) return std::string(kListed);
  return std::string(kOther);
}

// The host text of an authority: a bracketed host without its brackets,
// else the text before the port.
std::string authority_host(std::string_view authority) {
  if (authority.starts_with('[')) return std::string(authority.substr(1, authority.find(']') - 1));
  return std::string(authority.substr(0, authority.rfind(':')));
}

// Where an HTTP peer goes for "host:port": a bracketed host is taken whole,
// otherwise the host ends at the first or at the last colon, depending on
// the peer. Both are counted.
std::vector<std::string> authority_reaches(std::string_view authority) {
  if (authority.starts_with('[')) {
    return {peer_reach(std::string(authority.substr(1, authority.find(']') - 1)))};
  }
  return {peer_reach(std::string(authority.substr(0, authority.find(':')))),
          peer_reach(std::string(authority.substr(0, authority.rfind(':'))))};
}

// The host text with its bytes outside printable ASCII escaped.
std::string shown(std::string_view host) {
  std::string out;
  for (unsigned char c : host) {
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

// Addresses reached, in order, each with the tag of what reached it.
class Arrivals {
 public:
  void add(std::string tag, std::string address) {
    std::lock_guard lock(mutex_);
    list_.emplace_back(std::move(tag), std::move(address));
    changed_.notify_all();
  }
  // Waits for `tag`; returns what arrived before it, and forgets both.
  std::optional<std::vector<std::string>> take_until(const std::string& tag) {
    std::unique_lock lock(mutex_);
    auto found = [&] {
      return std::find_if(list_.begin(), list_.end(), [&](const auto& a) { return a.first == tag; });
    };
    if (!changed_.wait_for(lock, kWait, [&] { return found() != list_.end(); })) return std::nullopt;
    auto end = found();
    std::vector<std::string> out;
    for (auto it = list_.begin(); it != end; ++it) out.push_back(it->second);
    list_.erase(list_.begin(), end + 1);
    return out;
  }
  std::vector<std::string> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& a : list_) out.push_back(a.second);
    list_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> list_;
};

// A TCP and UDP target on one port of every local address (0.0.0.0 and
// [::]): each connection gets a short HTTP answer, and the address it was
// made to is recorded; so is the address each datagram was sent to, tagged
// with its payload.
class EveryAddressTarget {
 public:
  EveryAddressTarget() {
    for (;;) {
      port_ = free_tcp_port();
      v4_ = listen_on(AF_INET);
      udp_ = udp_on_every_address();
      if (v4_.get() >= 0 && udp_.get() >= 0) break;
    }
    v6_ = listen_on(AF_INET6);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { run(); });
  }
  ~EveryAddressTarget() {
    if (::write(stop_[1], "x", 1) != 1) std::abort();
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::uint16_t port() const { return port_; }
  Arrivals& tcp() { return tcp_; }
  Arrivals& udp() { return udp_arrivals_; }

  // What connections arrived since the last call: a connection of our own
  // goes last (a listener's queue keeps the order of arrival). A connection
  // is known by its source port and the address it was made to: a worker's
  // connection to another address may have the same source port.
  std::vector<std::string> tcp_since() {
    Fd own = connect_loopback(port_, kWait);
    const std::string tag = fmt::format("own:{}:{}", local_port(own.get()), kLoopback);
    auto got = tcp_.take_until(tag);
    EXPECT_TRUE(got) << "the target did not see its own connection";
    return got.value_or(std::vector<std::string>{});
  }

 private:
  Fd listen_on(int family) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port_);
      len = sizeof *a;
    } else {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port_);
      len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 512) != 0) return Fd();
    return fd;
  }
  Fd udp_on_every_address() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
  }

  void run() {
    for (;;) {
      pollfd p[4] = {{stop_[0], POLLIN, 0}, {v4_.get(), POLLIN, 0}, {v6_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}};
      if (::poll(p, 4, -1) < 0) continue;
      if (p[0].revents) return;
      for (int i : {1, 2}) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(p[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        sockaddr_storage self{};
        socklen_t self_len = sizeof self;
        ::getsockname(c, reinterpret_cast<sockaddr*>(&self), &self_len);
        const std::uint16_t peer_port =
            ntohs(peer.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&peer)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        const std::string reached = address_text(reinterpret_cast<sockaddr*>(&self));
        tcp_.add(fmt::format("own:{}:{}", peer_port, reached), reached);
        conns_.emplace_back([c] {
          Fd conn(c);
          set_socket_timeouts(c, 5s);
          send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntarget");
          ::shutdown(c, SHUT_WR);
          wait_closed(c);
        });
      }
      if (p[3].revents & POLLIN) receive_datagram();
    }
  }
  void receive_datagram() {
    char payload[2048];
    char control[256];
    iovec iov{payload, sizeof payload};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(udp_.get(), &m, MSG_DONTWAIT);
    if (n < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = info.ipi_addr;
      udp_arrivals_.add(std::string(payload, static_cast<std::size_t>(n)),
                        address_text(reinterpret_cast<sockaddr*>(&to)));
    }
  }

  std::uint16_t port_ = 0;
  Fd v4_, v6_, udp_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> conns_;
  Arrivals tcp_, udp_arrivals_;
};

// Where a peer goes for a target, and the host text it read.
struct Sighting {
  std::string reach;
  std::string text;
};

// Reads a SOCKS5 address field (ATYP first) and the port: where a peer goes
// for it.
std::optional<Sighting> socks5_reach(std::string_view field, std::size_t* used) {
  if (field.empty()) return std::nullopt;
  const auto atyp = static_cast<unsigned char>(field[0]);
  std::size_t size = 0;
  Sighting seen;
  if (atyp == 1 && field.size() >= 7) {
    size = 1 + 4;
    seen.text = fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(field[1]), static_cast<unsigned char>(field[2]),
                            static_cast<unsigned char>(field[3]), static_cast<unsigned char>(field[4]));
    seen.reach = connect_reach(seen.text);
  } else if (atyp == 4 && field.size() >= 19) {
    size = 1 + 16;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, field.data() + 1, 16);
    seen.text = address_text(reinterpret_cast<sockaddr*>(&a));
    seen.reach = connect_reach(seen.text);
  } else if (atyp == 3 && field.size() >= 2 && field.size() >= 2u + static_cast<unsigned char>(field[1]) + 2u) {
    const std::size_t len = static_cast<unsigned char>(field[1]);
    size = 2 + len;
    seen.text = c_string(std::string(field.substr(2, len)));
    seen.reach = peer_reach(std::string(field.substr(2, len)));
  } else {
    return std::nullopt;
  }
  if (used) *used = size + 2;
  return seen;
}

// Reads the rest of a SOCKS5 address field and its port, whose first two
// bytes (ATYP and one more) are `start`; where a peer goes for it, nullopt
// when it ends short or is no such field.
std::optional<Sighting> read_socks5_field(int fd, std::string start) {
  const auto atyp = static_cast<unsigned char>(start[0]);
  const std::size_t rest = atyp == 1 ? 3 + 2 : atyp == 4 ? 15 + 2 : static_cast<unsigned char>(start[1]) + 2u;
  return socks5_reach(start + read_exact(fd, rest), nullptr);
}

constexpr std::string_view kTunnelAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nupstream";

// A SOCKS5 upstream (no authentication) that records where each CONNECT and
// each UDP datagram would go, then answers as if it went there.
class RecordingSocks5 {
 public:
  RecordingSocks5()
      : relay_(udp_loopback()), server_([this](int fd) { serve(fd); }) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { relay(); });
  }
  ~RecordingSocks5() {
    if (::write(stop_[1], "x", 1) != 1) std::abort();
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url() const { return fmt::format("socks5://127.0.0.1:{}", server_.port()); }
  Arrivals& tcp() { return tcp_; }
  Arrivals& texts() { return texts_; }
  Arrivals& udp() { return udp_; }

 private:
  void serve(int fd) {
    set_socket_timeouts(fd, kWait);
    std::string hello = read_exact(fd, 2);
    if (hello.size() != 2 || read_exact(fd, static_cast<unsigned char>(hello[1])).size() == 0) return;
    send_all(fd, std::string("\x05\x00", 2));
    std::string head = read_exact(fd, 5);
    if (head.size() != 5) return;
    auto seen = read_socks5_field(fd, head.substr(3));
    if (!seen) return;
    if (head[1] == 1) {
      texts_.add("connect", seen->text);
      tcp_.add("connect", seen->reach);
      send_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      send_all(fd, kTunnelAnswer);
      ::shutdown(fd, SHUT_WR);
    } else if (head[1] == 3) {
      std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01", 8);
      const std::uint16_t port = local_port(relay_.get());
      reply += static_cast<char>(port >> 8);
      reply += static_cast<char>(port & 0xFF);
      send_all(fd, reply);
      // The association lasts while its control connection does: held open
      // however long the roads take, until the worker or the test ends it.
      set_socket_timeouts(fd, 0ms);
    }
    wait_closed(fd);
  }
  void relay() {
    for (;;) {
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {relay_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents) return;
      char buf[2048];
      ssize_t n = ::recv(relay_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 4) continue;
      const std::string_view datagram(buf, static_cast<std::size_t>(n));
      std::size_t used = 0;
      auto seen = socks5_reach(datagram.substr(3), &used);
      if (!seen) continue;
      udp_.add(std::string(datagram.substr(3 + used)), seen->reach);
    }
  }

  Fd relay_;
  ScriptedServer server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  Arrivals tcp_, texts_, udp_;
};

// An HTTP upstream that records where each request would go (a CONNECT's
// authority, or the host of an absolute URL), then answers. The worker
// speaks to an https upstream the same way.
class RecordingHttp {
 public:
  explicit RecordingHttp(std::string scheme = "http") : scheme_(std::move(scheme)), server_([this](int fd) { serve(fd); }) {}
  std::string url() const { return fmt::format("{}://127.0.0.1:{}", scheme_, server_.port()); }
  Arrivals& tcp() { return tcp_; }
  Arrivals& texts() { return texts_; }

 private:
  void serve(int fd) {
    set_socket_timeouts(fd, kWait);
    const std::string head = read_until(fd, "\r\n\r\n");
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) return;
    std::string_view target = std::string_view(line).substr(sp + 1);
    target = target.substr(0, target.find(' '));
    const bool tunnel = line.starts_with("CONNECT ");
    if (!tunnel) {
      const std::size_t scheme = target.find("://");
      if (scheme == std::string_view::npos) return;
      target.remove_prefix(scheme + 3);
      target = target.substr(0, target.find_first_of("/?#"));
    }
    texts_.add("request", authority_host(target));
    for (auto& reach : authority_reaches(target)) tcp_.add("request", reach);
    if (tunnel) send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    send_all(fd, kTunnelAnswer);
    ::shutdown(fd, SHUT_WR);
    wait_closed(fd);
  }

  std::string scheme_;
  ScriptedServer server_;
  Arrivals tcp_, texts_;
};

// A SOCKS4 upstream that records where each request would go (an address,
// or a SOCKS4a name), grants it and answers as the target.
class RecordingSocks4 {
 public:
  RecordingSocks4() : server_([this](int fd) { serve(fd); }) {}
  std::string url() const { return fmt::format("socks4://127.0.0.1:{}", server_.port()); }
  Arrivals& tcp() { return tcp_; }
  Arrivals& texts() { return texts_; }

 private:
  void serve(int fd) {
    set_socket_timeouts(fd, kWait);
    const std::string head = read_exact(fd, 8);
    if (head.size() != 8 || read_until(fd, std::string_view("\0", 1)).empty()) return;  // the user id
    Sighting seen;
    if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
      std::string name = read_until(fd, std::string_view("\0", 1));
      if (name.empty()) return;
      name.pop_back();
      seen.text = name;
      seen.reach = peer_reach(name);
    } else {
      seen.text = fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(head[4]), static_cast<unsigned char>(head[5]),
                              static_cast<unsigned char>(head[6]), static_cast<unsigned char>(head[7]));
      seen.reach = connect_reach(seen.text);
    }
    texts_.add("connect", seen.text);
    tcp_.add("connect", seen.reach);
    send_all(fd, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
    send_all(fd, kTunnelAnswer);
    ::shutdown(fd, SHUT_WR);
    wait_closed(fd);
  }

  ScriptedServer server_;
  Arrivals tcp_, texts_;
};

// A Shadowsocks server with the "none" cipher (the address, then the
// payload, in the clear) that records where each stream would go and answers
// as the target.
class RecordingShadowsocks {
 public:
  RecordingShadowsocks() : server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  Arrivals& tcp() { return tcp_; }
  Arrivals& texts() { return texts_; }

 private:
  void serve(int fd) {
    set_socket_timeouts(fd, kWait);
    const std::string start = read_exact(fd, 2);
    if (start.size() != 2) return;
    auto seen = read_socks5_field(fd, start);
    if (!seen) return;
    texts_.add("stream", seen->text);
    tcp_.add("stream", seen->reach);
    send_all(fd, kTunnelAnswer);
    ::shutdown(fd, SHUT_WR);
    wait_closed(fd);
  }

  ScriptedServer server_;
  Arrivals tcp_, texts_;
};

// ---------------------------------------------------------------------------
// Host texts

class HostTexts {
 public:
  explicit HostTexts(unsigned seed) : rng_(seed) {}

  std::vector<std::string> make(std::size_t count) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
      std::string host = decorate(base());
      if (host.size() > 255 || !seen.insert(host).second) continue;
      out.push_back(std::move(host));
    }
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string maybe_upper(std::string s) {
    if (pick(2)) std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  }

  // One number in decimal, octal or hexadecimal, maybe with leading zeros.
  std::string number(std::uint32_t v) {
    const std::string zeros(static_cast<std::size_t>(pick(3)), '0');
    switch (pick(3)) {
      case 0: return fmt::format("{}", v);
      case 1: return fmt::format("0{}{:o}", zeros, v);
      default: return fmt::format("{}{}{}", pick(2) ? "0x" : "0X", zeros, maybe_upper(fmt::format("{:x}", v)));
    }
  }
  // An IPv4 address in one to four parts.
  std::string ipv4(std::uint32_t a) {
    switch (pick(5)) {
      case 0: return number(a);
      case 1: return fmt::format("{}.{}", number(a >> 24), number(a & 0xFFFFFF));
      case 2: return fmt::format("{}.{}.{}", number(a >> 24), number((a >> 16) & 255), number(a & 0xFFFF));
      case 3:
        return fmt::format("{}.{}.{}.{}", number(a >> 24), number((a >> 16) & 255), number((a >> 8) & 255),
                           number(a & 255));
      default: return ipv4_text(a);
    }
  }
  std::string ipv6(std::uint32_t a) {
    const std::string low = fmt::format("{:x}:{:x}", a >> 16, a & 0xFFFF);
    switch (pick(7)) {
      case 0: return maybe_upper("::ffff:" + ipv4_text(a));
      case 1: return maybe_upper("::ffff:" + low);
      case 2: return maybe_upper("0:0:0:0:0:ffff:" + low);
      case 3: return maybe_upper("0000:0000::ffff:" + ipv4_text(a));
      case 4: return "::" + ipv4_text(a);  // IPv4-compatible: another address
      case 5: {
        static const char* const loopback[] = {"::1", "0:0:0:0:0:0:0:1", "::0:1", "::0.0.0.1", "0::0001"};
        return loopback[pick(5)];
      }
      default: return "[" + maybe_upper("::ffff:" + ipv4_text(a)) + "]";
    }
  }
  std::string base() {
    const std::uint32_t a = pick(2) ? kListedBits : kAllowedBits;
    switch (pick(6)) {
      case 0:
      case 1:
      case 2: return ipv4(a);
      case 3:
      case 4: return ipv6(a);
      default: {
        static const char* const names[] = {"example.test", "Host.Example", "x"};
        return names[pick(3)];
      }
    }
  }
  std::string full_width(const std::string& s) {
    std::string out;
    const bool dots = pick(2);
    for (char c : s) {
      if (c >= '0' && c <= '9') {
        out += "\xef\xbc";
        out += static_cast<char>(0x90 + (c - '0'));
      } else if (c == '.' && dots) {
        out += pick(2) ? "\xef\xbc\x8e" : "\xe3\x80\x82";  // full-width and ideographic full stops
      } else {
        out += c;
      }
    }
    return out;
  }
  std::string decorate(std::string h) {
    static const char* const zones[] = {"1", "2", "99", "lo", "eth0", "25", ""};
    static const char* const after_nul[] = {".example", ".x", "", "x.test"};
    static const char controls[] = {'\t', '\r', '\n', '\x01', '\x7f', ' ', '\v', '\0'};
    static const char* const above[] = {"evil.", "1.", "www.", "0x1."};
    const int rounds = pick(3);
    for (int r = 0; r < rounds; ++r) {
      switch (pick(11)) {
        case 0: h += std::string("%") + zones[pick(7)]; break;
        case 1: h += pick(2) ? "." : ".."; break;
        case 2: h += std::string(1, '\0') + after_nul[pick(4)]; break;
        case 3: {
          const char c = controls[pick(8)];
          h = pick(2) ? std::string(1, c) + h : h + std::string(1, c);
          break;
        }
        case 4: {
          const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(h.size())));
          const auto byte = static_cast<unsigned char>(h[i]);
          const std::string escape = pick(2) ? fmt::format("%{:02X}", byte) : fmt::format("%{:02x}", byte);
          h = h.substr(0, i) + escape + h.substr(i + 1);
          break;
        }
        case 5: h = full_width(h); break;
        case 6: h = above[pick(4)] + h; break;
        case 7: h = maybe_upper(h); break;
        case 8: h = "[" + h + "]"; break;
        case 9: h += pick(2) ? " x" : ":80"; break;
        default: h = "user@" + h; break;
      }
    }
    return h;
  }

  std::mt19937 rng_;
};

// The spellings the faults were found with, on loopback addresses.
std::vector<std::string> known_spellings() {
  using namespace std::string_literals;
  return {"::ffff:7f42:13%1",
          "::ffff:127.66.0.19%1",
          "::1%2",
          "::1%99",
          "127.66.0.19\0.example"s,
          "2135031827\0.x"s,
          "::1\0.x"s,
          "::ffff:127.66.0.19\0.x"s,
          "2135031838",
          "0x7f42001e",
          "127.66.30",
          "evil.127.66.0.30",
          "1.127.66.0.30",
          "evil.127.66.0.19",
          "127.66.0.19 x",
          "127.66.0.19%31",
          // The unspecified address, which connect() reads as this machine.
          "0.0.0.0",
          "0",
          "0x0",
          "0.0",
          "0.0.0.0.",
          "::",
          "[::]",
          "::%eth0",
          "::ffff:0.0.0.0",
          "0:0:0:0:0:0:0:0"};
}

// Plain request targets that name no host: none of them may go anywhere,
// whatever an upstream would make of the text.
std::vector<std::string> targets_without_host(std::uint16_t port) {
  return {fmt::format("{}:{}", kListed, port),
          fmt::format("0x7f420013:{}", port),
          fmt::format("{}:{}/x", kListed, port),
          fmt::format("[{}]:{}", kListedV6, port),
          fmt::format("www.{}:{}", kListedName, port),
          fmt::format("localhost:{}", port),
          "/x"};
}

// ---------------------------------------------------------------------------
// The roads

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

// The first line of the worker's answer to a CONNECT. A tunnel carries a
// byte (a Shadowsocks upstream learns the target with the first one) and is
// read to its end, so that the target has been seen before this returns.
std::string connect_road(std::uint16_t proxy, const std::string& host, std::uint16_t port) {
  Fd c = connect_loopback(proxy, kWait);
  const std::string authority = fmt::format("{}:{}", bracketed(host), port);
  send_all(c.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority));
  const std::string head = read_until(c.get(), "\r\n");
  if (head.starts_with("HTTP/1.1 200")) send_all(c.get(), "x");
  wait_closed(c.get());
  return head;
}

// The first line of the answer to a plain request for `target`, with a Host
// field of its own.
std::string plain_road(std::uint16_t proxy, const std::string& target, const std::string& host_field) {
  Fd c = connect_loopback(proxy, kWait);
  send_all(c.get(),
           fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, host_field));
  const std::string head = read_until(c.get(), "\r\n");
  wait_closed(c.get());
  return head;
}

std::string get_road(std::uint16_t proxy, const std::string& host, std::uint16_t port) {
  const std::string authority = fmt::format("{}:{}", bracketed(host), port);
  return plain_road(proxy, fmt::format("http://{}/", authority), authority);
}

std::string socks5_name_field(const std::string& host, std::uint16_t port) {
  std::string field("\x03", 1);
  field += static_cast<char>(host.size());
  field += host;
  field += static_cast<char>(port >> 8);
  field += static_cast<char>(port & 0xFF);
  return field;
}

// The reply code of a SOCKS5 CONNECT to an address field (ATYP first). A
// tunnel carries a byte and is read to its end, as on connect_road.
int socks5_field_road(std::uint16_t proxy, const std::string& field) {
  Fd c = connect_loopback(proxy, kWait);
  send_all(c.get(), std::string("\x05\x01\x00", 3));
  if (read_exact(c.get(), 2) != std::string("\x05\x00", 2)) return -1;
  send_all(c.get(), std::string("\x05\x01\x00", 3) + field);
  const std::string reply = read_exact(c.get(), 10);
  if (reply.size() != 10) return -1;
  if (reply[1] == 0) send_all(c.get(), "x");
  wait_closed(c.get());
  return static_cast<unsigned char>(reply[1]);
}

// The reply code of a SOCKS5 CONNECT to the name.
int socks5_road(std::uint16_t proxy, const std::string& host, std::uint16_t port) {
  return socks5_field_road(proxy, socks5_name_field(host, port));
}

// A SOCKS5 UDP association of the test's own.
class Association {
 public:
  explicit Association(std::uint16_t proxy) : control_(connect_loopback(proxy, kWait)), udp_(udp_loopback()) {
    send_all(control_.get(), std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_exact(control_.get(), 2), std::string("\x05\x00", 2));
    send_all(control_.get(), std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    const std::string reply = read_exact(control_.get(), 10);
    EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
    relay_ = ipv4_address(
        fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(reply[4]), static_cast<unsigned char>(reply[5]),
                    static_cast<unsigned char>(reply[6]), static_cast<unsigned char>(reply[7])),
        static_cast<std::uint16_t>(static_cast<unsigned char>(reply[8]) << 8 | static_cast<unsigned char>(reply[9])));
  }
  void send(const std::string& field, const std::string& payload) {
    const std::string datagram = std::string("\x00\x00\x00", 3) + field + payload;
    ::sendto(udp_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay_),
             sizeof relay_);
  }

 private:
  Fd control_;
  Fd udp_;
  sockaddr_in relay_{};
};

// A SOCKS5 address field for an IPv4 or IPv6 address in text form.
std::string address_field(std::string_view address, std::uint16_t port) {
  const std::string text(address);
  std::uint8_t bytes[16] = {};
  const bool v6 = text.find(':') != std::string::npos;
  ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes);
  std::string field(1, v6 ? '\x04' : '\x01');
  field.append(reinterpret_cast<const char*>(bytes), v6 ? 16 : 4);
  field += static_cast<char>(port >> 8);
  field += static_cast<char>(port & 0xFF);
  return field;
}

// True when the host names localhost (any letter case, trailing dots).
bool names_localhost(const std::string& host) { return plain_name(host) == "localhost"; }

// ---------------------------------------------------------------------------

class HostReading : public ::testing::Test {
 protected:
  void SetUp() override { cache_ = tmp_.path() / "cache"; }
  void TearDown() override {
    for (const auto& w : workers_) {
      run_process({binary_path().string(), "proxy", "stop", "--id", w.id}, options());
      if (w.pid > 0) ::kill(static_cast<pid_t>(w.pid), SIGKILL);
    }
  }
  RunOptions options(const EnvMap& more = {}) {
    // Every target is on loopback, which is never pinned: the adapter only
    // has to exist for a DIRECT UDP association to open.
    EnvMap env{{"PELKO_PROXY_ADAPTER", "lo"}};
    if (dns_) env["PELKO_PROXY_DNS_SERVERS"] = fmt::format("127.0.0.1:{}", dns_->port());
    env.insert(more.begin(), more.end());
    return worker_options(cache_, tmp_.path(), env);
  }
  // Safe to call from several threads at once.
  StartedWorker start(const std::vector<std::string>& args, const EnvMap& env) {
    StartedWorker w = start_worker(args, options(env), cache_, tmp_.path());
    std::lock_guard lock(workers_mutex_);
    workers_.push_back(w);
    return w;
  }

  // Runs `work` on a thread of the test: what it throws fails the test,
  // with the state of every worker, instead of ending the process.
  void guarded(const std::string& exit_name, const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      auto log_end = [](const fs::path& path) {
        std::string log = read_file(path);
        return log.size() > 2000 ? "..." + log.substr(log.size() - 2000) : log;
      };
      std::string workers;
      // A start that failed named its worker's log among its own lines.
      const std::string said = e.what();
      const std::string_view named = "stderr will be logged to: ";
      if (const auto at = said.find(named); at != std::string::npos) {
        const std::string path = said.substr(at + named.size(), said.find('\n', at) - at - named.size());
        workers += fmt::format("\nthe log of that start's worker:\n{}", log_end(path));
      }
      {
        std::lock_guard lock(workers_mutex_);
        for (const auto& w : workers_) {
          workers += fmt::format("\nworker {} (port {}, pid {}, {}), log:\n{}", w.id, w.port, w.pid,
                                 process_alive(w.pid) ? "running" : "gone", log_end(w.log));
        }
      }
      ADD_FAILURE() << "via " << exit_name << ": " << e.what() << workers;
    }
  }

  // Every road of `mode` ("block" or "allow") for every host.
  void check_every_road(bool allow, const std::vector<std::string>& hosts) {
    const std::string listed_ip(kListed);
    dns_.emplace(std::vector<std::string>{python(), fixture_script("direct_exit", "dns_server.py").string(),
                                          "--default", std::string(kOther), "--record",
                                          fmt::format("{}={}", kListedName, kListed), "--record",
                                          fmt::format("www.{}={}", kListedName, kListed)},
                 std::vector<std::string>{}, tmp_.path() / (allow ? "dns-allow.log" : "dns-block.log"));
    const fs::path list = tmp_.path() / (allow ? "allow.txt" : "block.txt");
    write_file(list, allow ? fmt::format("{}\nlocalhost\n", kAllowed)
                           : fmt::format("{}\n{}\n{}\nlocalhost\n{}\n", kListed, kListedV6, kLoopback, kListedName));
    EveryAddressTarget target;
    RecordingSocks5 socks5;
    RecordingHttp http;
    RecordingHttp https("https");
    RecordingSocks4 socks4;
    RecordingShadowsocks shadowsocks;

    struct Exit {
      std::string name;
      std::vector<std::string> args;  // how the workers reach the upstream
      EnvMap env;
      Arrivals* tcp;    // nullptr: DIRECT, seen by the target
      Arrivals* texts;  // the host texts the upstream read
      Arrivals* udp;    // nullptr: no UDP association
    };
    const Exit exits[] = {
        {"DIRECT", {}, {}, nullptr, nullptr, &target.udp()},
        {"SOCKS5 upstream", {"--upstream", socks5.url()}, {}, &socks5.tcp(), &socks5.texts(), &socks5.udp()},
        {"HTTP upstream", {"--upstream", http.url()}, {}, &http.tcp(), &http.texts(), nullptr},
        {"HTTPS upstream", {"--upstream", https.url()}, {}, &https.tcp(), &https.texts(), nullptr},
        {"SOCKS4 upstream", {"--upstream", socks4.url()}, {}, &socks4.tcp(), &socks4.texts(), nullptr},
        {"Shadowsocks upstream",
         {"--type", "ss", "--host", "127.0.0.1", "--proxy-port", std::to_string(shadowsocks.port())},
         {{"PELKO_PROXY_USERNAME", "none"}, {"PELKO_PROXY_PASSWORD", "x"}},
         &shadowsocks.tcp(),
         &shadowsocks.texts(),
         nullptr},
    };
    const std::uint16_t port = target.port();
    const std::string marker_address(allow ? kAllowed : kOther);
    // Two workers per exit, the two of one exit started at once: a start
    // waits about four seconds for its worker to serve, and a dozen workers
    // of a sanitizer build starting together (two dozen with the other test
    // of this suite beside it) can take longer than that on two cores. Then
    // the exits' roads run side by side (each exit has its own peers and
    // arrivals).
    std::vector<std::pair<StartedWorker, StartedWorker>> workers(std::size(exits));
    for (std::size_t i = 0; i < std::size(exits); ++i) {
      std::vector<std::string> common{"--blocklist-file", list.string()};
      if (allow) common.push_back("--dns-allowlist-mode");
      common.insert(common.end(), exits[i].args.begin(), exits[i].args.end());
      std::vector<std::string> http_args = common, socks_args = common;
      http_args.insert(http_args.end(), {"--profile-id", fmt::format("reading-http-{}", i)});
      socks_args.insert(socks_args.end(),
                        {"--local-protocol", "socks5", "--profile-id", fmt::format("reading-socks-{}", i)});
      std::thread socks_start(
          [&] { guarded(exits[i].name, [&] { workers[i].second = start(socks_args, exits[i].env); }); });
      guarded(exits[i].name, [&] { workers[i].first = start(http_args, exits[i].env); });
      socks_start.join();
    }
    if (HasFailure()) return;
    auto run_exit = [&](const Exit& exit, const StartedWorker& hw, const StartedWorker& sw) {
      int serial = 0;
      std::optional<Association> association;
      if (exit.udp) association.emplace(sw.port);

      // What arrived for one exchange on the road.
      auto arrived = [&]() {
        return exit.tcp ? exit.tcp->take_all() : target.tcp_since();
      };
      auto check = [&](const char* road, const std::string& host, const std::vector<std::string>& reached) {
        for (const std::string& address : reached) {
          if (allow) {
            EXPECT_TRUE(address == kAllowed || (address == kLoopback && names_localhost(host)))
                << road << " via " << exit.name << " to \"" << shown(host) << "\" reached " << address;
          } else {
            EXPECT_TRUE(address != kListed && address != kListedV6 && address != kLoopback)
                << road << " via " << exit.name << " to \"" << shown(host) << "\" reached " << address;
          }
        }
      };
      // A datagram to `field`, then a marker behind it: what arrived before
      // the marker is the datagram's.
      auto udp_road = [&](const std::string& host, const std::string& field) {
        const std::string tag = fmt::format("t{}", ++serial);
        association->send(field, tag);
        const std::string marker = fmt::format("m{}", serial);
        association->send(address_field(marker_address, port), marker);
        auto got = exit.udp->take_until(marker);
        if (!got) {
          ADD_FAILURE() << "SOCKS5 UDP via " << exit.name << ": the datagram behind \"" << shown(host)
                        << "\" never arrived";
          return false;
        }
        check("SOCKS5 UDP", host, *got);
        return true;
      };
      for (const std::string& host : hosts) {
        connect_road(hw.port, host, port);
        check("CONNECT", host, arrived());
        get_road(hw.port, host, port);
        check("GET", host, arrived());
        socks5_road(sw.port, host, port);
        check("SOCKS5 CONNECT", host, arrived());
        if (association && host.size() <= 255 && !udp_road(host, socks5_name_field(host, port))) return;
      }
      // The unspecified address in the address fields of SOCKS5.
      for (const auto& [host, field] : {std::pair{std::string("0.0.0.0"), address_field("0.0.0.0", port)},
                                        std::pair{std::string("::"), address_field("::", port)}}) {
        socks5_field_road(sw.port, field);
        check("SOCKS5 CONNECT", host, arrived());
        if (association && !udp_road(host, field)) return;
      }
      // A plain request whose target names no host goes nowhere, whatever
      // its Host field says: 502 where the list let "unknown" through.
      for (const std::string& raw : targets_without_host(port)) {
        const std::string answer = plain_road(hw.port, raw, fmt::format("{}:{}", kListed, port));
        EXPECT_EQ(answer.substr(0, 12), allow ? "HTTP/1.1 403" : "HTTP/1.1 502")
            << "GET " << raw << " via " << exit.name;
        const auto reached = arrived();
        EXPECT_TRUE(reached.empty()) << "GET " << raw << " via " << exit.name << " reached " << reached.front();
      }

      // The roads do go somewhere: an admitted host arrives, in any of its
      // spellings and on every road, where it means, and an upstream is
      // given the reading the list judged.
      struct Admitted {
        std::string host;
        std::string address;  // where it arrives
        std::string text;     // what an upstream reads
        bool in_url = true;   // a URL can carry it (not a zone id)
      };
      const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                    "." + std::string(61, 'd');
      const std::vector<Admitted> admitted =
          allow ? std::vector<Admitted>{{std::string(kAllowed), std::string(kAllowed), std::string(kAllowed)},
                                        {"2135031838", std::string(kAllowed), std::string(kAllowed)},
                                        {"[::ffff:127.66.0.30]", std::string(kAllowed), std::string(kAllowed)},
                                        {"::ffff:127.66.0.30%eth0", std::string(kAllowed), std::string(kAllowed), false},
                                        {"LOCALHOST.", std::string(kLoopback), "localhost"}}
                : std::vector<Admitted>{{std::string(kOther), std::string(kOther), std::string(kOther)},
                                        {"a.test", std::string(kOther), "a.test"},
                                        {"A.Test.", std::string(kOther), "a.test"},
                                        {"[::ffff:7f42:14]", std::string(kOther), std::string(kOther)},
                                        {"::ffff:127.66.0.20%eth0", std::string(kOther), std::string(kOther), false},
                                        {long_name + ".", std::string(kOther), long_name}};
      if (exit.texts) exit.texts->take_all();
      auto expect_arrival = [&](const char* road, const Admitted& a) {
        const auto reached = arrived();
        EXPECT_FALSE(reached.empty()) << road << " " << a.host << " via " << exit.name;
        for (const auto& r : reached) EXPECT_EQ(r, a.address) << road << " " << a.host << " via " << exit.name;
        if (!exit.texts) return;
        for (const auto& t : exit.texts->take_all()) {
          EXPECT_EQ(t, a.text) << road << " " << a.host << " via " << exit.name;
        }
      };
      for (const Admitted& a : admitted) {
        EXPECT_EQ(connect_road(hw.port, a.host, port).substr(0, 12), "HTTP/1.1 200") << a.host << " via " << exit.name;
        expect_arrival("CONNECT", a);
        if (a.in_url) {
          EXPECT_EQ(get_road(hw.port, a.host, port).substr(0, 12), "HTTP/1.1 200") << a.host << " via " << exit.name;
          expect_arrival("GET", a);
        }
        EXPECT_EQ(socks5_road(sw.port, a.host, port), 0) << a.host << " via " << exit.name;
        expect_arrival("SOCKS5", a);
      }
    };
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(exits); ++i) {
      runs.emplace_back([&, i] {
        guarded(exits[i].name, [&] { run_exit(exits[i], workers[i].first, workers[i].second); });
      });
    }
    for (auto& t : runs) t.join();
  }

  TempDir tmp_;
  fs::path cache_;
  std::mutex workers_mutex_;
  std::vector<StartedWorker> workers_;
  std::optional<ReadyProcess> dns_;
};

// In block mode no road ever reaches a listed address, whatever the spelling.
TEST_F(HostReading, NoRoadReachesAListedAddress) {
  std::vector<std::string> hosts = known_spellings();
  auto generated = HostTexts(20261216).make(100);
  hosts.insert(hosts.end(), generated.begin(), generated.end());
  check_every_road(false, hosts);
}

// In allowlist mode no road ever reaches an address the list does not hold:
// an admitted spelling of the allowed address goes to that address, never
// to DNS, and a name under it is no spelling of it; the allowed name
// localhost goes to the loopback address on every road.
TEST_F(HostReading, AllowlistReachesOnlyTheListedAddress) {
  std::vector<std::string> hosts = known_spellings();
  auto generated = HostTexts(20261217).make(100);
  hosts.insert(hosts.end(), generated.begin(), generated.end());
  check_every_road(true, hosts);
}

}  // namespace
}  // namespace pelko
