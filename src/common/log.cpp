/*
 * Parses a filter spec into per-module level directives and an optional message regex, installs
 * them as one global Config, and formats and writes records to stderr. init() must run before
 * other threads log, because g_config is read without a lock. enabled() first rejects by the
 * atomic maximum level and only then scans the directives for the longest module prefix of the
 * target. write() applies the regex to the raw message, builds the whole record with
 * format_record() and append_message(), and sends it to the test sink or fd 2 under one mutex.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "common/text.hpp"

namespace pelko::log {
namespace {

struct Directive {
  // Matched as a prefix of the target, so "vivivarirera_rav::proxy" covers both proxy_runner and
  // proxy_server.
  std::string module;  // empty: applies to every target
  Level level;
};

struct Config {
  // Longest first, so the first prefix that enabled() meets is the most specific one, and the
  // empty catch-all comes last.
  std::vector<Directive> directives;  // sorted by module length, longest first
  std::unique_ptr<RE2> message_filter;
  bool colour = false;
};

// The highest level any directive allows, so enabled() can reject most records without scanning
// directives.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
// The configuration is installed once at start-up and never replaced while
// other threads run (tests re-install it single-threaded).
Config* g_config = nullptr;
std::mutex g_write_mutex;
// Guarded by g_write_mutex; empty means records go to fd 2.
std::function<void(std::string_view)> g_sink;

// Case-insensitive: "DEBUG" and "Debug" both give Level::Debug.
std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = text::to_lower_ascii(s);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

void warn_stderr(const std::string& text) {
  std::string line = "warning: " + text + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    // Names are padded to five characters so that targets line up.
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "     ";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

void append_message(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_escape = [&](const char* prefix, unsigned char c, const char* suffix) {
    out += prefix;
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
    out += suffix;
  };
  std::size_t i = 0;
  while (i < message.size()) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\n    ";
      ++i;
    } else if (c == '\t') {
      out += '\t';
      ++i;
    } else if (c < 0x80) {
      hex_escape("\\x", c, "");
      ++i;
    } else {
      char32_t cp = 0;
      // n is the length of the encoded character; 0 means the bytes at i are malformed.
      const std::size_t n = text::decode_utf8(message, i, cp);
      if (n == 0) {
        // A byte that is no part of well-formed text.
        hex_escape("\\x", c, "");
        ++i;
      } else if (cp < 0xA0) {
        // U+0080..U+009F, the second set of control characters.
        hex_escape("\\u{", static_cast<unsigned char>(cp), "}");
        i += n;
      } else {
        out.append(message.substr(i, n));
        i += n;
      }
    }
  }
}

Style parse_style(std::string_view text) {
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  // Any other text, including empty, means colour only on a terminal.
  return Style::Auto;
}

void init(std::string_view filter, Style style) {
  auto cfg = std::make_unique<Config>();
  std::string_view spec = filter;
  std::string_view regex;
  // Only the first '/' splits, so the regex may itself contain '/' and ','.
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    regex = spec.substr(slash + 1);
    spec = spec.substr(0, slash);
  }
  size_t pos = 0;
  // The <= lets the last entry, which has no comma after it, be read; an empty spec gives one
  // empty entry and ends.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view entry = text::trim(spec.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(entry)) continue;  // a bare level: the default stays info
      // A bare module opens everything under that prefix up to Trace.
      cfg->directives.push_back({std::string(entry), Level::Trace});
      continue;
    }
    std::string_view module = text::trim(entry.substr(0, eq));
    std::string_view level_text = text::trim(entry.substr(eq + 1));
    auto level = parse_level(level_text);
    // A missing level or a second '=' drops the whole entry with a warning.
    if (!level || entry.find('=', eq + 1) != std::string_view::npos) {
      warn_stderr("invalid logging spec '" + std::string(entry) + "', ignoring it");
      continue;
    }
    if (module.empty()) continue;  // "=level" is a bare level as well
    // A later directive for the same module replaces the earlier one.
    auto same = std::find_if(cfg->directives.begin(), cfg->directives.end(),
                             [&](const Directive& d) { return d.module == module; });
    if (same != cfg->directives.end()) {
      same->level = *level;
    } else {
      cfg->directives.push_back({std::string(module), *level});
    }
  }
  // The catch-all matches every target, since an empty prefix always compares equal, so the loop
  // in enabled() always returns.
  cfg->directives.push_back({std::string(), Level::Info});
  // Stable, so modules of equal length keep their order from the spec.
  std::stable_sort(cfg->directives.begin(), cfg->directives.end(),
                   [](const Directive& a, const Directive& b) { return a.module.size() > b.module.size(); });
  if (!regex.empty()) {
    // RE2::Quiet keeps RE2 from logging its own error; the warning below reports a bad pattern
    // instead.
    auto re = std::make_unique<RE2>(std::string(regex), RE2::Quiet);
    if (re->ok()) {
      cfg->message_filter = std::move(re);
    } else {
      warn_stderr("invalid regex filter '" + std::string(regex) + "', ignoring it");
    }
  }
  switch (style) {
    case Style::Always: cfg->colour = true; break;
    case Style::Never: cfg->colour = false; break;
    case Style::Auto: cfg->colour = ::isatty(2) == 1; break;
  }
  int max = static_cast<int>(Level::Info);
  // Never below Info: "proxy_server=error" still leaves 3, while "proxy_server=debug" raises it to
  // 4.
  for (const auto& d : cfg->directives) max = std::max(max, static_cast<int>(d.level));
  delete g_config;
  g_config = cfg.release();
  g_max_level.store(max, std::memory_order_relaxed);
}

void init_from_env() {
  const char* filter = std::getenv("PELKO_PROXY_LOG");
  const char* style = std::getenv("PELKO_PROXY_LOG_STYLE");
  // An unset variable behaves as an empty one: info for every target.
  init(filter ? filter : "", parse_style(style ? style : ""));
}

// Example: with directives [proxy_server=Debug, ""=Info], Debug for proxy_server passes the max
// check (4 ≤ 4) and the first prefix matches, giving true; Debug for socks5_local falls through to
// the catch-all and gives false.
bool enabled(Level level, std::string_view tgt) noexcept {
  if (level == Level::Off) return false;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  const Config* cfg = g_config;
  // Before init() runs, Info and more severe levels pass for any target.
  if (!cfg) return level <= Level::Info;
  for (const auto& d : cfg->directives) {
    if (tgt.substr(0, d.module.size()) == d.module) return level <= d.level;
  }
  return false;
}

// Only narrows what directives allow, since enabled() still checks them afterwards; the next
// init() overwrites it.
void set_max_level(Level level) noexcept { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() noexcept { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

std::string format_record(Level level, std::string_view tgt, std::string_view message, std::int64_t unix_millis,
                          bool colour) {
  // Floor division, so -1 ms gives secs = -1 and millis = 999, that is 1969-12-31T23:59:59.999Z.
  std::time_t secs = static_cast<std::time_t>(unix_millis >= 0 ? unix_millis / 1000 : (unix_millis - 999) / 1000);
  int millis = static_cast<int>(unix_millis - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out;
  out.reserve(64 + tgt.size() + message.size());
  const char* dim = colour ? "\x1b[2m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  // Only the brackets are dimmed; reset follows the opening one at once.
  fmt::format_to(std::back_inserter(out), "{}[{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", dim, reset,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  if (colour) {
    out += level_colour(level);
    out += level_name(level);
    out += reset;
  } else {
    out += level_name(level);
  }
  out += ' ';
  out += tgt;
  out += dim;
  out += ']';
  out += reset;
  out += ' ';
  append_message(out, message);
  out += '\n';
  return out;
}

void write(Level level, std::string_view tgt, std::string_view message) noexcept {
  try {
    const Config* cfg = g_config;
    // The regex is searched anywhere in the unformatted message, before any time is spent
    // formatting.
    if (cfg && cfg->message_filter && !RE2::PartialMatch(message, *cfg->message_filter)) return;
    auto now = std::chrono::system_clock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string record = format_record(level, tgt, message, millis, cfg && cfg->colour);
    // Held across the sink call and every partial write, so records from different threads never
    // interleave.
    std::lock_guard lock(g_write_mutex);
    if (g_sink) {
      g_sink(record);
      return;
    }
    const char* p = record.data();
    size_t left = record.size();
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      // A write of zero bytes or an error other than EINTR drops the rest of the record.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  } catch (...) {
    // A record that cannot be formatted or written (out of memory) is lost:
    // the logger has nowhere to report its own failure.
  }
}

void set_sink_for_tests(std::function<void(std::string_view)> sink) {
  // The same mutex as write(), so the sink is never swapped while a record is being delivered.
  std::lock_guard lock(g_write_mutex);
  g_sink = std::move(sink);
}

}  // namespace pelko::log
