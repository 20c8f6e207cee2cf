#pragma once
// The rate-limited log gate and the redaction of upstream URLs for logs.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pelko::relay {

// (log now, number of calls held back). One line per key every 30 seconds.
std::pair<bool, std::uint64_t> should_log_throttled(std::string_view key);
// The same with an explicit monotonic instant (tests).
std::pair<bool, std::uint64_t> should_log_throttled_at(std::string_view key, std::chrono::steady_clock::time_point now);
// Number of keys the gate holds (tests).
std::size_t log_gate_size();

// Writes `message` at warn level under `target`, at most once per key every
// 30 seconds; a line written after some were held back ends with
// " ({n} more suppressed in last 30s)".
void warn_throttled(std::string_view target, std::string_view key, std::string_view message);

// "none" for an empty text, "<redacted>" for a text that is not a URL with a
// host, else scheme://host[:port] (the port only when written and not the
// scheme's default). Never user name, password, path or query.
std::string redact_url_for_log(std::string_view text);

}  // namespace pelko::relay
