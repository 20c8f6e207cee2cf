// The MCP bridge when an allocation fails inside one of libcurl's callbacks
// (an answer's header line, a piece of its body): the request is answered as
// any failed request is, or dropped as an unreadable body is, and the lines
// after it are served. It replaces the global allocation functions, so it is
// a binary of its own.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "support/failing_allocator.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace {

// While armed, every allocation of at least this many bytes on the thread
// that armed it fails: more than the bridge's reads of standard input take
// at once (64 KiB), less than the answers below need.
constexpr std::size_t kFailFrom = 80000;
thread_local bool t_armed = false;
std::atomic<long> g_failed{0};

}  // namespace

bool fail_this_allocation(std::size_t n) {
  if (!t_armed || n < kFailFrom) return false;
  g_failed.fetch_add(1);
  return true;
}

namespace pelko::app {
namespace {

using namespace testing;

// Answers each request by the method its JSON body names: "big-header"
// with a 90,000-byte session id, "big-body" with a 90,000-byte body, any
// other with {"ok":"<method>"}.
void mcp_server(int fd) {
  for (;;) {
    const std::string head = read_until(fd, "\r\n\r\n");
    if (head.empty()) return;
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    const std::string body = read_exact(fd, length);
    const auto at = body.find("\"method\":\"");
    const std::string method = at == std::string::npos ? "" : body.substr(at + 10, body.find('"', at + 10) - at - 10);
    std::string extra;
    std::string answer = "{\"ok\":\"" + method + "\"}";
    if (method == "big-header") extra = "mcp-session-id: " + std::string(90000, 's') + "\r\n";
    if (method == "big-body") answer = "\"" + std::string(90000, 'b') + "\"";
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(answer.size()) + "\r\n" + extra + "\r\n" + answer);
  }
}

// Runs the bridge on `input` as its standard input; what it wrote to its
// standard output.
std::string run_bridge(const std::string& url, const std::string& input) {
  TempDir dir;
  const auto in_path = dir.path() / "in";
  const auto out_path = dir.path() / "out";
  write_file(in_path, input);
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  std::fflush(stdout);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  g_failed = 0;
  t_armed = true;
  const int code = run_mcp_bridge(url);
  t_armed = false;
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  for (int fd : {in, out, saved_in, saved_out}) ::close(fd);
  EXPECT_EQ(code, 0);
  return read_file(out_path);
}

TEST(McpHttpFaults, AFailedAllocationInACallbackFailsOnlyItsRequest) {
  ScriptedServer server(mcp_server);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp/TOKEN";
  const std::string output = run_bridge(url,
                                        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"big-header\"}\n"
                                        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"after-header\"}\n"
                                        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"big-body\"}\n"
                                        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"after-body\"}\n");
  EXPECT_GE(g_failed.load(), 2);
  // The head that could not be taken fails its request with the reason; the
  // body that could not be kept gives no answer, as any unreadable body.
  EXPECT_EQ(output, "{\"error\":{\"code\":-32000,\"message\":\"HTTP error: error sending request to http://127.0.0.1:" +
                        std::to_string(server.port()) +
                        ": std::bad_alloc\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"
                        "{\"ok\":\"after-header\"}\n"
                        "{\"ok\":\"after-body\"}\n");
}

}  // namespace
}  // namespace pelko::app
