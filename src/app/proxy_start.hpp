#pragma once
// Pieces of `proxy start` that tests exercise on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pelko::app {

// type://[user[:password]@]host:port with user and password percent-encoded.
std::string compose_upstream_url(const std::string& type, const std::string& host, std::uint16_t port,
                                 const std::optional<std::string>& username,
                                 const std::optional<std::string>& password);

// True when the text parses as a URL with a non-empty user name or password.
bool url_has_credentials(const std::string& text);

// Refuses --type/--host texts that would change the structure of the composed
// URL; returns the usage message, or nullopt when both are fine.
std::optional<std::string> check_upstream_parts(const std::string& type, const std::string& host);
// The host as it goes into the URL: bracketed when it contains ':'.
std::string url_host(const std::string& host);

// A JSON array of strings, or an empty list for anything else.
std::vector<std::string> parse_bypass_rules(const std::string& text);

}  // namespace pelko::app
