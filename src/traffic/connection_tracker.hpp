#pragma once
// Accounting of one UDP association: every datagram goes into the shared
// totals at once, a request is counted per destination name the first time
// it is seen, replies are counted under the name their address was sent to,
// and per-domain bytes are batched and moved into the shared map at most
// every 2 seconds and once more at the end.
//
// Owned and used by one relay task; no lock of its own. The association's
// DNS blocklist is kept beside it by the relay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "traffic/traffic_tracker.hpp"

namespace pelko::traffic {

class ConnectionTrafficTracker {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxAddresses = 1024;
  static constexpr std::chrono::seconds kFlushInterval{2};

  // Takes the installed tracker (none: every operation is a no-op).
  ConnectionTrafficTracker();
  // An explicit tracker (may be null) and clock.
  explicit ConnectionTrafficTracker(std::shared_ptr<TrafficTracker> tracker, SteadyClock clock = {});
  ~ConnectionTrafficTracker() = default;
  ConnectionTrafficTracker(const ConnectionTrafficTracker&) = delete;
  ConnectionTrafficTracker& operator=(const ConnectionTrafficTracker&) = delete;

  // A datagram of `bytes` sent to `address` for the name `domain`.
  void record_sent_bytes(std::string_view domain, std::string_view address, std::uint64_t bytes);
  // A reply of `bytes` from `address`; counted under the name learned for
  // that address, else under `fallback_domain`.
  void record_received_bytes(std::string_view address, std::string_view fallback_domain, std::uint64_t bytes);
  // Moves the pending per-domain bytes into the shared map.
  void flush_connection_traffic();

  bool has_tracker() const noexcept { return tracker_ != nullptr; }
  std::size_t pending_domains() const noexcept { return pending_.size(); }
  std::size_t known_addresses() const noexcept { return addresses_.size(); }

 private:
  void flush_if_due();
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  std::shared_ptr<TrafficTracker> tracker_;
  SteadyClock clock_;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>, StringHash, std::equal_to<>> pending_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> counted_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> addresses_;
  std::chrono::steady_clock::time_point last_flush_;
};

// The spelling the relays use.
inline void flush_connection_traffic(ConnectionTrafficTracker& tracker) { tracker.flush_connection_traffic(); }

}  // namespace pelko::traffic
