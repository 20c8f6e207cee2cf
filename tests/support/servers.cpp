/*
 * Runs a loopback listener whose acceptor thread hands each accepted connection to the script on a
 * worker thread of its own. The destructor raises the stop flag and shuts the listener down to
 * wake a blocked accept. It then joins the acceptor and shuts every connection down, so that
 * scripts blocked in a read return, before it joins the workers.
 */
#include "support/servers.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace pelko::testing {

ScriptedServer::ScriptedServer(std::function<void(int fd)> serve, bool ipv6) : serve_(std::move(serve)) {
  listener_ = ipv6 ? listen_loopback_v6(port_) : listen_loopback(port_);
  if (!ok()) return;
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A failed accept while running, such as an interrupted one, is retried; after stop_ it
        // ends the acceptor.
        if (stop_) return;
        continue;
      }
      if (stop_) {
        ::close(c);
        return;
      }
      std::lock_guard lock(mutex_);
      ++accepted_;
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        serve_(c);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  });
}

ScriptedServer::~ScriptedServer() {
  if (!acceptor_.joinable()) return;
  stop_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  listener_.reset();
  {
    std::lock_guard lock(mutex_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  // Descriptors are closed only after every worker has joined, so no script's descriptor number
  // can be reused while it runs.
  for (int c : conns_) ::close(c);
}

int ScriptedServer::accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void echo_connection(int fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!send_all(fd, buf.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace pelko::testing
