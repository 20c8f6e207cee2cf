#pragma once
// Loopback TCP servers run by threads of the test: one thread per accepted
// connection, each following a script (echo, canned answers, recording what
// arrived). Stopped, with every thread joined, by the destructor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/sockets.hpp"

namespace pelko::testing {

class ScriptedServer {
 public:
  // Runs `serve(fd)` for every accepted connection on a thread of its own;
  // the connection is shut down once the script returns, so that the peer
  // sees its end. On 127.0.0.1, or on [::1] with `ipv6`.
  explicit ScriptedServer(std::function<void(int fd)> serve, bool ipv6 = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // False when it could not listen (a host without an IPv6 loopback).
  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int accepted();

 private:
  std::function<void(int)> serve_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
};

// The echo script: every byte back until the client ends its side, then the
// end passed on.
void echo_connection(int fd);

}  // namespace pelko::testing
