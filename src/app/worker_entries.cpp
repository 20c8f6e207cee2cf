#include "app/worker_entries.hpp"

#include "proxy_runner/workers.hpp"

namespace pelko::app {

void install_worker_entries() {
  proxy_server::WorkerEntries entries;
  entries.http = &proxy_server::handle_proxy_connection;
  proxy_runner::set_worker_entries(entries);
}

}  // namespace pelko::app
