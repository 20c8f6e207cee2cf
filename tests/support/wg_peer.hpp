#pragma once
// A real WireGuard peer for tests and benchmarks: wireguard-go with a TUN
// interface in a network namespace of its own ("ip netns add"), joined to the
// caller's namespace by a veth pair:
//
//   caller (<outer>.1/30)  ==veth==  peer namespace (<outer>.2/30, wireguard-go
//                                      listening on :listen_port, tunnel
//                                      interface with the given addresses)
//
// Everything runs as root; the caller should sit in a namespace of its own
// (enter_own_network_namespace) so that fixed addresses never meet another
// run's. The destructor stops wireguard-go (by pid) and deletes the namespace.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace pelko::testing {

// A key pair made by `wg genkey` / `wg pubkey`, both as Base64 text.
struct WgKeys {
  std::string private_text;
  std::string public_text;
  WgKeys();
};

// Runs `sh -c cmd`; throws with its output when it fails. Its standard output.
std::string shell(const std::string& cmd);

struct WgPeerOptions {
  std::string name = "wg";                 // namespace "pelko-<name>-<pid>-<nonce>", links named after it
  std::string outer_prefix = "10.201.0";   // the veth pair's /30: .1 here, .2 in the peer namespace
  std::vector<std::string> tunnel_addresses = {"10.99.0.1/24"};  // the peer's tunnel interface
  std::uint16_t listen_port = 51820;
};

class WgPeer {
 public:
  explicit WgPeer(WgPeerOptions options = {});
  ~WgPeer();
  WgPeer(const WgPeer&) = delete;
  WgPeer& operator=(const WgPeer&) = delete;

  const std::string& ns() const { return ns_; }
  // The prefix that runs a command inside the peer namespace.
  std::vector<std::string> in_ns() const { return {"ip", "netns", "exec", ns_}; }
  // "<outer>.2:<listen port>", what our side names as its Endpoint.
  std::string endpoint() const;
  std::string outer_ip() const { return options_.outer_prefix + ".2"; }
  // This side's end of the veth pair.
  std::string local_outer_ip() const { return options_.outer_prefix + ".1"; }
  const WgKeys& keys() const { return keys_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // wireguard-go's process id.
  pid_t pid() const { return wireguard_go_.pid(); }

  // Lets `public_key` in with `allowed_ips` (comma list), optionally with a
  // preshared key (Base64) and a fixed endpoint.
  void add_peer(const std::string& public_key, const std::string& allowed_ips, const std::string& psk_text = "",
                const std::string& endpoint = "");
  // Forgets `public_key`: from then on its packets are dropped unanswered.
  void remove_peer(const std::string& public_key);
  // `wg <args>` inside the peer namespace.
  std::string wg(const std::string& args) const;

 private:
  WgPeerOptions options_;
  std::string ns_, link_, wg_if_;
  TempDir dir_;
  Child wireguard_go_;
  WgKeys keys_;
  int psk_files_ = 0;
};

// A wireguard-go client interface in the caller's own namespace, with the
// kernel's TCP/IP stack behind it: the reference our user-space stack is
// measured against. Routes `routes` (comma list) through the tunnel.
class WgKernelClient {
 public:
  WgKernelClient(const std::string& interface_name, const std::string& address, const std::string& peer_public,
                 const std::string& endpoint, const std::string& routes);
  ~WgKernelClient();
  WgKernelClient(const WgKernelClient&) = delete;
  WgKernelClient& operator=(const WgKernelClient&) = delete;
  const WgKeys& keys() const { return keys_; }
  pid_t pid() const;

 private:
  std::string if_;
  TempDir dir_;
  Child wireguard_go_;
  WgKeys keys_;
};

}  // namespace pelko::testing
