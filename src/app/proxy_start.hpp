#pragma once
// Pieces of `proxy start` that tests exercise on their own: the upstream the
// options give, and the checks that refuse options which cannot work.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "common/error.hpp"

namespace pelko::app {

// type://[user[:password]@]host:port with user and password percent-encoded.
std::string compose_upstream_url(const std::string& type, const std::string& host, std::uint16_t port,
                                 const std::optional<std::string>& username,
                                 const std::optional<std::string>& password);

// True when the text parses as a URL with a non-empty user name or password.
bool url_has_credentials(const std::string& text);

// Refuses --type/--host texts that would change the structure of the composed
// URL or name no upstream the worker can dial; returns the usage message, or
// nullopt when both are fine.
std::optional<std::string> check_upstream_parts(const std::string& type, const std::string& host);
// The host as it goes into the URL: bracketed when it contains ':'.
std::string url_host(const std::string& host);

// Refuses an --upstream text that no connection could use (not a URL, a
// scheme no connector speaks, a Shadowsocks URL, port 0); "DIRECT" is fine.
// Returns the reason, or nullopt.
std::optional<std::string> check_upstream_url(const std::string& text);

// The upstream text the record stores: from --host, --proxy-port and --type
// (all three, with the user name and password given), else --upstream, else
// "DIRECT". Options that cannot give a working upstream are refused: the
// error's text is what standard error shows (the caller exits with code 2).
Result<std::string> upstream_from_options(const ProxyStartOptions& options, const std::optional<std::string>& username,
                                          const std::optional<std::string>& password);

// Refuses a --profile-id that cannot name the profile's statistics files
// (not a single file name, or too long for the longest of their names);
// returns the usage message, or nullopt.
std::optional<std::string> check_profile_id(const std::optional<std::string>& profile_id);

// A JSON array of strings; nullopt for any other text.
std::optional<std::vector<std::string>> parse_bypass_rules(const std::string& text);

// What the caller should know about options the worker would drop or that
// cannot work as given (bypass rules that are not a JSON array of strings, a
// blocklist file that cannot be loaded); one line each, without "Warning: ".
std::vector<std::string> start_option_warnings(const ProxyStartOptions& options);

}  // namespace pelko::app
