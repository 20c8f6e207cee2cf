#pragma once
// Process-wide leveled logger.
//
// Record format: "[2025-01-31T08:05:09.042Z INFO  target] message\n", continuation
// lines indented by four blanks, other control characters escaped, each
// record written to stderr with one write.
// The filter comes from PELKO_PROXY_LOG (comma list of `module=level`, `level`
// or `module`, optionally followed by `/regex`), the style from
// PELKO_PROXY_LOG_STYLE ("always", "never", else colour on a terminal).
// The default level is always info; only directives naming a module move it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelko::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view app = "pelko_proxy";
inline constexpr std::string_view proxy_runner = "vivivarirera_rav::proxy_runner";
inline constexpr std::string_view proxy_server = "vivivarirera_rav::proxy_server";
inline constexpr std::string_view socks5_local = "vivivarirera_rav::socks5_local";
inline constexpr std::string_view direct_exit = "vivivarirera_rav::direct_exit";
inline constexpr std::string_view vpn_socks5 = "vivivarirera_rav::vpn::socks5_server";
}  // namespace target

enum class Style { Auto, Always, Never };

// Installs the logger from the environment (PELKO_PROXY_LOG, PELKO_PROXY_LOG_STYLE).
void init_from_env();
// Installs the logger from explicit values (tests and init_from_env).
void init(std::string_view filter, Style style);
Style parse_style(std::string_view text);

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one record (the caller has checked enabled()).
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Lowers (or raises) the process-wide maximum level.
void set_max_level(Level level) noexcept;
Level max_level() noexcept;

// Appends a message as records show it: a line feed starts a continuation
// line indented by four blanks, tabs and printable text stay as they are,
// and every other control character (and any byte that is not part of
// well-formed UTF-8) is written as an escape, "\x1b" or "\u{85}", so that
// text from outside can neither forge a record nor drive a terminal.
void append_message(std::string& out, std::string_view message);

// Formats one record as it is written, without colour. Exposed for tests.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          std::int64_t unix_millis, bool colour = false);

// Test hook: redirect complete records to a function instead of stderr
// (nullptr restores stderr).
void set_sink_for_tests(std::function<void(std::string_view)> sink);

template <typename... Args>
void emit(Level level, std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, tgt)) return;
  try {
    write(level, tgt, fmt::format(f, std::forward<Args>(args)...));
  } catch (...) {
    // A record that cannot be formatted or written (out of memory) is lost:
    // the logger has nowhere to report its own failure.
  }
}

}  // namespace pelko::log

// The arguments are evaluated only when the record will be written.
#define PELKO_LOG(level, tgt, ...)                                       \
  do {                                                                   \
    if (::pelko::log::enabled(level, tgt)) {                             \
      ::pelko::log::emit(level, tgt, __VA_ARGS__);                       \
    }                                                                    \
  } while (0)
#define LOG_ERROR(tgt, ...) PELKO_LOG(::pelko::log::Level::Error, tgt, __VA_ARGS__)
#define LOG_WARN(tgt, ...) PELKO_LOG(::pelko::log::Level::Warn, tgt, __VA_ARGS__)
#define LOG_INFO(tgt, ...) PELKO_LOG(::pelko::log::Level::Info, tgt, __VA_ARGS__)
#define LOG_DEBUG(tgt, ...) PELKO_LOG(::pelko::log::Level::Debug, tgt, __VA_ARGS__)
#define LOG_TRACE(tgt, ...) PELKO_LOG(::pelko::log::Level::Trace, tgt, __VA_ARGS__)
