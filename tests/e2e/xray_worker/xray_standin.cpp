// A small stand-in for Xray-core, for the Xray worker's tests.
//
//   xray version      prints $XRAY_STANDIN_VERSION (default "Xray 1.8.24 ...")
//                     and exits with $XRAY_STANDIN_VERSION_RC (default 0).
//   xray run -c FILE  reads the SOCKS inbound (port, user, pass) of FILE and
//                     serves SOCKS5 with RFC 1929 authentication on 127.0.0.1,
//                     relaying CONNECTs to loopback addresses only.
//
// $XRAY_STANDIN_MODE makes "run" fail the ways Xray-core can:
//   exit-now       exits with code 23 at once;
//   never-listen   runs without ever listening;
//   reject-auth    answers every credential with 01 01.
// $XRAY_STANDIN_DUMP names a file that "run" fills with what it got: its
// process id, environment, standard input and the descriptors it inherited.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

// Declared so dump_inheritance can walk the whole process environment, one "NAME=value" string per
// entry, up to the terminating null pointer.
extern char** environ;

namespace {

// A variable that is set but empty still returns its own empty text; only an unset variable yields
// the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Loops because read may return fewer bytes than asked. EINTR is retried, while end of stream or
// any other error returns false with the buffer partly filled. An n of 0 returns true at once.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A short send moves
// the pointer on and sends the rest, for example 10 bytes sent as 6 and then 4.
bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

struct Inbound {
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
};

// Copies both ways until each side reaches end of stream. When one side ends, its peer gets a
// write shutdown and its slot becomes -1, which poll skips, so the other direction keeps flowing.
// A failed write ends the whole relay.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[65536];
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    fds[0].fd = a_open ? a : -1;
    fds[1].fd = b_open ? b : -1;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t got = ::read(from, buf, sizeof buf);
      if (got <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
      } else if (!write_all(to, buf, static_cast<std::size_t>(got))) {
        return;
      }
    }
  }
}

// Takes one client through the SOCKS5 greeting, the username/password subnegotiation and the
// request. Any short read or wrong version byte just returns, and the calling thread closes the
// socket.
void serve(int fd, const Inbound& inbound, bool reject_auth) {
  unsigned char head[2];
  unsigned char methods[255];
  // head[1] is the method count, at most 255, hence the 255-byte array. A count of 0 reads nothing
  // and fails the method check below.
  if (!read_exact(fd, head, 2) || head[0] != 5 || !read_exact(fd, methods, head[1])) return;
  if (std::memchr(methods, 2, head[1]) == nullptr) {
    write_all(fd, "\x05\xff", 2);
    return;
  }
  write_all(fd, "\x05\x02", 2);
  unsigned char len = 0;
  std::string user, pass;
  // The subnegotiation version must be 1. head is reused for that version and the username length,
  // and len holds the password length.
  if (!read_exact(fd, head, 2) || head[0] != 1) return;
  user.resize(head[1]);
  if (!read_exact(fd, user.data(), user.size()) || !read_exact(fd, &len, 1)) return;
  pass.resize(len);
  if (!read_exact(fd, pass.data(), pass.size())) return;
  // In reject-auth mode, correct credentials are refused too, so tests see an inbound that never
  // admits anyone.
  if (reject_auth || user != inbound.user || pass != inbound.pass) {
    write_all(fd, "\x01\x01", 2);
    return;
  }
  write_all(fd, "\x01\x00", 2);
  unsigned char req[4];
  // req holds the version, command, reserved byte and address type. Only address types 1 (IPv4)
  // and 3 (domain name) are handled.
  if (!read_exact(fd, req, 4) || req[0] != 5) return;
  std::string host;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!read_exact(fd, a, 4)) return;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    if (!read_exact(fd, &len, 1)) return;
    host.resize(len);
    if (!read_exact(fd, host.data(), host.size())) return;
    // Only "localhost" is mapped; any other name fails inet_pton below and gets a failure reply.
    if (host == "localhost") host = "127.0.0.1";
  } else {
    write_all(fd, "\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return;
  }
  unsigned char port_bytes[2];
  if (!read_exact(fd, port_bytes, 2)) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // The port arrives in network byte order, the order sin_port keeps, so it is copied without
  // conversion.
  std::memcpy(&target.sin_port, port_bytes, 2);
  // Only loopback targets: a test never reaches further.
  if (req[1] != 1 || ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1 ||
      (ntohl(target.sin_addr.s_addr) >> 24) != 127) {
    write_all(fd, "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return;
  }
  int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On a failed socket or connect, whatever was opened is closed and a failure reply is sent, so
  // the client is not left waiting.
  if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (out >= 0) ::close(out);
    write_all(fd, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return;
  }
  write_all(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  relay(fd, out);
  ::close(out);
}

// Writes a report that tests read line by line: "pid N", then "env ..." per variable, "stdin
// TARGET" and "fd N" per descriptor. Errors go into ec, so an unreadable /proc gives a shorter
// report, not an exception.
void dump_inheritance(const std::string& path) {
  std::string text = "pid " + std::to_string(::getpid()) + "\n";
  for (char** e = environ; *e != nullptr; ++e) text += "env " + std::string(*e) + "\n";
  std::error_code ec;
  text += "stdin " + std::filesystem::read_symlink("/proc/self/fd/0", ec).string() + "\n";
  // Every open descriptor but the one listing them.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    text += "fd " + entry.path().filename().string() + "\n";
  }
  std::ofstream(path) << text;
}

// Uses the first inbound and its first account. An unreadable file, bad JSON, a missing key or a
// wrong type throws inside the try and becomes nullopt with a message on stderr.
std::optional<Inbound> read_inbound(const std::string& file) {
  try {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto config = nlohmann::json::parse(text.str());
    const auto& inbound = config.at("inbounds").at(0);
    const auto& account = inbound.at("settings").at("accounts").at(0);
    return Inbound{inbound.at("port").get<std::uint16_t>(), account.at("user").get<std::string>(),
                   account.at("pass").get<std::string>()};
  } catch (const std::exception& e) {
    std::cerr << "xray stand-in: bad configuration " << file << ": " << e.what() << "\n";
    return std::nullopt;
  }
}

// The dump is written before the mode check, so an exit-now run still leaves its pid. The
// configuration is read only afterwards, so exit-now returns 23 even for a bad file.
int run(const std::string& file) {
  const std::string mode = env_or("XRAY_STANDIN_MODE", "");
  if (const char* dump = std::getenv("XRAY_STANDIN_DUMP")) dump_inheritance(dump);
  if (mode == "exit-now") return 23;
  auto inbound = read_inbound(file);
  if (!inbound) return 1;
  if (mode == "never-listen") {
    // Loops on pause, so the process lives on with no listener until a signal ends it.
    for (;;) ::pause();
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(inbound->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    std::cerr << "xray stand-in: listen on 127.0.0.1:" << inbound->port << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const bool reject = mode == "reject-auth";
  for (;;) {
    // EINTR and ECONNABORTED are retried; any other accept failure ends run with 1.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    // Each connection gets a detached thread holding its own copy of the inbound, and that thread
    // closes the descriptor when serve returns.
    std::thread([fd, in = *inbound, reject] {
      serve(fd, in, reject);
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string(argv[1]) == "version") {
    std::cout << env_or("XRAY_STANDIN_VERSION", "Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.21 linux/amd64)\n"
                                                "A unified platform for anti-censorship.\n");
    // The exit code comes from atoi, so a value that is not a number gives 0.
    return std::atoi(env_or("XRAY_STANDIN_VERSION_RC", "0").c_str());
  }
  // Any other argument list prints the usage and exits with 2.
  if (argc == 4 && std::string(argv[1]) == "run" && std::string(argv[2]) == "-c") return run(argv[3]);
  std::cerr << "usage: xray version | xray run -c <file>\n";
  return 2;
}
