#include "app/worker_entries.hpp"

#include "proxy_runner/workers.hpp"
#include "socks5_local/socks5_server.hpp"

namespace pelko::app {

void install_worker_entries() {
  proxy_server::WorkerEntries entries;
  entries.http = &proxy_server::handle_proxy_connection;
  entries.socks5 = &socks5_local::handle_socks5_client;
  proxy_runner::set_worker_entries(entries);
}

}  // namespace pelko::app
