#pragma once
// Counts of this namespace's TCP sockets by state, read from /proc/net/tcp:
// a connection the local end never closed after its peer left stays in
// CLOSE-WAIT there; a listener's accept queue holds the connections that
// nobody has accepted yet.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace pelko::testing {

// The number of sockets bound to local port `port` (IPv4 loopback included)
// that are in CLOSE-WAIT.
inline int close_wait_sockets(std::uint16_t port) {
  constexpr unsigned kCloseWait = 0x08;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    if (local_port == port && std::stoul(state, nullptr, 16) == kCloseWait) ++count;
  }
  return count;
}

// The number of connections waiting in the accept queue of the socket that
// listens on local port `port` (its rx_queue column), or -1 when none listens.
inline int accept_queue_length(std::uint16_t port) {
  constexpr unsigned kListen = 0x0A;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto colon = local.find(':');
    auto queue_colon = queues.find(':');
    if (colon == std::string::npos || queue_colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port || std::stoul(state, nullptr, 16) != kListen) continue;
    return static_cast<int>(std::stoul(queues.substr(queue_colon + 1), nullptr, 16));
  }
  return -1;
}

}  // namespace pelko::testing
