#pragma once
// Fatal errors ("panics"): a broken invariant logs the three error records
// and then unwinds as a Panic exception. A panic ends the task it happened in;
// on the main thread it ends the process with exit code 101.

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelko {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A panic with a fixed text: three records ("PANIC ...", "Location: ...", "Message: ...").
[[noreturn]] void panic(const char* literal, std::source_location loc = std::source_location::current());
// A panic with a formatted text: two records.
[[noreturn]] void panic_formatted(std::string message, std::source_location loc = std::source_location::current());

// Logs the records of the panic hook for a failure; used by panic() and by the
// terminate handler for exceptions that escape a thread.
void log_panic(std::string_view message, bool literal, const char* file, unsigned line, unsigned column);

// Inside a `catch (...)` block: what can be said of an exception that is no
// std::exception, its type ("unknown failure (an exception of type int)").
std::string unknown_exception_text();

// Installs the terminate handler that logs through log_panic and ends the process with 101.
void install_panic_hook();

}  // namespace pelko
