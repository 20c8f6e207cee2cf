#pragma once
// The built executable's VPN worker as the host starts it: a WireGuard file
// and a worker record in a cache folder of its own, against a WgPeer that
// lets the worker's key in.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "support/wg_peer.hpp"
#include "support/worker.hpp"

namespace pelko::testing {

struct VpnWorkerOptions {
  std::string id = "vw_test";
  std::string address;               // the WireGuard file's Address list
  std::string allowed;               // what the peer routes to this worker
  std::string dns;                   // the file's DNS line; none when empty
  std::vector<std::string> prefix;   // runs the worker (env, prlimit, ...)
  EnvMap env;                        // besides the cache folder
};

class VpnWorker {
 public:
  // A [Interface] and [Peer] file whose peer routes everything.
  static std::string wireguard_file(const WgKeys& own, const std::string& peer_public, const std::string& endpoint,
                                    const std::string& address, const std::string& dns = "");
  static std::string record(const std::string& id, const std::filesystem::path& wg_file,
                            const std::string& type = "wireguard");

  // Starts `vpn-worker start --id <id> --port 0` and waits until the worker
  // has written its port into the record; throws with its output otherwise.
  VpnWorker(WgPeer& peer, VpnWorkerOptions options);

  std::filesystem::path record_path() const;
  std::string output() const { return read_file(log); }

  TempDir cache;
  std::filesystem::path log;
  WgKeys keys;
  std::string id;
  Child child;
  std::uint16_t port = 0;
};

}  // namespace pelko::testing
