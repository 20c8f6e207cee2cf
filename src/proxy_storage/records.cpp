/*
 * Provides what every record kind shares: field decoders, the guarded file read, the records lock
 * and the records thread. record_field picks a decode_field overload by member type. Optional
 * overloads take null as unset; the others reject null as a type error. read_record_file limits
 * the size and checks UTF-8. lock_records polls the folder's lock file with growing pauses for up
 * to 10 seconds. The records pool is one thread, created on first use and shared by every caller
 * of records_executor.
 */
#include "proxy_storage/records.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/on_demand_pool.hpp"
#include "common/text.hpp"
#include "proxy_storage/record_io.hpp"

namespace pelko::proxy_storage {
namespace {

std::string invalid_type(const RecordJson& v, std::string_view expected) {
  return "invalid type: " + detail::unexpected(v) + ", expected " + std::string(expected);
}

template <typename T>
std::optional<std::string> decode_unsigned(const RecordJson& v, std::optional<T>& out, std::string_view name) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // A value above T's maximum is rejected. For u16, 70000 gives "invalid value: integer `70000`,
  // expected u16".
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A negative number such as -1 gives "invalid value: integer `-1`, expected u16".
    if (n < 0) return fmt::format("invalid value: integer `{}`, expected {}", n, name);
    out = static_cast<T>(n);
    return std::nullopt;
  }
  // Floats, strings, booleans, arrays and objects end here, e.g. "invalid type: floating point
  // `1.5`, expected u16".
  return invalid_type(v, name);
}

// The same for a field that must hold a number (null is a type error).
template <typename T>
std::optional<std::string> decode_required_unsigned(const RecordJson& v, T& out, std::string_view name) {
  // A required number rejects null with "invalid type: null, expected u16".
  if (v.is_null()) return invalid_type(v, name);
  std::optional<T> value;
  if (auto err = decode_unsigned(v, value, name)) return err;
  out = *value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_field(const RecordJson& v, std::string& out) {
  // A non-string fails with, for example, "invalid type: integer `5`, expected a string", and
  // `out` is left unchanged.
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> decode_field(const RecordJson& v, std::uint16_t& out) { return decode_required_unsigned(v, out, "u16"); }
std::optional<std::string> decode_field(const RecordJson& v, std::uint64_t& out) { return decode_required_unsigned(v, out, "u64"); }

std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::uint16_t>& out) {
  return decode_unsigned(v, out, "u16");
}
std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::uint32_t>& out) {
  return decode_unsigned(v, out, "u32");
}
std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::uint64_t>& out) {
  return decode_unsigned(v, out, "u64");
}

std::optional<std::string> decode_field(const RecordJson& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> decode_field(const RecordJson& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> decode_field(const RecordJson& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  // Items are gathered in a local vector, so `out` keeps its old value when any element is not a
  // string. The first such element names the error.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return invalid_type(e, "a string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

Result<std::string> read_record_file(const std::filesystem::path& path) {
  auto text = fsx::read_regular_file(path, kMaxRecordBytes);
  if (!text) {
    // Only InvalidData errors get the "record " prefix, producing the header's "record file ..."
    // texts. OS errors pass through unchanged.
    if (text.error().kind() == ErrorKind::InvalidData) return text.error().wrapped("record ");
    return text.error();
  }
  // UTF-8 is checked only after the size cap has bounded the read.
  if (!text::is_valid_utf8(*text)) return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return text;
}

Result<platform::FileLock> lock_records(const std::filesystem::path& dir) {
  using namespace std::chrono;
  // Pauses double from 200 µs up to a cap of 5 ms (200, 400, 800, 1600, 3200, 5000, 5000 ...)
  // until 10 s have passed.
  const auto deadline = steady_clock::now() + seconds(10);
  auto pause = microseconds(200);
  for (;;) {
    auto attempt = platform::FileLock::try_acquire(dir / ".records.lock");
    // An error from try_acquire ends the wait at once; only an empty result, meaning the lock is
    // held elsewhere, is retried.
    if (!attempt) return attempt.error();
    if (auto& lock = *attempt) return std::move(*lock);
    if (steady_clock::now() >= deadline) {
      return Error(ErrorKind::TimedOut, "Timed out waiting for the records lock");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<microseconds>(pause * 2, milliseconds(5));
  }
}

namespace {

OnDemandPool& records_pool() {
  // Deliberately leaked like the runtime: the process ends with _exit, and
  // record files are replaced atomically. Its one thread runs only while
  // there are records to write (a worker writes its record at start, then
  // rarely again).
  static OnDemandPool* pool = new OnDemandPool(1, std::chrono::seconds(2), "records");
  return *pool;
}

}  // namespace

boost::asio::any_io_executor records_executor() { return records_pool().get_executor(); }

// Reserving starts the thread now and keeps it alive until the reservation ends.
Result<OnDemandPool::Reservation> reserve_records_thread() { return records_pool().reserve(); }

}  // namespace pelko::proxy_storage
