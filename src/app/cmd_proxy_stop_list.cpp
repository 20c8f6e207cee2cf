#include <iostream>

#include "app/commands.hpp"
#include "proxy_runner/workers.hpp"
#include "proxy_storage/proxy_config.hpp"

namespace pelko::app {

int run_proxy_stop(const std::optional<std::string>& id, const std::optional<std::string>& upstream) {
  if (id) {
    bool stopped = proxy_runner::stop_proxy_worker(*id);
    std::cout << (stopped ? "{\"success\":true}" : "{\"success\":false}") << "\n";
    return 0;
  }
  auto records = proxy_storage::list_proxy_configs();
  if (upstream) {
    std::vector<std::string> ids;
    for (const auto& r : records) {
      if (r.upstream_url == *upstream) ids.push_back(r.id);
    }
    if (ids.empty()) {
      std::cerr << "No proxies found for " << *upstream << "\n";
      return 1;
    }
    for (const auto& i : ids) proxy_runner::stop_proxy_worker(i);
  } else {
    for (const auto& r : records) proxy_runner::stop_proxy_worker(r.id);
  }
  std::cout << "{\"success\":true}\n";
  return 0;
}

int run_proxy_list() {
  std::cout << proxy_storage::write_proxy_config_list(proxy_storage::list_proxy_configs()) << "\n";
  return 0;
}

}  // namespace pelko::app
