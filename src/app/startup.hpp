#pragma once
// Start-up steps shared by every command.

namespace pelko::app {

// Removes the six proxy variables and sets NO_PROXY/no_proxy to "*".
// Repeated calls leave the same environment.
void clear_proxy_environment();

// Raises the priority of the running process and logs the outcome.
void set_process_priority();

// Flushes standard output and ends the process with `code` at once.
[[noreturn]] void exit_process(int code);

}  // namespace pelko::app
