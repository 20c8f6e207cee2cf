// The MCP bridge when an allocation fails inside one of libcurl's callbacks
// (an answer's header line, a piece of its body) or inside libcurl itself:
// the request is answered as any failed request is, or dropped as an
// unreadable body is, and the lines after it are served. It replaces the
// global allocation functions (libcurl's own allocations take the nothrow
// form), so it is a binary of its own.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "support/failing_allocator.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace {

// While armed, every allocation of the armed form of at least this many
// bytes on the thread that armed it fails: more than the bridge's reads of
// standard input take at once (64 KiB) and libcurl's buffers before an
// answer arrives, less than the answers below need.
constexpr std::size_t kFailFrom = 80000;
enum class Armed { None, Throwing, Nothrow };
thread_local Armed t_armed = Armed::None;
std::atomic<long> g_failed{0};

bool fail_armed(Armed form, std::size_t n) {
  if (t_armed != form || n < kFailFrom) return false;
  g_failed.fetch_add(1);
  return true;
}

}  // namespace

bool fail_this_allocation(std::size_t n) { return fail_armed(Armed::Throwing, n); }
bool fail_this_nothrow_allocation(std::size_t n) { return fail_armed(Armed::Nothrow, n); }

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

// Runs the bridge on `input` as its standard input, with allocations of the
// `armed` form failing; what it wrote to its standard output.
std::string run_bridge(const std::string& url, const std::string& input, Armed armed) {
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
  t_armed = armed;
  const int code = run_mcp_bridge(url);
  t_armed = Armed::None;
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  for (int fd : {in, out, saved_in, saved_out}) ::close(fd);
  EXPECT_EQ(code, 0);
  return read_file(out_path);
}

// A failed allocation fails its request only. One in a callback: the head
// that could not be taken fails its request with the reason; the body that
// could not be kept gives no answer, as any unreadable body. One of
// libcurl's own while it reads a header line is told apart from a header
// line longer than libcurl holds, which it fails with the same code: the
// request fails as out of memory.
TEST(McpHttpFaults, AFailedAllocationFailsOnlyItsRequest) {
  ScriptedServer server(mcp_server);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp/TOKEN";
  const auto line = [](int id, const std::string& method) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}\n";
  };
  const auto failed = [&server](int id, const std::string& why) {
    return "{\"error\":{\"code\":-32000,\"message\":\"HTTP error: error sending request to http://127.0.0.1:" +
           std::to_string(server.port()) + ": " + why + "\"},\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"}\n";
  };
  struct Case {
    const char* id;
    Armed armed;
    std::string input;
    std::string output;
    long failures;  // at least
  };
  const std::vector<Case> cases = {
      {"in a callback", Armed::Throwing,
       line(1, "big-header") + line(2, "after-header") + line(3, "big-body") + line(4, "after-body"),
       failed(1, "std::bad_alloc") + "{\"ok\":\"after-header\"}\n{\"ok\":\"after-body\"}\n", 2},
      {"in libcurl", Armed::Nothrow, line(1, "big-header") + line(2, "after-header"),
       failed(1, "Out of memory") + "{\"ok\":\"after-header\"}\n", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_bridge(url, c.input, c.armed), c.output) << c.id;
    EXPECT_GE(g_failed.load(), c.failures) << c.id;
  }
}

}  // namespace
}  // namespace pelko::app
