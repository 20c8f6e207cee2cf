#pragma once
// Reading a whole file that comes from outside (a record, a statistics
// document, a blocklist): regular files only, never more than a set size,
// and without blocking on a FIFO or device that stands at the path.

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace pelko::fsx {

enum class Links {
  Follow,  // a symbolic link at the path is read through
  Refuse,  // a symbolic link at the path fails with ELOOP
};

// The file's bytes. Fails with the OS error of the open or read (ENOENT for
// a missing file, ELOOP for a refused link, EISDIR for a folder), with
// "file is not a regular file" (kind InvalidData) for a FIFO, socket or
// device, and with "file is larger than <limit>" (kind InvalidData, the
// limit written as "N MiB" when it is whole mebibytes, else "N bytes") when
// the file holds more than `max_bytes`, also when it grew while being read.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links = Links::Follow);

}  // namespace pelko::fsx
