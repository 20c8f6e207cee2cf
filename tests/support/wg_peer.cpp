/*
 * Builds real WireGuard endpoints for tests out of root shell commands. WgPeer makes a named
 * network namespace with a veth pair into it and a wireguard-go tunnel interface inside it.
 * WgKernelClient puts a wireguard-go interface in the caller's own namespace and routes through
 * it. Both start wireguard-go through start_wireguard_go, give it keys from WgKeys as mode-0600
 * files, and configure it with `wg set`. Teardown goes through stop() and then deletes the
 * namespace or link; sweep_leftovers first clears what runs with a dead owning pid left behind.
 */
#include "support/wg_peer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "support/worker.hpp"

namespace pelko::testing {

namespace {

using namespace std::chrono_literals;

// Keeps the text before the first CR or LF, which drops the newline wg prints after a key; text
// with neither comes back whole.
std::string first_line(std::string s) {
  const auto end = s.find_first_of("\r\n");
  if (end != std::string::npos) s.resize(end);
  return s;
}

// wireguard-go in the foreground on `interface_name`, ended with the caller.
Child start_wireguard_go(const std::vector<std::string>& prefix, const std::string& interface_name,
                         const std::filesystem::path& log) {
  // setpriv's parent-death signal kills wireguard-go if the test process dies; the prefix (e.g.
  // in_ns()) sits between setpriv and wireguard-go.
  std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "--"};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.insert(argv.end(), {"wireguard-go", "-f", interface_name});
  // A socket left by a run that was killed would pass for this one's.
  const std::string socket = "/var/run/wireguard/" + interface_name + ".sock";
  std::error_code ignored;
  std::filesystem::remove(socket, ignored);
  Child child(argv, {}, log);
  // The control socket appearing is taken as wireguard-go being ready for `wg set`; if it never
  // appears, the error carries wireguard-go's log.
  if (!eventually([&] { return std::filesystem::exists(socket); }, kPatience)) {
    throw std::runtime_error("wireguard-go did not start: " + read_file(log));
  }
  return child;
}

void stop(Child& child) {
  if (child.pid() > 0 && child.running()) {
    child.signal(SIGTERM);
    // Gives wireguard-go 5 s to end on SIGTERM before SIGKILL; reaping is still left to the Child.
    if (!child.wait(5s)) child.signal(SIGKILL);
  }
}

// A private key file (mode 0600) for `wg set ... private-key`.
std::filesystem::path key_file(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const auto path = dir / name;
  write_file(path, text + "\n");
  ::chmod(path.c_str(), 0600);
  return path;
}

// True while the process a name's pid part names exists.
bool owner_alive(std::string_view pid_text) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Only a whole decimal number above 0 counts as a live owner candidate: "123x", "" or "0" give
  // false, so the caller treats such a name as left over.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid == 0) return false;
  return process_alive(pid);
}

// Namespaces ("pelko-<name>-<pid>-<nonce>") and control sockets
// ("p<tag>...<pid>.sock") of test processes that were killed before their
// clean-up ran. Named namespaces outlive their creator, so without this a
// later process that gets the same pid would find its name taken.
void sweep_leftovers() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pelko-", 0) != 0) continue;
    // Searches from index 6, just past "pelko-", for the dash after <name>; "pelko-wg-4242-17"
    // gives the pid text "4242".
    const auto first = name.find('-', 6);
    if (first == std::string::npos) continue;
    const auto second = name.find('-', first + 1);
    const auto pid = name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!owner_alive(pid)) run_process({"ip", "netns", "del", name});
  }
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/wireguard", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] != 'p' || !name.ends_with(".sock")) continue;
    const auto stem = name.substr(0, name.size() - 5);
    // The pid is the run of digits at the end of the stem: "pwgw4242.sock" gives "4242". With no
    // trailing digits the result is empty, and the size check below then leaves the file alone.
    const auto digits = stem.find_last_not_of("0123456789") + 1;
    const auto pid = stem.substr(digits);
    if (pid.size() >= 2 && !owner_alive(pid)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

std::string shell(const std::string& cmd) {
  auto r = run_process({"sh", "-c", cmd});
  if (r.exit_code != 0) throw std::runtime_error("'" + cmd + "' failed: " + r.err + r.out);
  return r.out;
}

WgKeys::WgKeys() {
  private_text = first_line(shell("wg genkey"));
  // The private key reaches `wg pubkey` on standard input inside single quotes; Base64 text holds
  // no quote character.
  public_text = first_line(shell("printf '%s\\n' '" + private_text + "' | wg pubkey"));
}

WgPeer::WgPeer(WgPeerOptions options) : options_(std::move(options)) {
  sweep_leftovers();
  const std::string id = std::to_string(::getpid());
  // The nonce keeps the name free even when an unrelated process now holds
  // the pid of a killed run whose namespace could not be swept.
  ns_ = "pelko-" + options_.name + "-" + id + "-" + std::to_string(std::random_device{}() % 1000000);
  // Interface names stay within 15 bytes: "p" + 2 letters + pid + a/b.
  const std::string tag = options_.name.substr(0, 2);
  // link_ and wg_if_ differ only in v/w. With name "wg" and pid 4242 this gives veth ends
  // pwgv4242a and pwgv4242b and the tunnel pwgw4242.
  link_ = "p" + tag + "v" + id;
  wg_if_ = "p" + tag + "w" + id;
  shell("ip netns add " + ns_);
  // Once the namespace exists, every later failure must undo it. A constructor that throws never
  // runs the destructor, so the catch stops wireguard-go and deletes the namespace itself before
  // rethrowing.
  try {
    shell("ip link add " + link_ + "a type veth peer name " + link_ + "b netns " + ns_);
    shell("ip addr add " + local_outer_ip() + "/30 dev " + link_ + "a && ip link set " + link_ + "a up");
    shell("ip -n " + ns_ + " link set lo up && ip -n " + ns_ + " addr add " + outer_ip() + "/30 dev " + link_ +
          "b && ip -n " + ns_ + " link set " + link_ + "b up");
    wireguard_go_ = start_wireguard_go(in_ns(), wg_if_, dir_.path() / "wireguard-go.log");
    const auto key = key_file(dir_.path(), "private", keys_.private_text);
    shell(wg("set " + wg_if_ + " listen-port " + std::to_string(options_.listen_port) + " private-key " +
             key.string()));
    for (const auto& address : options_.tunnel_addresses) {
      // IPv6 addresses usable at once (no duplicate address detection on a tunnel).
      const bool v6 = address.find(':') != std::string::npos;
      shell("ip -n " + ns_ + " addr add " + address + " dev " + wg_if_ + (v6 ? " nodad" : ""));
    }
    shell("ip -n " + ns_ + " link set " + wg_if_ + " up");
  } catch (...) {
    stop(wireguard_go_);
    run_process({"ip", "netns", "del", ns_});
    throw;
  }
}

WgPeer::~WgPeer() {
  stop(wireguard_go_);
  run_process({"ip", "netns", "del", ns_});
}

std::string WgPeer::endpoint() const { return outer_ip() + ":" + std::to_string(options_.listen_port); }

std::string WgPeer::wg(const std::string& args) const { return shell("ip netns exec " + ns_ + " wg " + args); }

void WgPeer::add_peer(const std::string& public_key, const std::string& allowed_ips, const std::string& psk_text,
                      const std::string& endpoint) {
  std::string args = "set " + wg_if_ + " peer " + public_key;
  if (!psk_text.empty()) {
    // Each preshared key gets its own numbered file (psk-1, psk-2, ...), so an earlier peer's key
    // file is not overwritten.
    args += " preshared-key " + key_file(dir_.path(), "psk-" + std::to_string(++psk_files_), psk_text).string();
  }
  args += " allowed-ips " + allowed_ips;
  if (!endpoint.empty()) args += " endpoint " + endpoint;
  wg(args);
}

void WgPeer::remove_peer(const std::string& public_key) { wg("set " + wg_if_ + " peer " + public_key + " remove"); }

WgKernelClient::WgKernelClient(const std::string& interface_name, const std::string& address,
                               const std::string& peer_public, const std::string& endpoint, const std::string& routes)
    : if_(interface_name) {
  wireguard_go_ = start_wireguard_go({}, if_, dir_.path() / "wireguard-go.log");
  const auto key = key_file(dir_.path(), "private", keys_.private_text);
  shell("wg set " + if_ + " private-key " + key.string() + " peer " + peer_public + " allowed-ips " + routes +
        " endpoint " + endpoint);
  shell("ip addr add " + address + " dev " + if_ + " && ip link set " + if_ + " up");
  std::size_t start = 0;
  while (start < routes.size()) {
    const auto comma = routes.find(',', start);
    const auto route = routes.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!route.empty()) shell("ip route replace " + route + " dev " + if_);
    start = comma == std::string::npos ? routes.size() : comma + 1;
  }
}

WgKernelClient::~WgKernelClient() {
  stop(wireguard_go_);
  run_process({"ip", "link", "del", if_});
}

pid_t WgKernelClient::pid() const { return wireguard_go_.pid(); }

}  // namespace pelko::testing
