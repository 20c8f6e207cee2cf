#include "platform/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pelko::platform {

namespace {

// Upper bound asked of one splice call; the pipe's capacity limits it further.
constexpr std::size_t kMaxSplice = 1 << 20;

SpliceStep from_result(ssize_t n) noexcept {
  SpliceStep step;
  if (n > 0) {
    step.status = SpliceStep::Status::Moved;
    step.bytes = static_cast<std::size_t>(n);
  } else if (n == 0) {
    step.status = SpliceStep::Status::End;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    step.status = SpliceStep::Status::WouldBlock;
  } else {
    step.status = SpliceStep::Status::Failed;
    step.error = errno;
  }
  return step;
}

}  // namespace

SplicePipe::~SplicePipe() { close(); }

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      pending_(std::exchange(other.pending_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    close();
    read_fd_ = std::exchange(other.read_fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
    pending_ = std::exchange(other.pending_, 0);
  }
  return *this;
}

void SplicePipe::close() noexcept {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
  read_fd_ = write_fd_ = -1;
  pending_ = 0;
}

int SplicePipe::open() noexcept {
  close();
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  return 0;
}

SpliceStep SplicePipe::fill_from(int socket_fd) noexcept {
  for (;;) {
    ssize_t n = ::splice(socket_fd, nullptr, write_fd_, nullptr, kMaxSplice, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    SpliceStep step = from_result(n);
    pending_ += step.bytes;
    return step;
  }
}

SpliceStep SplicePipe::drain_to(int socket_fd) noexcept {
  if (pending_ == 0) return SpliceStep{SpliceStep::Status::Moved, 0, 0};
  for (;;) {
    ssize_t n = ::splice(read_fd_, nullptr, socket_fd, nullptr, pending_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    SpliceStep step = from_result(n);
    // The pipe holds data, so 0 cannot mean an end here: the socket took nothing.
    if (step.status == SpliceStep::Status::End) {
      step.status = SpliceStep::Status::Failed;
      step.error = EIO;
    }
    pending_ -= step.bytes;
    return step;
  }
}

}  // namespace pelko::platform
