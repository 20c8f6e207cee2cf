#include "xray/probe.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/deadline.hpp"
#include "common/sockets.hpp"
#include "platform/process_info.hpp"

namespace pelko::xray {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends `request` and reads the two-byte answer; true when it is `expected`.
asio::awaitable<bool> exchange(tcp::socket* socket, std::vector<std::uint8_t> request,
                               std::array<std::uint8_t, 2> expected) {
  co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
  std::array<std::uint8_t, 2> answer{};
  co_await asio::async_read(*socket, asio::buffer(answer), asio::use_awaitable);
  co_return answer == expected;
}

asio::awaitable<void> run_exchange(std::uint16_t port, std::string username, std::string password, bool* accepted) {
  auto socket = open_socket<tcp::socket>(co_await asio::this_coro::executor, tcp::v4());
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  // Named values only in coroutine calls (see the coroutine notes in CONTRIBUTING.md).
  std::vector<std::uint8_t> greeting{0x05, 0x01, 0x02};
  const std::array<std::uint8_t, 2> password_chosen{0x05, 0x02};
  if (!co_await exchange(&socket, std::move(greeting), password_chosen)) co_return;
  // Sized once and filled in place: growing a two-byte vector here trips
  // GCC 12's -Wstringop-overread in Release builds.
  std::vector<std::uint8_t> auth(3 + username.size() + password.size());
  auth[0] = 0x01;
  auth[1] = static_cast<std::uint8_t>(username.size());
  std::copy(username.begin(), username.end(), auth.begin() + 2);
  auth[2 + username.size()] = static_cast<std::uint8_t>(password.size());
  std::copy(password.begin(), password.end(), auth.begin() + 3 + static_cast<std::ptrdiff_t>(username.size()));
  const std::array<std::uint8_t, 2> success{0x01, 0x00};
  if (!co_await exchange(&socket, std::move(auth), success)) co_return;
  *accepted = true;
}

}  // namespace

asio::awaitable<bool> socks_password_exchange(std::uint16_t port, std::string username, std::string password,
                                              std::chrono::milliseconds deadline) {
  // RFC 1929 carries each credential with a one-byte length.
  if (username.size() > 255 || password.size() > 255) co_return false;
  bool accepted = false;
  try {
    if (!co_await run_with_deadline(run_exchange(port, std::move(username), std::move(password), &accepted),
                                    deadline)) {
      co_return false;
    }
  } catch (const std::exception&) {
    co_return false;
  }
  co_return accepted;
}

asio::awaitable<bool> probe_xray_socks_auth(const XrayWorkerConfig& record) {
  if (!record.xray_pid || !record.xray_pid_start_time) co_return false;
  auto started = platform::process_start_time(*record.xray_pid);
  if (!started || *started != *record.xray_pid_start_time) co_return false;
  co_return co_await socks_password_exchange(record.local_port, record.username, record.password, kProbeDeadline);
}

}  // namespace pelko::xray
