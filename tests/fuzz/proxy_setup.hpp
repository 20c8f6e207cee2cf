#pragma once
// The worker setup the connection targets run under: an upstream on a
// loopback port where nothing listens, and an allowlist that refuses every
// host but those below "allowed.test". Whatever a fuzz input asks for is
// refused, or dialled on loopback and refused there: nothing leaves the machine.

#include <memory>
#include <string>
#include <unordered_set>

#include "relay/blocklist.hpp"
#include "relay/connection.hpp"

namespace pelko::fuzz {

inline relay::SharedSetup closed_upstream_setup(std::string scheme = "http") {
  auto setup = std::make_shared<relay::ConnectionSetup>();
  setup->upstream = scheme + "://127.0.0.1:9";
  auto names = std::make_shared<std::unordered_set<std::string>>();
  names->insert("allowed.test");
  setup->blocklist = relay::DnsBlocklist{std::move(names), true};
  return setup;
}

}  // namespace pelko::fuzz
