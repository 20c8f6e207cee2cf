#pragma once
// Zero-copy relay between two sockets through a kernel pipe (splice(2)).
// Every call is non-blocking; the caller waits for socket readiness itself.

#include <cstddef>

namespace pelko::platform {

// The outcome of one splice call.
struct SpliceStep {
  enum class Status {
    Moved,       // `bytes` > 0 were moved
    End,         // the source socket reached end of stream
    WouldBlock,  // the socket is not ready (no data, or no room to send)
    Failed,      // `error` holds the errno
  };
  Status status = Status::Failed;
  std::size_t bytes = 0;
  int error = 0;
};

// A pipe used as the staging buffer of one relay direction: bytes move from
// a source socket into the pipe and from the pipe into a destination socket
// without passing through user space. Both ends are non-blocking and
// close-on-exec; the pipe is closed by the destructor.
class SplicePipe {
 public:
  SplicePipe() = default;
  ~SplicePipe();
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Opens the pipe; returns 0 or the errno of pipe2().
  int open() noexcept;
  bool is_open() const noexcept { return read_fd_ >= 0; }
  // Bytes that went into the pipe and have not left it yet.
  std::size_t pending() const noexcept { return pending_; }

  // Moves what the socket has ready (as much as fits) into the pipe.
  SpliceStep fill_from(int socket_fd) noexcept;
  // Moves pending bytes from the pipe into the socket.
  SpliceStep drain_to(int socket_fd) noexcept;

 private:
  void close() noexcept;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::size_t pending_ = 0;
};

}  // namespace pelko::platform
