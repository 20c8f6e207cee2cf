#include "traffic/connection_tracker.hpp"

namespace pelko::traffic {

ConnectionTrafficTracker::ConnectionTrafficTracker() : ConnectionTrafficTracker(current_traffic_stats()) {}

ConnectionTrafficTracker::ConnectionTrafficTracker(std::shared_ptr<TrafficTracker> tracker, SteadyClock clock)
    : tracker_(std::move(tracker)), clock_(std::move(clock)), last_flush_(now()) {}

void ConnectionTrafficTracker::record_sent_bytes(std::string_view domain, std::string_view address, std::uint64_t bytes) {
  if (!tracker_) return;
  tracker_->add_bytes_sent(bytes);
  if (!counted_.contains(domain)) {
    counted_.emplace(domain);
    tracker_->record_domain_request(domain, 0, 0);
  }
  if (addresses_.size() < kMaxAddresses) {
    auto it = addresses_.find(address);
    if (it == addresses_.end()) {
      addresses_.emplace(std::string(address), std::string(domain));
    } else if (it->second != domain) {
      it->second.assign(domain);
    }
  }
  auto it = pending_.find(domain);
  if (it == pending_.end()) it = pending_.emplace(std::string(domain), std::pair<std::uint64_t, std::uint64_t>{}).first;
  it->second.first += bytes;
  flush_if_due();
}

void ConnectionTrafficTracker::record_received_bytes(std::string_view address, std::string_view fallback_domain,
                                                     std::uint64_t bytes) {
  if (!tracker_) return;
  tracker_->add_bytes_received(bytes);
  std::string_view domain = fallback_domain;
  if (auto known = addresses_.find(address); known != addresses_.end()) domain = known->second;
  auto it = pending_.find(domain);
  if (it == pending_.end()) it = pending_.emplace(std::string(domain), std::pair<std::uint64_t, std::uint64_t>{}).first;
  it->second.second += bytes;
  flush_if_due();
}

void ConnectionTrafficTracker::flush_connection_traffic() {
  if (!tracker_) {
    pending_.clear();
    return;
  }
  for (const auto& [domain, counts] : pending_) tracker_->add_domain_bytes(domain, counts.first, counts.second);
  pending_.clear();
  last_flush_ = now();
}

void ConnectionTrafficTracker::flush_if_due() {
  if (now() - last_flush_ >= kFlushInterval) flush_connection_traffic();
}

}  // namespace pelko::traffic
