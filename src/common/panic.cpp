#include "common/panic.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "common/log.hpp"

namespace pelko {

void log_panic(std::string_view message, bool literal, const char* file, unsigned line, unsigned column) {
  LOG_ERROR(log::target::app,
            "PANIC in proxy worker: PanicHookInfo {{ payload: Any {{ .. }}, location: Location {{ file: {:?}, "
            "line: {}, col: {} }}, can_unwind: true, force_no_backtrace: false }}",
            std::string(file), line, column);
  LOG_ERROR(log::target::app, "Location: {}:{}:{}", file, line, column);
  if (literal) LOG_ERROR(log::target::app, "Message: {}", message);
}

void panic(const char* literal, std::source_location loc) {
  log_panic(literal, true, loc.file_name(), loc.line(), loc.column());
  throw Panic(literal);
}

void panic_formatted(std::string message, std::source_location loc) {
  log_panic(message, false, loc.file_name(), loc.line(), loc.column());
  throw Panic(message);
}

std::string unknown_exception_text() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown failure";
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return fmt::format("unknown failure (an exception of type {})", status == 0 && name ? name.get() : type->name());
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string what = "unknown failure";
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const Panic&) {
        // Already logged where it was raised.
        what.clear();
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        // Reported like any failure that was not raised as a panic: its
        // records name the failure's place but carry no message, so nothing
        // of what was thrown would show, whatever its type.
      }
    }
    if (!what.empty()) log_panic(what, false, "<unknown>", 0, 0);
    std::fflush(stdout);
    ::_exit(101);
  });
}

}  // namespace pelko
