/*
 * Sets up the executable's VPN worker as a test fixture. The constructor adds the worker's key to
 * the WgPeer and writes a WireGuard file into the worker's own cache folder. It also writes a
 * worker record whose local_port is null. It then starts `vpn-worker start` with that cache folder
 * in its environment and polls the record until the worker has written a real port into it.
 * wireguard_file and record only build texts; record_path is the one file that both the
 * constructor and the polling use.
 */
#include "support/vpn_worker.hpp"

#include <stdexcept>

namespace pelko::testing {

std::string VpnWorker::wireguard_file(const WgKeys& own, const std::string& peer_public, const std::string& endpoint,
                                      const std::string& address, const std::string& dns) {
  return "[Interface]\nPrivateKey = " + own.private_text + "\nAddress = " + address +
         (dns.empty() ? std::string() : "\nDNS = " + dns) + "\n\n[Peer]\nPublicKey = " + peer_public +
         "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + endpoint + "\nPersistentKeepalive = 25\n";
}

std::string VpnWorker::record(const std::string& id, const std::filesystem::path& wg_file, const std::string& type) {
  return "{\n  \"id\": \"" + id + "\",\n  \"vpn_id\": \"vpn-1\",\n  \"vpn_type\": \"" + type +
         "\",\n  \"config_file_path\": \"" + wg_file.string() +
         "\",\n  \"local_port\": null,\n  \"local_url\": null,\n  \"pid\": null\n}\n";
}

std::filesystem::path VpnWorker::record_path() const {
  return cache.path() / "proxy_workers" / ("vpn_worker_" + id + ".json");
}

// Members are built in declaration order, so cache and keys exist before this body runs:
// peer.add_peer needs keys.public_text, and record_path needs cache and id.
VpnWorker::VpnWorker(WgPeer& peer, VpnWorkerOptions options) : id(options.id) {
  peer.add_peer(keys.public_text, options.allowed);
  const auto wg_file = cache.path() / "wg0.conf";
  write_file(wg_file, wireguard_file(keys, peer.keys().public_text, peer.endpoint(), options.address, options.dns));
  std::filesystem::create_directories(cache.path() / "proxy_workers");
  write_file(record_path(), record(id, wg_file));
  log = cache.path() / "worker.log";
  RunOptions run;
  run.env = std::move(options.env);
  run.env["VIVEZIVIVAZI_CACHE_DIR"] = cache.path().string();
  std::vector<std::string> argv = std::move(options.prefix);
  argv.insert(argv.end(), {binary_path().string(), "vpn-worker", "start", "--id", id, "--port", "0"});
  child = Child(argv, run, log);
  const bool up = eventually(
      [&] {
        const auto text = read_file(record_path());
        const auto at = text.find("\"local_port\": ");
        // 14 is the length of `"local_port": `. A record that still reads null makes the poll go
        // on; `"local_port": 40213` stores 40213 and ends it.
        if (at == std::string::npos || text.compare(at + 14, 4, "null") == 0) return false;
        port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 14)));
        return true;
      },
      kPatience);
  // The worker's output goes to `log`, so the thrown message carries whatever it printed before
  // giving up.
  if (!up) throw std::runtime_error("the VPN worker did not start: " + read_file(log));
}

}  // namespace pelko::testing
