// mcp-bridge run as an MCP client would run it, against a small MCP-style
// HTTP server on loopback (tests/fixtures/mcp_bridge/mcp_server.py).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::run_process;
using testing::RunResult;

std::string bin() { return testing::binary_path().string(); }

// The fixture server with its request log.
class McpServer {
 public:
  explicit McpServer(std::vector<std::string> tls_files = {}) : port_(testing::free_tcp_port()) {
    log_ = dir_.path() / "requests.jsonl";
    std::vector<std::string> argv = {"python3",
                                     (testing::source_dir() / "tests/fixtures/mcp_bridge/mcp_server.py").string(),
                                     std::to_string(port_), log_.string()};
    argv.insert(argv.end(), tls_files.begin(), tls_files.end());
    child_ = testing::Child(argv);
    if (!testing::wait_for_port(port_, testing::kPatience)) throw std::runtime_error("mcp fixture server did not start");
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/mcp/T0KEN";
  }

  // Every request the server received, in order.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  testing::TempDir dir_;
  std::uint16_t port_;
  fs::path log_;
  testing::Child child_;
};

// The value of a request header, or "<absent>".
std::string header(const json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0] == name) return h[1].get<std::string>();
  }
  return "<absent>";
}

RunResult bridge(const std::string& url, const std::string& input, testing::RunOptions options = {}) {
  options.stdin_data = input;
  // Even with every record enabled, the bridge writes nothing to stderr.
  options.env.emplace("PELKO_PROXY_LOG", "debug");
  options.env.emplace("PELKO_PROXY_LOG_STYLE", "never");
  return run_process({bin(), "mcp-bridge", url}, options);
}

TEST(McpBridgeE2E, SessionRoundTripAndAnswers) {
  McpServer server;
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
      "\n"
      "\n"
      " \t\xE3\x80\x80\n"  // blanks, a tab and U+3000: white space only
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"two","method":"tools/sse"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"bad/session"})"
      "  \r\n"
      R"([{"jsonrpc":"2.0","id":4,"method":"echo"}])"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/rotate"})"
      "\n"
      R"({"id":5,"method":"not/found"})"
      "\n"
      R"({"id":6,"method":"empty"})"
      "\n"
      R"({"id":7,"method":"server/error"})"
      "\n"
      R"({"id":null,"method":"echo"})"
      "\n"
      "{}\n"
      "not json\n"
      R"({"id":8,"method":"charset/quoted"})";  // the last line has no line feed

  RunResult r = bridge(server.url(), input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"protocolVersion\": \"2025-03-26\"}}\n"
            // The event stream, decoded from windows-1252, written as it came.
            "event: message\r\ndata: {\"jsonrpc\": \"2.0\", \"id\": \"two\", \"result\": "
            "{\"text\": \"caf\xC3\xA9 \xE2\x80\x93 5 \xE2\x82\xAC\"}}\r\n\r\n\n"
            "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": \"kept\"}\n"
            "<html>\n<body>Not Found</body>\n</html>\n"
            "\n"
            "internal failure\n"
            "{\"echo\": \"not json\"}\n"
            "Gr\xC3\xBC\xC3\x9F" "e\n");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 13u);
  // The session id: none before the server handed one out, then sess-1; a
  // non-ASCII id is ignored; a notification's answer replaces it (first header).
  const std::vector<std::string> sessions = {"<absent>", "sess-1", "sess-1", "sess-1", "sess-1", "sess-1", "sess-2",
                                             "sess-2",   "sess-2", "sess-2", "sess-2", "sess-2", "sess-2"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(header(reqs[i], "mcp-session-id"), sessions[i]) << "request " << i;
    EXPECT_EQ(reqs[i]["path"], "/mcp/T0KEN");
    EXPECT_EQ(header(reqs[i], "content-type"), "application/json");
    EXPECT_EQ(header(reqs[i], "accept"), "application/json");
  }
  // The body is the line without its terminator, blanks kept.
  EXPECT_EQ(reqs[3]["body"], R"({"jsonrpc":"2.0","id":3,"method":"bad/session"})"
                             "  ");
  EXPECT_EQ(reqs[4]["body"], R"([{"jsonrpc":"2.0","id":4,"method":"echo"}])");
  EXPECT_EQ(reqs[12]["body"], R"({"id":8,"method":"charset/quoted"})");
}

TEST(McpBridgeE2E, ServerMisbehaviour) {
  McpServer server;
  const std::string input =
      R"({"id":1,"method":"bom/utf16"})"
      "\n"
      R"({"id":2,"method":"charset/unknown"})"
      "\n"
      R"({"id":3,"method":"json/invalid"})"
      "\n"
      R"({"id":4,"method":"utf8/malformed"})"
      "\n"
      R"({"id":5,"method":"redirect"})"
      "\n"
      R"({"id":6,"method":"cut"})"
      "\n"
      R"({"id":7,"method":"drop"})"
      "\n"
      R"({"method":"notifications/stream"})"
      "\n"
      R"({"id":8,"method":"after"})"
      "\n";
  const auto start = std::chrono::steady_clock::now();
  RunResult r = bridge(server.url(), input);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0);
  // The endless answer to the notification was not waited for (the run
  // itself is cut off only after testing::kPatience).
  EXPECT_LT(took, testing::kPatience / 2);

  std::istringstream lines(r.out);
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], "\xC3\xBCn\xC3\xAF \xE2\x9C\x93");   // a UTF-16 BOM wins over the latin1 label
  EXPECT_EQ(out[1], "ok \xE2\x9C\x93");                    // unknown charset: UTF-8
  EXPECT_EQ(out[2], R"({"jsonrpc": "2.0", "id": )");       // not JSON, written anyway
  EXPECT_EQ(out[3], "{\"a\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");  // malformed bytes become U+FFFD
  EXPECT_EQ(out[4], "moved");                              // the redirect is not followed
  // id 6: the body broke off, nothing written. id 7: no answer at all.
  const json failed = json::parse(out[5]);
  EXPECT_EQ(failed["id"], 7);
  EXPECT_EQ(failed["jsonrpc"], "2.0");
  EXPECT_EQ(failed["error"]["code"], -32000);
  const std::string message = failed["error"]["message"];
  EXPECT_TRUE(message.starts_with("HTTP error: ")) << message;
  EXPECT_EQ(message.find("T0KEN"), std::string::npos) << message;
  EXPECT_EQ(out[6], R"({"echo": "{\"id\":8,\"method\":\"after\"}"})");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 9u);
  for (const auto& req : reqs) EXPECT_EQ(req["path"], "/mcp/T0KEN");  // nothing went to /elsewhere
  // The session id of the cut-off notification answer was still taken.
  EXPECT_EQ(header(reqs[8], "mcp-session-id"), "sess-stream");
}

// One line per output line.
std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A connection that ends without an answer after the server may have read the
// request (on a connection kept from the line before, which is where a client
// is tempted to try again) gets the error line, and the request is not sent
// a second time: an MCP tool call must not run twice. The lines after it are
// served. A head the bridge cannot take is an error line with the reason.
TEST(McpBridgeE2E, AnUnansweredRequestIsNeverSentAgain) {
  McpServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string not_again = "; the request was not sent again, as the server may have read it";
  struct Case {
    std::string id;
    std::string line;    // sent second, after a line answered on the same connection
    std::string answer;  // the bridge's line for it
  };
  const auto error_line = [](const std::string& message) {
    return R"({"error":{"code":-32000,"message":"HTTP error: )" + message + R"("},"id":2,"jsonrpc":"2.0"})";
  };
  const std::vector<Case> cases = {
      {"hang-up after the head", R"({"method":"close/head","id":2})",
       error_line("error sending request to " + origin + ": Empty reply from server" + not_again)},
      // The body, longer than the server's read buffer, stays unread: a reset.
      {"hang-up after the head, body unread",
       R"({"method":"close/head","id":2,"pad":")" + std::string(32768, 'p') + "\"}",
       error_line("error sending request to " + origin + ": Recv failure: Connection reset by peer" + not_again)},
      {"hang-up after the body", R"({"method":"drop","id":2})",
       error_line("error sending request to " + origin + ": Empty reply from server" + not_again)},
      {"reset after the body", R"({"method":"reset","id":2})",
       error_line("error sending request to " + origin + ": Recv failure: Connection reset by peer" + not_again)},
      {"1 MB header line", R"({"method":"header/long","id":2})",
       error_line("error sending request to " + origin +
                  ": the server's answer has a header line longer than the bridge accepts (100 KiB)")},
      // A connection the server closed while it was idle is not used again:
      // the next line goes on a new one and is answered.
      {"idle connection closed", R"({"method":"idle/close","id":2})",
       R"({"jsonrpc": "2.0", "id": 2, "result": "closed"})"},
  };
  const std::string first = R"({"id":1,"method":"echo"})";
  const std::string third = R"({"id":3,"method":"echo"})";
  for (const Case& c : cases) {
    const std::size_t before = server.requests().size();
    RunResult r = bridge(server.url(), first + "\n" + c.line + "\n" + third + "\n");
    EXPECT_EQ(r.exit_code, 0) << c.id;
    EXPECT_EQ(r.err, "") << c.id;
    const auto out = lines_of(r.out);
    if (out.size() != 3u) {
      ADD_FAILURE() << c.id << ": " << out.size() << " lines\n" << r.out;
      continue;
    }
    EXPECT_EQ(json::parse(out[0])["echo"], first) << c.id;
    EXPECT_EQ(out[1], c.answer) << c.id;
    EXPECT_EQ(json::parse(out[2])["echo"], third) << c.id;

    // Each line reached the server once, the second on the first line's connection.
    const auto reqs = server.requests();
    if (reqs.size() - before != 3u) {
      ADD_FAILURE() << c.id << ": the server saw " << reqs.size() - before << " requests";
      continue;
    }
    EXPECT_EQ(reqs[before]["body"], first) << c.id;
    EXPECT_EQ(reqs[before + 1]["port"], reqs[before]["port"]) << c.id;
    EXPECT_EQ(reqs[before + 2]["body"], third) << c.id;
  }
}

// libcurl counts its attempts to send a request again across the requests of
// one handle, and after five it gives up on its own: on one bridge, each of
// many lines that lose their kept connection still gets the same error line,
// and the server sees each line once.
TEST(McpBridgeE2E, EveryRefusedResendOfOneBridgeSaysTheSame) {
  McpServer server;
  constexpr int kRounds = 7;
  std::string input;
  for (int i = 0; i < kRounds; ++i) {
    // Answered first, so that the line after it goes on a kept connection.
    input += R"({"id":)" + std::to_string(2 * i) + R"(,"method":"echo"})" "\n";
    input += R"({"method":"drop","id":)" + std::to_string(2 * i + 1) + "}\n";
  }
  RunResult r = bridge(server.url(), input);
  EXPECT_EQ(r.exit_code, 0);
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u * kRounds) << r.out;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(out[2 * i + 1], R"({"error":{"code":-32000,"message":"HTTP error: error sending request to http://127.0.0.1:)" +
                                  std::to_string(server.port()) +
                                  R"(: Empty reply from server; the request was not sent again, as the server may )"
                                  R"(have read it"},"id":)" +
                                  std::to_string(2 * i + 1) + R"(,"jsonrpc":"2.0"})")
        << "round " << i;
  }
  EXPECT_EQ(server.requests().size(), 2u * kRounds);
}

TEST(McpBridgeE2E, UnreachableServerAnswersEveryRequestWithAnError) {
  const std::string port = std::to_string(testing::free_tcp_port());
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"x"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"a","method":"x"})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notify"})"
      "\n"
      "not json\n"
      R"({"id":{"k":[1,2.5]}})"
      "\n";
  const std::vector<std::string> ids = {"1", R"("a")", "null", R"({"k":[1,2.5]})"};
  // Nothing listens there; and URLs that do not work at all.
  const std::vector<std::string> urls = {"http://u:pw@127.0.0.1:" + port + "/mcp/T0KEN?key=S3CRET",
                                         "http://127.0.0.1:99999/mcp/T0KEN",
                                         "ftp://127.0.0.1:" + port + "/mcp/T0KEN", "no url /mcp/T0KEN"};
  for (const std::string& url : urls) {
    RunResult r = bridge(url, input);
    EXPECT_EQ(r.exit_code, 0) << url;
    EXPECT_EQ(r.err, "") << url;
    std::istringstream lines(r.out);
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    ASSERT_EQ(out.size(), ids.size()) << url << "\n" << r.out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string prefix = R"({"error":{"code":-32000,"message":"HTTP error: )";
      const std::string suffix = R"("},"id":)" + ids[i] + R"(,"jsonrpc":"2.0"})";
      EXPECT_TRUE(out[i].starts_with(prefix) && out[i].ends_with(suffix)) << out[i];
      for (const char* secret : {"T0KEN", "S3CRET", "pw@", "/mcp"}) {
        EXPECT_EQ(out[i].find(secret), std::string::npos) << out[i];
      }
    }
  }
}

TEST(McpBridgeE2E, TlsCertificatesAreChecked) {
  testing::TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  RunResult gen = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                               "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  McpServer server({cert, key});
  const std::string input = R"({"id":1,"method":"initialize"})"
                            "\n";

  RunResult trusted = bridge(server.url("https"), input, {.env = {{"PELKO_PROXY_CA_FILE", cert}}});
  EXPECT_EQ(trusted.out, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"protocolVersion\": \"2025-03-26\"}}\n");

  // Without the extra trust anchor, with one that cannot be read, and under a
  // name the certificate does not carry.
  const std::string other_name = "https://localhost:" + std::to_string(server.port()) + "/mcp/T0KEN";
  for (const auto& [url, ca] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {server.url("https"), std::nullopt},
           {server.url("https"), (dir.path() / "missing.pem").string()},
           {other_name, cert}}) {
    RunResult r = bridge(url, input, {.env = {{"PELKO_PROXY_CA_FILE", ca}}});
    EXPECT_EQ(r.exit_code, 0);
    const json answer = json::parse(r.out);
    EXPECT_EQ(answer["id"], 1) << r.out;
    const std::string message = answer["error"]["message"];
    EXPECT_TRUE(message.starts_with("HTTP error: ")) << message;
    EXPECT_EQ(message.find("T0KEN"), std::string::npos) << message;
  }
  // Only the trusted run reached the server's handler.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(McpBridgeE2E, EndOfInputAndBrokenOutput) {
  McpServer server;
  // A line that is not UTF-8 ends the input: the lines after it are not sent.
  RunResult r = bridge(server.url(), "{\"id\":1}\n{\"id\":\"\xFF\"}\n{\"id\":2}\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"echo\": \"{\\\"id\\\":1}\"}\n");
  EXPECT_EQ(server.requests().size(), 1u);

  // A standard output that is gone does not stop the bridge from consuming input.
  RunResult shell = run_process(
      {"bash", "-c",
       R"(printf '%s\n' '{"id":2}' '{"id":3}' '{"id":4}' | "$0" mcp-bridge "$1" | true; echo "pipe=${PIPESTATUS[1]}"
          printf '%s\n' '{"id":5}' | "$0" mcp-bridge "$1" >&-; echo "closed=$?")",
       bin(), server.url()});
  EXPECT_EQ(shell.out, "pipe=0\nclosed=0\n") << shell.err;
  EXPECT_EQ(shell.err, "");
  EXPECT_EQ(server.requests().size(), 5u);
}

}  // namespace
}  // namespace pelko
