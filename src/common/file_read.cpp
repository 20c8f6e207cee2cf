#include "common/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace pelko::fsx {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// Read in pieces of this size once the size the file had at the start is read.
constexpr std::size_t kReadStep = 64 * 1024;

Error too_large(std::size_t max_bytes) {
  const std::string limit = max_bytes % kMiB == 0 && max_bytes != 0 ? fmt::format("{} MiB", max_bytes / kMiB)
                                                                      : fmt::format("{} bytes", max_bytes);
  return Error(ErrorKind::InvalidData, "file is larger than " + limit);
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  const UniqueFd owner(::open(path.c_str(), flags));
  const int fd = owner.get();
  if (fd < 0) return Error::os(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::os(errno);
  if (S_ISDIR(st.st_mode)) return Error::os(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::InvalidData, "file is not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);

  // Read straight into the result; one byte past the limit tells a file
  // that grew meanwhile.
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, out.size() + kReadStep));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return too_large(max_bytes);
  out.resize(got);
  return out;
}

}  // namespace pelko::fsx
