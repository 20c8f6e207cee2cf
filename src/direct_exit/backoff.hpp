#pragma once
// The per-host DIRECT dial back-off: a host whose connect failed moments ago
// is refused at once for 2, 4, 8, 16, then 30 seconds.

#include <chrono>
#include <optional>
#include <string_view>

namespace pelko::direct_exit {

// The time left before the host may be dialled again; nullopt when it may.
std::optional<std::chrono::nanoseconds> direct_dial_backoff_remaining(std::string_view host);
// Records one failed connect to the host (the exact text: no case folding).
void record_direct_dial_failure(std::string_view host);
// Forgets the host's failures (a successful connect).
void clear_direct_dial_failure(std::string_view host);
// Forgets every host (tests).
void clear_direct_dial_backoff();

}  // namespace pelko::direct_exit
