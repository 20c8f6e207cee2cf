// CONNECT tunnels through the built executable: `proxy start` launches a
// real worker, curl and raw sockets talk to it, and the targets and upstream
// proxies (ss-server, microsocks, danted, tinyproxy) run on loopback, each
// started by the test and stopped by pid.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "support/peers.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

constexpr std::size_t kBigSize = 100 * 1024 * 1024;
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view kBlocked = "HTTP/1.1 403 Forbidden\r\nContent-Length: 24\r\n\r\nBlocked by DNS blocklist";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kUser = "alice";
const std::string kSecret = "Pw-7f3k9Qz";

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::string sha256_file(const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex(md, len);
}

std::string sha256_text(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

using Worker = StartedWorker;

class ConnectRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_dir_ = new TempDir;
    big_ = data_dir_->path() / "big.bin";
    std::ofstream out(big_, std::ios::binary);
    std::mt19937_64 rng(20240611);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < kBigSize; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    big_sha_ = sha256_file(big_);
  }
  static void TearDownTestSuite() { delete data_dir_; }

  void SetUp() override { cache_ = tmp_.path() / "cache"; }
  void TearDown() override {
    for (const auto& w : workers_) {
      run_process({binary_path().string(), "proxy", "stop", "--id", w.id}, options());
      if (w.pid > 0) ::kill(static_cast<pid_t>(w.pid), SIGKILL);
    }
  }

  RunOptions options(const EnvMap& more = {}) {
    EnvMap env{{"PELKO_PROXY_LOG", "vivivarirera_rav::proxy_server=trace"}};
    for (const auto& [k, v] : more) env[k] = v;
    return worker_options(cache_, tmp_.path(), env);
  }

  Worker start_proxy(const std::vector<std::string>& args, const EnvMap& env = {}) {
    workers_.push_back(start_worker(args, options(env), cache_, tmp_.path()));
    return workers_.back();
  }

  // A target fixture on a free port, in the given mode.
  std::uint16_t start_target(const std::string& mode, std::vector<std::string> extra = {}) {
    auto port = free_tcp_port();
    std::vector<std::string> argv{python(), fixture_script("connect_road", "target_server.py").string(), mode,
                                  std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peers_.emplace_back(argv, port, tmp_.path() / fmt::format("target-{}.log", port));
    return port;
  }

  testing::RunResult curl(const Worker& w, std::vector<std::string> args) {
    std::vector<std::string> argv{
        "curl",      "-sS", "--fail", "--max-time", "90",
        "--noproxy", "",    "-p",     "-x",         fmt::format("http://127.0.0.1:{}", w.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options());
  }

  // 100 MiB from the target to the browser and 100 MiB back, both checked
  // by their SHA-256.
  void transfer_both_ways(const Worker& w, std::uint16_t http_port, const std::string& what) {
    fs::path got = tmp_.path() / "download.bin";
    auto down = curl(w, {"-o", got.string(), fmt::format("http://127.0.0.1:{}/file", http_port)});
    ASSERT_EQ(down.exit_code, 0) << what << ": " << down.err;
    EXPECT_EQ(fs::file_size(got), kBigSize) << what;
    EXPECT_EQ(sha256_file(got), big_sha_) << what;
    fs::remove(got);
    auto up = curl(w, {"-T", big_.string(), "-H", "Expect:", fmt::format("http://127.0.0.1:{}/sha256", http_port)});
    ASSERT_EQ(up.exit_code, 0) << what << ": " << up.err;
    EXPECT_EQ(up.out, big_sha_) << what;
  }

  // Bytes sent in the same write as the CONNECT head reach the target.
  void expect_pipelined_bytes_arrive(const Worker& w, std::uint16_t echo_port) {
    Fd c = connect_loopback(w.port);
    const std::string early = "early bytes right behind the head";
    ASSERT_TRUE(send_all(c.get(), fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n{}",
                                              echo_port, echo_port, early)));
    EXPECT_EQ(read_exact(c.get(), kEstablished.size()), kEstablished);
    EXPECT_EQ(read_exact(c.get(), early.size()), early);
  }

  std::string worker_log(const Worker& w) { return read_file(w.log); }

  // The worker dialled through the upstream, not DIRECT.
  void expect_upstream_used(const Worker& w, const std::string& scheme, std::uint16_t port, std::uint16_t target) {
    std::string log = worker_log(w);
    EXPECT_NE(log.find(fmt::format("CONNECT 127.0.0.1:{} (upstream={}://127.0.0.1:{})", target, scheme, port)),
              std::string::npos)
        << log;
  }

  static TempDir* data_dir_;
  static fs::path big_;
  static std::string big_sha_;
  TempDir tmp_;
  fs::path cache_;
  std::vector<Worker> workers_;
  std::vector<PeerProcess> peers_;
};

TempDir* ConnectRoad::data_dir_ = nullptr;
fs::path ConnectRoad::big_;
std::string ConnectRoad::big_sha_;

// 100 MiB each way arrive intact. (Which relay path and buffer a tunnel
// uses is checked in process, tests/unit/relay.)
TEST_F(ConnectRoad, DirectBigTransfers) {
  auto http = start_target("http", {"--file", big_.string()});
  auto w = start_proxy({});
  ASSERT_GT(w.pid, 0u);
  transfer_both_ways(w, http, "DIRECT");
  // A tunnel logs its close once both of its ends are gone, which may be
  // after curl has its answer.
  EXPECT_TRUE(eventually([&] { return worker_log(w).find("Tunnel closed - sent: ") != std::string::npos; }, kPatience))
      << worker_log(w);
  std::string log = worker_log(w);
  EXPECT_NE(log.find("Sent 200 Connection Established response, starting tunnel"), std::string::npos) << log;
}

TEST_F(ConnectRoad, DirectTlsTarget) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  fs::path cert = tmp_.path() / "cert.pem", key = tmp_.path() / "key.pem";
  auto made = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto https = start_target("http", {"--file", big_.string(), "--tls", cert.string(), key.string()});
  auto w = start_proxy({});
  fs::path got = tmp_.path() / "tls.bin";
  auto r = curl(w, {"--cacert", cert.string(), "-o", got.string(), fmt::format("https://127.0.0.1:{}/file", https)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sha256_file(got), big_sha_);
  auto up = curl(w, {"--cacert", cert.string(), "--data-binary", "hello over tls", "-H",
                     "Expect:", fmt::format("https://127.0.0.1:{}/sha256", https)});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out, sha256_text("hello over tls"));
}

TEST_F(ConnectRoad, HalfCloseReachesTheTargetWhichStillAnswers) {
  auto digest = start_target("digest");
  auto w = start_proxy({});
  Fd c = connect_loopback(w.port);
  ASSERT_TRUE(send_all(c.get(), fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", digest)));
  ASSERT_EQ(read_exact(c.get(), kEstablished.size()), kEstablished);
  const std::string payload = random_bytes<std::string>(1 << 20, 9);
  ASSERT_TRUE(send_all(c.get(), payload));
  ::shutdown(c.get(), SHUT_WR);
  // The target sees the end of the stream only through the passed-on FIN.
  EXPECT_EQ(read_to_end(c.get()), fmt::format("{} {}\n", payload.size(), sha256_text(payload)));
}

TEST_F(ConnectRoad, PipelinedBytesReachTheTarget) {
  auto echo = start_target("echo");
  auto w = start_proxy({});
  expect_pipelined_bytes_arrive(w, echo);
}

// --- Through each kind of upstream -------------------------------------------

TEST_F(ConnectRoad, DanteSocks4AndSocks5Upstreams) {
  if (!have_program("danted") || ::geteuid() != 0) GTEST_SKIP() << "danted needs to be installed and run as root";
  auto http = start_target("http", {"--file", big_.string()});
  auto peer = start_danted(tmp_.path(), {"protocol: tcp", "log: connect"});
  const auto port = peer.port();
  for (const char* scheme : {"socks4", "socks5"}) {
    auto w = start_proxy({"--upstream", fmt::format("{}://127.0.0.1:{}", scheme, port)});
    transfer_both_ways(w, http, scheme);
    expect_upstream_used(w, scheme, port, http);
  }
  EXPECT_NE(peer.log().find(fmt::format("127.0.0.1.{}", http)), std::string::npos) << peer.log();
}

// An upstream that needs the user name and password, started on loopback.
struct UpstreamCase {
  std::string name;
  std::string program;  // the peer, skipped when not installed
  std::string type;     // --type, also the scheme the worker logs
  std::string user;     // PELKO_PROXY_USERNAME (the cipher for Shadowsocks)
  PeerProcess (*start)(const fs::path& dir);
  // Text that proves the upstream carried the tunnel, and whose log holds it.
  std::string (*evidence)(std::uint16_t http, std::uint16_t echo);
  bool in_worker_log;
};

void PrintTo(const UpstreamCase& c, std::ostream* out) { *out << c.name; }

class ConnectRoadUpstream : public ConnectRoad, public ::testing::WithParamInterface<UpstreamCase> {};

TEST_P(ConnectRoadUpstream, TransfersWithCredentialsKeptOutOfTheLog) {
  const UpstreamCase& c = GetParam();
  if (!have_program(c.program)) GTEST_SKIP() << c.program << " is not installed";
  auto http = start_target("http", {"--file", big_.string()});
  auto echo = start_target("echo");
  auto peer = c.start(tmp_.path());
  const auto port = peer.port();
  auto w = start_proxy({"--type", c.type, "--host", "127.0.0.1", "--proxy-port", std::to_string(port)},
                       {{"PELKO_PROXY_USERNAME", c.user}, {"PELKO_PROXY_PASSWORD", kSecret}});
  transfer_both_ways(w, http, c.name);
  expect_pipelined_bytes_arrive(w, echo);
  expect_upstream_used(w, c.type, port, http);
  const std::string evidence_log = c.in_worker_log ? worker_log(w) : peer.log();
  EXPECT_NE(evidence_log.find(c.evidence(http, echo)), std::string::npos) << evidence_log;
  EXPECT_EQ(worker_log(w).find(kSecret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectRoadUpstream,
    ::testing::Values(
        UpstreamCase{"Shadowsocks", "ss-server", "ss", "aes-256-gcm",
                     [](const fs::path& dir) { return start_ss_server(dir, kSecret, "aes-256-gcm", /*verbose=*/true); },
                     [](std::uint16_t http, std::uint16_t) { return fmt::format("connect to 127.0.0.1:{}", http); },
                     false},
        UpstreamCase{"Socks5", "microsocks", "socks5", kUser,
                     [](const fs::path& dir) { return start_microsocks(dir, kUser, kSecret); },
                     [](std::uint16_t, std::uint16_t echo) { return fmt::format("connected to 127.0.0.1:{}", echo); },
                     false},
        UpstreamCase{"HttpConnect", "tinyproxy", "http", kUser,
                     [](const fs::path& dir) { return start_tinyproxy(dir, kUser, kSecret); },
                     [](std::uint16_t, std::uint16_t) { return std::string("accepted (HTTP/1.0 200 Connection established)"); },
                     true}),
    [](const ::testing::TestParamInfo<UpstreamCase>& info) { return info.param.name; });

// --- Bad input -----------------------------------------------------------------

TEST_F(ConnectRoad, BadInputIsAnsweredOrDroppedAndTheWorkerGoesOn) {
  auto echo = start_target("echo");
  fs::path blocklist = tmp_.path() / "blocklist.txt";
  write_file(blocklist, "# test list\nblocked.test\n");
  auto w = start_proxy({"--blocklist-file", blocklist.string()});

  auto exchange = [&](const std::string& request, bool end_sending) {
    Fd c = connect_loopback(w.port);
    send_all(c.get(), request);
    if (end_sending) ::shutdown(c.get(), SHUT_WR);
    std::string got;
    EXPECT_TRUE(closed_within(c.get(), kPatience, &got)) << "no close after " << request;
    return got;
  };

  const std::vector<std::string> bad = {
      fmt::format("connect 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo),
      "CONNECT\r\n\r\n",
      "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:abc HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:70000 HTTP/1.1\r\n\r\n",
      "CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n",
      fmt::format("CONNECT 127.0.0.1{}:{} HTTP/1.1\r\n\r\n", std::string(1, '\0'), echo),
      fmt::format("CONNECT 127.0.0.1/evil:{} HTTP/1.1\r\n\r\n", echo),
  };
  for (const auto& request : bad) EXPECT_EQ(exchange(request, false), kBadRequest) << request;
  EXPECT_EQ(exchange("CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", false), kBlocked);

  // Unreachable target, a client that leaves mid-head: closed, no answer.
  std::uint16_t closed_port = free_tcp_port();
  EXPECT_EQ(exchange(fmt::format("CONNECT 127.0.0.2:{} HTTP/1.1\r\n\r\n", closed_port), false), "");
  EXPECT_EQ(exchange("CONNECT 127.0.0", true), "");

  // A head that never ends is cut off instead of buffered without limit.
  {
    Fd c = connect_loopback(w.port);
    auto got = flood_until_closed(c.get(), "CONNECT 127.0.0.1 HTTP/1.1\r\nX-Filler: ", kPatience);
    EXPECT_TRUE(got);
    EXPECT_EQ(kBadRequest.substr(0, got.value_or("").size()), got.value_or(""));
  }

  // The worker still serves.
  expect_pipelined_bytes_arrive(w, echo);
  EXPECT_TRUE(process_alive(w.pid));
  // A failed connection is logged once it is closed, which the browser may
  // see first.
  for (const char* line : {"CONNECT tunnel ended with error: Invalid CONNECT request",
                           "CONNECT tunnel ended with error: Connection refused (os error 111)"}) {
    EXPECT_TRUE(eventually([&] { return worker_log(w).find(line) != std::string::npos; }, kPatience))
        << line << "\n" << worker_log(w);
  }
  std::string log = worker_log(w);
  EXPECT_NE(log.find("[blocklist] Blocked CONNECT tunnel to blocked.test"), std::string::npos) << log;
}

// A listed name is refused on every road whatever its spelling: with
// trailing dots (which a resolver drops), and an international name in its
// ASCII form while the list holds it in Unicode. A listed address likewise,
// in every form an upstream or a URL parser reads as that address.
TEST_F(ConnectRoad, BlocklistRefusesEverySpellingOnEveryRoad) {
  fs::path blocklist = tmp_.path() / "blocklist.txt";
  write_file(blocklist, "example.com\nb\xc3\xbc\x63her.example\n127.66.0.19\n");
  auto http = start_proxy({"--blocklist-file", blocklist.string(), "--profile-id", "listed-http"});
  auto socks = start_proxy(
      {"--blocklist-file", blocklist.string(), "--local-protocol", "socks5", "--profile-id", "listed-socks"});

  for (const std::string host :
       {"example.com..", "ads.example.com...", "xn--bcher-kva.example", "www.XN--BCHER-KVA.example.", "2135031827",
        "0x7f420013", "127.66.19", "0177.0102.0.023", "0x7f420013.", "[::ffff:127.66.0.19]", "[::ffff:7f42:13]"}) {
    {
      Fd c = connect_loopback(http.port);
      send_all(c.get(), fmt::format("CONNECT {}:443 HTTP/1.1\r\nHost: {}:443\r\n\r\n", host, host));
      std::string got;
      EXPECT_TRUE(closed_within(c.get(), kPatience, &got)) << host;
      EXPECT_EQ(got, kBlocked) << "CONNECT " << host;
    }
    {
      Fd c = connect_loopback(http.port, kPatience);
      send_all(c.get(), fmt::format("GET http://{}/ HTTP/1.1\r\nHost: {}\r\n\r\n", host, host));
      EXPECT_EQ(read_until(c.get(), "\r\n").substr(0, 13), "HTTP/1.1 403 ") << "GET " << host;
    }
    {
      Fd c = connect_loopback(socks.port, kPatience);
      send_all(c.get(), std::string("\x05\x01\x00", 3));
      EXPECT_EQ(read_exact(c.get(), 2), std::string("\x05\x00", 2));
      std::string request("\x05\x01\x00\x03", 4);
      request += static_cast<char>(host.size());
      request += host;
      request += std::string("\x01\xbb", 2);
      send_all(c.get(), request);
      EXPECT_EQ(read_exact(c.get(), 2), std::string("\x05\x02", 2)) << "SOCKS5 " << host;  // not allowed
    }
  }
  // The mapped address as SOCKS5 address bytes.
  Fd c = connect_loopback(socks.port, kPatience);
  send_all(c.get(), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(read_exact(c.get(), 2), std::string("\x05\x00", 2));
  send_all(c.get(), std::string("\x05\x01\x00\x04", 4) + std::string(10, '\0') + std::string("\xff\xff\x7f\x42\x00\x13", 6) +
                        std::string("\x01\xbb", 2));
  EXPECT_EQ(read_exact(c.get(), 2), std::string("\x05\x02", 2)) << "SOCKS5 ::ffff:127.66.0.19";
}

// Bypass rules are searched in the target host as the browser wrote it, on
// every road alike: the spelling a rule sends DIRECT in a CONNECT goes DIRECT
// in a plain request's URL and in a SOCKS5 request too, and one it does not
// match goes to the upstream on all three. DIRECT reaches the target through
// the loopback resolver; the upstream takes the request and says nothing.
TEST_F(ConnectRoad, BypassRulesSeeTheHostAsWrittenOnEveryRoad) {
  auto answer_direct = [](int fd) {
    if (!read_until(fd, "\r\n\r\n").empty()) send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  };
  ScriptedServer target(answer_direct);
  ScriptedServer target6(answer_direct, /*ipv6=*/true);
  ScriptedServer upstream([](int fd) { read_until(fd, "\r\n\r\n"); });
  ReadyProcess dns({python(), fixture_script("direct_exit", "dns_server.py").string(), "--default", "127.0.0.1"}, {},
                   tmp_.path() / "dns.log");
  const EnvMap env{{"PELKO_PROXY_DNS_SERVERS", fmt::format("127.0.0.1:{}", dns.port())}};
  const std::vector<std::string> args{"--upstream", fmt::format("http://127.0.0.1:{}", upstream.port()),
                                      "--bypass-rules", R"(["^bypass\\.test$", "b\u00fccher", "^::1$"])"};
  std::vector<std::string> http_args = args, socks_args = args;
  http_args.insert(http_args.end(), {"--profile-id", "bypass-http"});
  socks_args.insert(socks_args.end(), {"--local-protocol", "socks5", "--profile-id", "bypass-socks"});
  auto http = start_proxy(http_args, env);
  auto socks = start_proxy(socks_args, env);

  const std::string request = "GET / HTTP/1.1\r\nHost: target\r\n\r\n";
  // What the browser gets back when it asks for `host` on `road`.
  auto exchange = [&](const std::string& road, const std::string& host) {
    const bool v6 = host.starts_with('[');
    const std::string authority = fmt::format("{}:{}", host, v6 ? target6.port() : target.port());
    Fd c = connect_loopback(road == "SOCKS5" ? socks.port : http.port, kPatience);
    if (road == "CONNECT") {
      send_all(c.get(), fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n{}", authority, authority, request));
    } else if (road == "GET") {
      send_all(c.get(), fmt::format("GET http://{}/ HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", authority,
                                    authority));
    } else {
      send_all(c.get(), std::string("\x05\x01\x00", 3));
      EXPECT_EQ(read_exact(c.get(), 2), std::string("\x05\x00", 2));
      const std::uint16_t port = target.port();
      send_all(c.get(), std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
                            static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF));
      if (read_exact(c.get(), 2) == std::string("\x05\x00", 2)) send_all(c.get(), request);
    }
    std::string got;
    EXPECT_TRUE(closed_within(c.get(), kPatience, &got)) << road << " " << host;
    return got;
  };

  struct Case {
    const char* road;
    std::string host;
    bool direct;
  } cases[] = {
      {"CONNECT", "bypass.test", true},
      {"GET", "bypass.test", true},
      {"SOCKS5", "bypass.test", true},
      {"CONNECT", "BYPASS.TEST", false},
      {"GET", "BYPASS.TEST", false},
      {"SOCKS5", "BYPASS.TEST", false},
      {"CONNECT", "b\u00fccher.test", true},
      {"GET", "b\u00fccher.test", true},
      {"SOCKS5", "b\u00fccher.test", true},
      {"CONNECT", "xn--bcher-kva.test", false},
      {"GET", "xn--bcher-kva.test", false},
      {"CONNECT", "[::1]", true},
      {"GET", "[::1]", true},
  };
  for (const auto& c : cases) {
    if (c.host.starts_with('[') && !target6.ok()) continue;  // no IPv6 loopback here
    const int upstream_before = upstream.accepted();
    const std::string got = exchange(c.road, c.host);
    const std::string label = std::string(c.road) + " " + c.host;
    EXPECT_EQ(got.ends_with("direct"), c.direct) << label << ": " << got;
    EXPECT_EQ(upstream.accepted() > upstream_before, !c.direct) << label;
  }
}

}  // namespace
}  // namespace pelko
