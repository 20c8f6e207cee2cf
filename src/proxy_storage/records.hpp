#pragma once
// What every kind of worker record shares, for record code in any layer: the
// field table that reads a record's JSON members, the guarded file read, the
// records lock of a folder, and the records thread that waits for that lock
// away from an event loop.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/offload.hpp"
#include "common/on_demand_pool.hpp"
#include "platform/file_lock.hpp"

namespace pelko::proxy_storage {

// Records are written in their fields' declared order.
using RecordJson = nlohmann::ordered_json;

// Decoders of one field value. Each returns an error message without position
// ("invalid type: string \"x\", expected u16"), or nullopt on success.
std::optional<std::string> decode_field(const RecordJson& v, std::string& out);
std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::string>& out);
std::optional<std::string> decode_field(const RecordJson& v, std::uint16_t& out);
std::optional<std::string> decode_field(const RecordJson& v, std::uint64_t& out);
std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::uint16_t>& out);
std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::uint32_t>& out);
std::optional<std::string> decode_field(const RecordJson& v, std::optional<std::uint64_t>& out);
std::optional<std::string> decode_field(const RecordJson& v, std::optional<bool>& out);
std::optional<std::string> decode_field(const RecordJson& v, bool& out);
std::optional<std::string> decode_field(const RecordJson& v, std::vector<std::string>& out);

// One member of a record's field table.
template <typename Record>
struct RecordField {
  const char* name;
  // false: a missing key leaves the field at its default.
  bool required;
  std::function<std::optional<std::string>(const RecordJson&, Record&)> read;
};

template <typename Record, typename T>
RecordField<Record> record_field(const char* name, T Record::*member, bool required = false) {
  return {name, required, [member](const RecordJson& v, Record& r) { return decode_field(v, r.*member); }};
}

// An optional field as written: its value, or null.
template <typename T>
RecordJson optional_json(const std::optional<T>& v) {
  return v ? RecordJson(*v) : RecordJson(nullptr);
}

inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// Reads a whole record file (links followed): regular files of at most
// 1 MiB, UTF-8 text. Errors carry the OS text, "stream did not contain valid
// UTF-8", or "record file is not a regular file" / "record file is larger than 1 MiB".
Result<std::string> read_record_file(const std::filesystem::path& path);

// The exclusive records lock of a folder (<dir>/.records.lock), waited for up
// to a few seconds.
Result<platform::FileLock> lock_records(const std::filesystem::path& dir);

// The records' own thread, created on first use. Record updates wait for the
// records lock (up to 10 s while another process holds it); run there, they
// leave the event loop that awaits them free for its other work.
boost::asio::any_io_executor records_executor();
// Keeps the records thread alive (started now) while the reservation lasts,
// or says why it cannot be started.
Result<OnDemandPool::Reservation> reserve_records_thread();

// Runs `work()` on the records thread (see run_on: the work cannot be
// cancelled once handed over).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_records_thread(F work) {
  return run_on(records_executor(), std::move(work));
}

}  // namespace pelko::proxy_storage
