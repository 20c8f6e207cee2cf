#pragma once
// Atomic file replacement: the bytes go to a uniquely named temporary file in
// the target's folder (a name that never ends in ".json"), are flushed to disk
// when asked, and the temporary file is renamed over the target. On any
// failure the target is left as it was and the temporary file is removed.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string_view>

#include "common/error.hpp"

namespace pelko::fsx {

struct AtomicWriteOptions {
  unsigned mode = 0600;  // file mode of the new file
  bool fsync = true;     // flush the data before the rename
  // Empty: the temporary file is "<target>.tmp-<pid>.<n>.<random>". Else it
  // is this prefix and six random letters and digits.
  std::string_view temp_prefix = {};
};

// The most bytes the default temporary name adds to the target's file name:
// ".tmp-", the process id, ".", a counter, "." and a random 32-bit number in
// hexadecimal, each at its widest. A target whose name is longer than
// NAME_MAX less this cannot always be written.
inline constexpr std::size_t kMaxTempSuffixBytes = 5 + (std::numeric_limits<int>::digits10 + 1) + 1 +
                                                   (std::numeric_limits<unsigned>::digits10 + 1) + 1 + 8;

// A failure to create the temporary file reads "<OS error> at path <temporary file>".
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options = {});

// Writes all of `bytes` to the descriptor (short writes continued, EINTR
// retried); "failed to write whole buffer" when a write takes nothing.
Result<void> write_all(int fd, std::string_view bytes);

// Creates `dir` and its missing parents; folders it creates get mode 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace pelko::fsx
