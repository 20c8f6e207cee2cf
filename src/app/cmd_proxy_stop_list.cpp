/*
 * Implements the proxy stop and proxy list commands over the saved worker records. Both read the
 * records first and exit with code 1 if they cannot. Stop then ends one worker by id, the workers
 * whose upstream matches, or all of them.
 */
#include <iostream>

#include "app/commands.hpp"
#include "proxy_runner/workers.hpp"
#include "proxy_storage/proxy_config.hpp"

namespace pelko::app {

// A records folder that cannot be read is a failure, never "no workers": the
// caller would take running workers for gone.
int run_proxy_stop(const std::optional<std::string>& id, const std::optional<std::string>& upstream) {
  auto records = proxy_storage::read_proxy_configs();
  if (!records) {
    std::cerr << "Failed to stop proxy: " << records.error().text() << "\n";
    return 1;
  }
  if (id) {
    // The id is not looked up in the records; the stop's outcome is printed as JSON and the exit
    // code is 0 either way.
    bool stopped = proxy_runner::stop_proxy_worker(*id);
    std::cout << (stopped ? "{\"success\":true}" : "{\"success\":false}") << "\n";
    return 0;
  }
  if (upstream) {
    std::vector<std::string> ids;
    for (const auto& r : records.value()) {
      // Exact string match against the stored upstream URL.
      if (r.upstream_url == *upstream) ids.push_back(r.id);
    }
    if (ids.empty()) {
      std::cerr << "No proxies found for " << *upstream << "\n";
      return 1;
    }
    // Individual stop results are not checked: success is printed once any record matched.
    for (const auto& i : ids) proxy_runner::stop_proxy_worker(i);
  } else {
    for (const auto& r : records.value()) proxy_runner::stop_proxy_worker(r.id);
  }
  std::cout << "{\"success\":true}\n";
  return 0;
}

int run_proxy_list() {
  auto records = proxy_storage::read_proxy_configs();
  if (!records) {
    std::cerr << "Failed to list proxies: " << records.error().text() << "\n";
    return 1;
  }
  std::cout << proxy_storage::write_proxy_config_list(records.value()) << "\n";
  return 0;
}

}  // namespace pelko::app
