// The SOCKS5 server of a worker started by the built binary with
// `proxy start --local-protocol socks5`, against real peers: curl for
// CONNECT (DIRECT, microsocks, dante), and a raw SOCKS5 UDP client for UDP
// ASSOCIATE (DIRECT and through dante's UDP relay), checked datagram by
// datagram, then the statistics file the worker leaves behind.
//
// The test process runs in a network namespace of its own (made in main)
// with a veth "physical" adapter eth7 (10.66.0.2/24) whose far end
// (10.66.0.1) sits in a second namespace. Nothing leaves these namespaces.
// Without root the tests are skipped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/peers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"
#include "traffic/traffic_stats.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string g_skip_reason;  // empty: this process has its own namespace
testing::Child* g_far = nullptr;  // holds the far namespace open

const char* kFarAddress = "10.66.0.1";

void sh(const std::string& cmd) {
  auto r = testing::run_process({"sh", "-c", cmd});
  if (r.exit_code != 0) throw std::runtime_error("'" + cmd + "' failed: " + r.err + r.out);
}

std::string far_netns() { return "/proc/" + std::to_string(g_far->pid()) + "/ns/net"; }

// ---------------------------------------------------------------------------
// Raw sockets

using testing::Fd;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }
Bytes ipv4_bytes(const std::string& ip) {
  auto a = testing::ipv4_address(ip, 0);
  Bytes out(4);
  std::memcpy(out.data(), &a.sin_addr, 4);
  return out;
}

Bytes recv_n(int fd, std::size_t n) {
  std::string got = testing::read_exact(fd, n);
  return Bytes(got.begin(), got.end());
}

// The browser's side of one association.
struct Association {
  Fd control;
  Fd socket;
  Bytes reply;
  std::uint16_t relay_port = 0;

  void send(const Bytes& datagram) const {
    auto a = testing::loopback_address(relay_port);
    ::sendto(socket.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<Bytes> receive(std::chrono::milliseconds limit = testing::kPatience) const {
    pollfd p{socket.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buf(70000);
    ssize_t n = ::recv(socket.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
};

Association associate(std::uint16_t port) {
  Association a;
  a.control = testing::connect_loopback(port, testing::kPatience);
  const Bytes hello = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};  // greeting and request in one write
  ::send(a.control.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
  if (recv_n(a.control.get(), 2) != Bytes{5, 0}) throw std::runtime_error("greeting refused");
  a.reply = recv_n(a.control.get(), 10);
  if (a.reply.size() == 10) a.relay_port = static_cast<std::uint16_t>(a.reply[8] << 8 | a.reply[9]);
  a.socket = testing::udp_loopback();
  return a;
}

// True once nothing listens on the association's relay port any more (a
// datagram sent there is refused), that is, once the association has ended
// and counted its traffic.
bool relay_closed(std::uint16_t relay_port) {
  Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = testing::loopback_address(relay_port);
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  const std::uint8_t b = 0;
  ::send(probe.get(), &b, 1, 0);
  pollfd p{probe.get(), POLLIN, 0};
  if (::poll(&p, 1, 100) <= 0) return false;
  std::uint8_t in;
  return ::recv(probe.get(), &in, 1, 0) < 0 && errno == ECONNREFUSED;
}

Bytes to_ip(const std::string& ip, std::uint16_t port, const Bytes& payload) {
  return Bytes{0, 0, 0, 1} + ipv4_bytes(ip) + be16(port) + payload;
}
Bytes to_name(const std::string& name, std::uint16_t port, const Bytes& payload) {
  return Bytes{0, 0, 0, 3, static_cast<std::uint8_t>(name.size())} + text(name) + be16(port) + payload;
}

// A DNS query for the A record of `name`.
Bytes dns_query(std::uint16_t id, const std::string& name) {
  Bytes q = be16(id) + Bytes{1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::istringstream labels(name);
  std::string label;
  while (std::getline(labels, label, '.')) q = q + Bytes{static_cast<std::uint8_t>(label.size())} + text(label);
  return q + Bytes{0, 0, 1, 0, 1};
}

Bytes payload_of(std::size_t size, unsigned seed) { return testing::random_bytes(size, seed); }

// ---------------------------------------------------------------------------
// Peers and workers

struct Worker : testing::StartedWorker {
  std::string profile;
};

class Socks5E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    cache_ = tmp_.path() / "cache";
    fs::create_directories(tmp_.path() / "www");
    ::setenv("VIVEZIVIVAZI_CACHE_DIR", cache_.c_str(), 1);  // for the record helpers in this test
  }
  void TearDown() override {
    for (const auto& w : workers_) {
      if (testing::process_alive(w.pid)) ::kill(static_cast<pid_t>(w.pid), SIGKILL);
    }
  }

  fs::path peer_log(const std::string& name) { return tmp_.path() / (name + ".log"); }

  std::uint16_t start_python(const std::string& name, std::vector<std::string> args,
                             const std::vector<std::string>& prefix = {}) {
    args.insert(args.begin(), {testing::python(), testing::fixture_script("socks5_local", "peers.py").string()});
    fixtures_.push_back(std::make_unique<testing::ReadyProcess>(args, prefix, peer_log(name)));
    return fixtures_.back()->port();
  }

  std::uint16_t start_http() {
    blob_ = payload_of((1 << 20) + 123, 42);
    testing::write_file(tmp_.path() / "www" / "blob", std::string(blob_.begin(), blob_.end()));
    return start_python("http", {"http", "--root", (tmp_.path() / "www").string()});
  }

  std::uint16_t start_microsocks(const std::string& user, const std::string& password) {
    peers_.push_back(testing::start_microsocks(tmp_.path(), user, password));
    return peers_.back().port();
  }

  std::uint16_t start_dante() {
    peers_.push_back(testing::start_danted(tmp_.path(), {"command: connect udpassociate udpreply"}));
    return peers_.back().port();
  }

  testing::RunOptions options(const testing::EnvMap& more = {}) {
    testing::EnvMap env{
        {"PELKO_PROXY_WATCHDOG_INTERVAL_MS", "200"},
        {"PELKO_PROXY_LOG", "vivivarirera_rav::socks5_local=debug"},
        {"PELKO_PROXY_ADAPTER", "eth7"},
        {"PELKO_PROXY_DNS_SERVERS", dns_port_ ? "127.0.0.1:" + std::to_string(dns_port_) : "127.0.0.1:9"}};
    for (const auto& [k, v] : more) env[k] = v;
    return testing::worker_options(cache_, tmp_.path(), env);
  }

  // A worker of its own profile, serving SOCKS5.
  Worker start_worker(const std::vector<std::string>& args, const testing::EnvMap& env = {}) {
    const std::string profile = "profile-" + std::to_string(workers_.size() + 1);
    std::vector<std::string> argv = {"--local-protocol", "socks5", "--profile-id", profile};
    argv.insert(argv.end(), args.begin(), args.end());
    Worker w{testing::start_worker(argv, options(env), cache_, tmp_.path()), profile};
    EXPECT_EQ(w.local_url, "socks5://127.0.0.1:" + std::to_string(w.port));
    workers_.push_back(w);
    return w;
  }

  std::string worker_log(const Worker& w) { return testing::read_file(w.log); }

  // Removes the record: the worker flushes its statistics and exits.
  std::optional<traffic::TrafficStats> stop_and_read_stats(const Worker& w) {
    EXPECT_TRUE(testing::end_worker_by_record(w, cache_));
    return traffic::load_traffic_stats(cache_ / "traffic_stats", w.profile);
  }

  // curl through the worker; true when the body equals the blob.
  bool fetch_blob(const Worker& w, const std::string& url, bool remote_names = true) {
    const auto out = tmp_.path() / "fetched";
    fs::remove(out);
    auto r = testing::run_process({"curl", "-sS", "--fail", "--max-time", "30", "--noproxy", "",
                                   remote_names ? "--socks5-hostname" : "--socks5",
                                   "127.0.0.1:" + std::to_string(w.port), "-o", out.string(), url},
                                  options());
    EXPECT_EQ(r.exit_code, 0) << url << ": " << r.err;
    if (r.exit_code != 0) return false;
    std::string got = testing::read_file(out);
    return got.size() == blob_.size() && std::memcmp(got.data(), blob_.data(), got.size()) == 0;
  }

  // One datagram out, its answer checked byte for byte.
  static void expect_echo(const Association& a, const Bytes& datagram, const Bytes& answer_header,
                          const Bytes& payload) {
    a.send(datagram);
    auto answer = a.receive();
    ASSERT_TRUE(answer) << "no answer for a datagram of " << datagram.size() << " bytes";
    EXPECT_TRUE(*answer == answer_header + text("echo:") + payload) << answer->size();
  }

  // A DNS query for echo.test to the loopback resolver through the
  // association: the answer comes back from the resolver's address with the
  // query's id, NOERROR and the A record. The payload bytes are counted.
  void expect_dns_answer(const Association& a, std::uint16_t id, std::uint64_t& sent, std::uint64_t& received) {
    const Bytes query = dns_query(id, "echo.test");
    a.send(to_ip("127.0.0.1", dns_port_, query));
    auto answer = a.receive();
    ASSERT_TRUE(answer);
    const Bytes header = Bytes{0, 0, 0, 1, 127, 0, 0, 1} + be16(dns_port_);
    ASSERT_GT(answer->size(), header.size() + 12);
    EXPECT_EQ(Bytes(answer->begin(), answer->begin() + 10), header);
    EXPECT_EQ(Bytes(answer->begin() + 10, answer->begin() + 12), be16(id));
    EXPECT_EQ((*answer)[13] & 0x0F, 0);                                         // NOERROR
    EXPECT_EQ(Bytes(answer->end() - 4, answer->end()), (Bytes{127, 0, 0, 1}));  // the A record
    sent += query.size();
    received += answer->size() - header.size();
  }

  static const traffic::DomainAccess* domain(const traffic::TrafficStats& stats, const std::string& name) {
    auto it = stats.domains.find(name);
    return it == stats.domains.end() ? nullptr : &it->second;
  }

  testing::TempDir tmp_;
  fs::path cache_;
  Bytes blob_;
  std::uint16_t dns_port_ = 0;
  std::vector<std::unique_ptr<testing::ReadyProcess>> fixtures_;
  std::vector<testing::PeerProcess> peers_;
  std::vector<Worker> workers_;
};

TEST_F(Socks5E2e, CurlThroughDirectMicrosocksAndDante) {
  const std::uint16_t http = start_http();
  const std::string path = ":" + std::to_string(http) + "/blob";

  Worker direct = start_worker({});
  EXPECT_TRUE(fetch_blob(direct, "http://127.0.0.1" + path));
  EXPECT_TRUE(fetch_blob(direct, "http://localhost" + path));
  EXPECT_TRUE(fetch_blob(direct, "http://127.0.0.1" + path, /*remote_names=*/false));

  const std::string secret = "s3cr:t@pw";
  const std::uint16_t microsocks = start_microsocks("agent", secret);
  Worker via_microsocks = start_worker({"--host", "127.0.0.1", "--proxy-port", std::to_string(microsocks), "--type",
                                        "socks5"},
                                       {{"PELKO_PROXY_USERNAME", "agent"}, {"PELKO_PROXY_PASSWORD", secret}});
  EXPECT_TRUE(fetch_blob(via_microsocks, "http://127.0.0.1" + path));
  // microsocks has no UDP relay: the association is refused so that the
  // browser stays on TCP.
  auto refused = associate(via_microsocks.port);
  EXPECT_EQ(refused.reply, (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(testing::eventually(
      [&] { return worker_log(via_microsocks).find("SOCKS5 upstream did not grant UDP ASSOCIATE (") != std::string::npos; },
      testing::kPatience));
  EXPECT_EQ(worker_log(via_microsocks).find(secret), std::string::npos);

  const std::uint16_t dante = start_dante();
  Worker via_dante = start_worker({"--upstream", "socks5://127.0.0.1:" + std::to_string(dante)});
  EXPECT_TRUE(fetch_blob(via_dante, "http://127.0.0.1" + path));
  EXPECT_TRUE(fetch_blob(via_dante, "http://localhost" + path));  // dante resolves the name

  auto stats = stop_and_read_stats(direct);
  ASSERT_TRUE(stats);
  const auto* localhost = domain(*stats, "localhost");
  ASSERT_TRUE(localhost);
  EXPECT_EQ(localhost->request_count, 1u);
  EXPECT_GT(localhost->bytes_received, blob_.size());
  const auto* by_ip = domain(*stats, "127.0.0.1");
  ASSERT_TRUE(by_ip);
  EXPECT_EQ(by_ip->request_count, 2u);
  EXPECT_GT(by_ip->bytes_received, 2 * blob_.size());
}

TEST_F(Socks5E2e, UdpDirect) {
  dns_port_ = start_python("dns", {"dns", "--record", "echo.test=127.0.0.1"});
  const std::uint16_t by_ip = start_python("echo-ip", {"udp-echo"});
  const std::uint16_t by_name = start_python("echo-name", {"udp-echo"});
  const std::uint16_t far = start_python("echo-far", {"udp-echo", "--bind", kFarAddress, "--spoof"},
                                         {"nsenter", "--net=" + far_netns()});

  Worker w = start_worker({});
  auto a = associate(w.port);
  ASSERT_EQ(a.reply.size(), 10u);
  EXPECT_EQ(Bytes(a.reply.begin(), a.reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));

  std::uint64_t ip_sent = 0, ip_received = 0, name_sent = 0, name_received = 0, far_sent = 0, far_received = 0;
  const Bytes from_ip = Bytes{0, 0, 0, 1, 127, 0, 0, 1} + be16(by_ip);
  const Bytes from_name = Bytes{0, 0, 0, 1, 127, 0, 0, 1} + be16(by_name);
  const Bytes from_far = Bytes{0, 0, 0, 1} + ipv4_bytes(kFarAddress) + be16(far);
  for (unsigned i = 0; i < 12; ++i) {
    const Bytes p = payload_of(1 + i * 731, i);
    // Loopback targets leave unpinned; the name resolves through the
    // configured resolver; the far host is reached through eth7.
    expect_echo(a, to_ip("127.0.0.1", by_ip, p), from_ip, p);
    expect_echo(a, to_name("echo.test", by_name, p), from_name, p);
    // The far peer first sends "spoof" from another port: only the echo,
    // from the address the association sent to, comes back.
    expect_echo(a, to_ip(kFarAddress, far, p), from_far, p);
    ip_sent += p.size();
    name_sent += p.size();
    far_sent += p.size();
    ip_received += p.size() + 5;
    name_received += p.size() + 5;
    far_received += p.size() + 5;
  }
  EXPECT_FALSE(a.receive(300ms)) << "a datagram from a peer the association never sent to came through";

  // A DNS query to the loopback resolver, answered through the association.
  ASSERT_NO_FATAL_FAILURE(expect_dns_answer(a, 0x5A17, ip_sent, ip_received));

  // The association ends with its control connection.
  a.control.reset();
  EXPECT_TRUE(testing::eventually([&] { return relay_closed(a.relay_port); }, testing::kPatience));
  EXPECT_NE(worker_log(w).find("SOCKS5 UDP ASSOCIATE (direct) relaying on 127.0.0.1:"), std::string::npos);
  auto stats = stop_and_read_stats(w);
  ASSERT_TRUE(stats);
  struct Expect {
    std::string name;
    std::uint64_t sent, received;
  };
  for (const Expect& e : {Expect{"127.0.0.1", ip_sent, ip_received}, Expect{"echo.test", name_sent, name_received},
                          Expect{kFarAddress, far_sent, far_received}}) {
    const auto* d = domain(*stats, e.name);
    ASSERT_TRUE(d) << e.name;
    EXPECT_EQ(d->request_count, 1u) << e.name;
    EXPECT_EQ(d->bytes_sent, e.sent) << e.name;
    EXPECT_EQ(d->bytes_received, e.received) << e.name;
  }
}

TEST_F(Socks5E2e, UdpThroughDante) {
  dns_port_ = start_python("dns", {"dns", "--record", "echo.test=127.0.0.1"});
  const std::uint16_t by_ip = start_python("echo-ip", {"udp-echo"});
  const std::uint16_t by_name = start_python("echo-name", {"udp-echo"});
  const std::uint16_t dante = start_dante();

  Worker w = start_worker({"--upstream", "socks5://127.0.0.1:" + std::to_string(dante)});
  auto a = associate(w.port);
  ASSERT_EQ(a.reply.size(), 10u);
  EXPECT_EQ(Bytes(a.reply.begin(), a.reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));

  std::uint64_t ip_sent = 0, ip_received = 0, name_sent = 0;
  const Bytes from_ip = Bytes{0, 0, 0, 1, 127, 0, 0, 1} + be16(by_ip);
  const Bytes from_name = Bytes{0, 0, 0, 1, 127, 0, 0, 1} + be16(by_name);
  for (unsigned i = 0; i < 12; ++i) {
    const Bytes p = payload_of(1 + i * 613, 100 + i);
    expect_echo(a, to_ip("127.0.0.1", by_ip, p), from_ip, p);
    // A name travels as a name; dante resolves it and reports the answer's
    // source by address.
    expect_echo(a, to_name("localhost", by_name, p), from_name, p);
    ip_sent += p.size();
    name_sent += p.size();
    ip_received += 2 * (p.size() + 5);
  }

  ASSERT_NO_FATAL_FAILURE(expect_dns_answer(a, 0x0BAD, ip_sent, ip_received));

  a.control.reset();
  EXPECT_TRUE(testing::eventually([&] { return relay_closed(a.relay_port); }, testing::kPatience));
  EXPECT_NE(worker_log(w).find("SOCKS5 UDP ASSOCIATE (via SOCKS5 upstream) relaying on 127.0.0.1:"), std::string::npos);
  auto stats = stop_and_read_stats(w);
  ASSERT_TRUE(stats);
  const auto* ip = domain(*stats, "127.0.0.1");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->request_count, 1u);
  EXPECT_EQ(ip->bytes_sent, ip_sent);
  // Answers to the name come from an address: they count under it.
  EXPECT_EQ(ip->bytes_received, ip_received);
  const auto* name = domain(*stats, "localhost");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->request_count, 1u);
  EXPECT_EQ(name->bytes_sent, name_sent);
  EXPECT_EQ(name->bytes_received, 0u);
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts: a private network namespace for this process
  // and everything it starts, with a "physical" adapter and a far host.
  using pelko::g_skip_reason;
  static pelko::testing::Child far;
  g_skip_reason = pelko::testing::enter_own_network_namespace();
  if (g_skip_reason.empty()) {
    try {
      for (const char* tool : {"ip", "nsenter", "unshare", "curl", "microsocks", "danted"}) {
        if (!pelko::testing::have_program(tool)) throw std::runtime_error(std::string(tool) + " is not installed");
      }
      far = pelko::testing::Child({"unshare", "--net", "--", "sleep", "3600"});
      pelko::g_far = &far;
      const auto own = std::filesystem::read_symlink("/proc/self/ns/net");
      const auto far_ns = pelko::far_netns();
      if (!pelko::testing::eventually(
              [&] {
                std::error_code ec;
                auto other = std::filesystem::read_symlink(far_ns, ec);
                return !ec && other != own;
              },
              pelko::testing::kPatience)) {
        throw std::runtime_error("the far namespace did not appear");
      }
      pelko::sh("ip link add eth7 type veth peer name eth7p");
      pelko::sh("ip link set eth7p netns " + std::to_string(far.pid()));
      pelko::sh("ip addr add 10.66.0.2/24 dev eth7 && ip link set eth7 up");
      pelko::sh("nsenter --net=" + far_ns +
                " sh -c 'ip link set lo up && ip addr add 10.66.0.1/24 dev eth7p && ip link set eth7p up'");
    } catch (const std::exception& e) {
      g_skip_reason = e.what();
    }
  }
  return RUN_ALL_TESTS();
}
