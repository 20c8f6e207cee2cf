#include "app/library_check.hpp"

#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "common/lazy_library.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"
#include "platform/spawn.hpp"

namespace pelko::app {
namespace {

// Opening libcurl and its thirty dependencies takes tens of milliseconds;
// a machine under heavy load gets far more.
constexpr std::chrono::seconds kCheckLimit{30};

// The child's standard output: "open <file>" before it opens a library,
// "fail <what went wrong>" when one fails.
constexpr std::string_view kOpen = "open ";
constexpr std::string_view kFail = "fail ";

std::string_view last_line(std::string_view out) {
  out = text::trim(out);
  const auto newline = out.rfind('\n');
  return newline == std::string_view::npos ? out : out.substr(newline + 1);
}

std::string how_it_ended(const platform::CaptureResult& run) {
  if (run.timed_out) return fmt::format("took longer than {} s", kCheckLimit.count());
  if (run.term_signal != 0) return fmt::format("ended with signal {} ({})", run.term_signal, ::strsignal(run.term_signal));
  return fmt::format("ended with exit code {}", run.exit_code);
}

}  // namespace

int run_library_check() {
  for (const LazyLibrary* library : lazy_libraries()) {
    // Written at once: should opening the library end this process, the
    // caller still learns which library it was.
    std::printf("%s%s\n", kOpen.data(), library->soname);
    std::fflush(stdout);
    if (auto problem = lazy_library_problem(*library)) {
      std::printf("%s%s\n", kFail.data(), problem->c_str());
      std::fflush(stdout);
      return 1;
    }
  }
  return 0;
}

std::optional<std::string> libraries_problem(const std::filesystem::path& worker) {
  if (lazy_libraries().empty() && platform::is_own_executable_file(worker)) return std::nullopt;
  auto run = platform::run_capture(worker, {kCheckLibrariesArg}, kCheckLimit);
  if (!run) return fmt::format("cannot check the libraries it opens on first use: {}", run.error().text());
  if (run->exit_code == 0 && !run->timed_out) return std::nullopt;
  const std::string_view last = last_line(run->out);
  if (last.starts_with(kFail)) return std::string(last.substr(kFail.size()));
  // Opening a damaged file can end the process (SIGBUS while the loader
  // relocates a truncated library).
  const std::string_view library = last.starts_with(kOpen) ? last.substr(kOpen.size()) : "a library";
  return fmt::format("cannot use {}: opening it {}; the file may be damaged", library, how_it_ended(*run));
}

}  // namespace pelko::app
