// DIRECT name resolution: literals, the answer cache, UDP DNS on the physical
// adapter, DNS over HTTPS, then the system resolver.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/sockets.hpp"
#include "direct_exit/addresses.hpp"
#include "direct_exit/direct_exit.hpp"
#include "direct_exit/dns_message.hpp"
#include "direct_exit/doh.hpp"
#include "direct_exit/net_util.hpp"

namespace pelko::direct_exit {

namespace asio = boost::asio;
using detail::tcp;
using detail::udp;

namespace {

std::vector<tcp::endpoint> with_port(const std::vector<Ipv4>& addresses, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.emplace_back(detail::to_address(a), port);
  return out;
}

std::vector<Ipv4> usable(const std::vector<Ipv4>& addresses) {
  std::vector<Ipv4> out;
  for (const auto& a : addresses) {
    if (!is_unusable_answer(a)) out.push_back(a);
  }
  return out;
}

bool has_fake(const std::vector<Ipv4>& addresses) {
  for (const auto& a : addresses) {
    if (is_fake_ipv4(a)) return true;
  }
  return false;
}

// One query to one UDP resolver. A resolver on loopback is asked from a
// plain socket: a socket pinned to the adapter could not reach it.
asio::awaitable<std::vector<Ipv4>> udp_exchange(const ServerAddr& server, const std::string& host,
                                                const std::optional<PhysicalAdapter>& adapter,
                                                std::chrono::milliseconds timeout) {
  auto exec = co_await asio::this_coro::executor;
  auto socket = open_socket<udp::socket>(exec, udp::v4());
  boost::system::error_code ec;
  if (!is_loopback_ipv4(server.ip)) {
    auto bind_ip = adapter ? detail::to_address(adapter->ipv4) : asio::ip::address_v4::any();
    socket.bind(udp::endpoint(bind_ip, 0), ec);
    if (ec) throw error_from_code(ec);
    std::move(pin_udp_socket_to_physical(socket)).take();
  }
  std::uint16_t id = new_query_id();
  std::string query = build_dns_query(id, host);
  socket.connect(udp::endpoint(detail::to_address(server.ip), server.port), ec);
  if (ec) throw error_from_code(ec);
  co_await socket.async_send(asio::buffer(query), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw error_from_code(ec);

  // One byte more than an answer may have: a datagram that fills it did not fit.
  std::array<char, 513> buf;
  std::optional<std::size_t> got;
  try {
    got = co_await run_with_deadline(socket.async_receive(asio::buffer(buf), asio::use_awaitable), timeout);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw error_from_code(e.code());
  }
  if (!got) throw Error(ErrorKind::TimedOut, "dns timeout");
  if (*got > 512) throw Error::os(EMSGSIZE);
  co_return std::move(parse_dns_response(std::string_view(buf.data(), *got), id)).take();
}

struct SystemAnswer {
  int gai_error = 0;
  int sys_errno = 0;
  std::vector<Ipv4> ipv4;  // in the order returned, fake ones included
};

SystemAnswer system_lookup_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  SystemAnswer out;
  std::string service = std::to_string(port);
  errno = 0;
  out.gai_error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (out.gai_error != 0) {
    out.sys_errno = errno;
    // Out of descriptors, the C library's lookup reads neither its files nor
    // a DNS server and answers "Name or service not known": that failure is
    // this process's own, not the name's.
    if (is_local_resource_error(out.sys_errno)) out.gai_error = EAI_SYSTEM;
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    Ipv4 ip;
    std::memcpy(ip.data(), &sin->sin_addr, 4);
    out.ipv4.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

using LookupChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, SystemAnswer)>;

// The system's lookup on the blocking pool; the wait for it can be abandoned
// (the lookup then finishes on its own and its answer is dropped). The answer
// is handed over on the caller's executor, which is kept busy until then.
asio::awaitable<std::vector<Ipv4>> system_lookup(const std::string& host, std::uint16_t port) {
  if (host.find('\0') != std::string::npos) {
    throw Error(ErrorKind::InvalidInput, "host name contains a NUL byte");
  }
  auto exec = co_await asio::this_coro::executor;
  auto channel = std::make_shared<LookupChannel>(exec, 1);
  asio::post(runtime().blocking_executor(), [channel, host, port, work = asio::make_work_guard(exec)]() mutable {
    auto answer = system_lookup_blocking(host, port);
    auto target = work.get_executor();
    asio::post(target, [channel = std::move(channel), answer = std::move(answer), work = std::move(work)]() mutable {
      channel->try_send(boost::system::error_code{}, std::move(answer));
      channel.reset();
      work.reset();
    });
  });
  SystemAnswer answer = co_await channel->async_receive(asio::use_awaitable);
  if (answer.gai_error == EAI_SYSTEM) throw Error::os(answer.sys_errno);
  if (answer.gai_error != 0) {
    throw Error(answer.gai_error == EAI_NONAME || answer.gai_error == EAI_NODATA ? ErrorKind::NotFound
                                                                                 : ErrorKind::Other,
                fmt::format("failed to lookup address information: {}", ::gai_strerror(answer.gai_error)));
  }
  co_return answer.ipv4;
}

}  // namespace

asio::awaitable<std::vector<tcp::endpoint>> resolve_direct(std::string host, std::uint16_t port) {
  // 1. Literals: as they are, fake ranges refused.
  if (auto v4 = parse_ipv4_literal(host)) {
    if (is_fake_ipv4(*v4)) {
      throw Error(ErrorKind::AddrNotAvailable, fmt::format("{} is a VPN fake-ip, not a real address", host));
    }
    co_return std::vector<tcp::endpoint>{tcp::endpoint(detail::to_address(*v4), port)};
  }
  if (auto v6 = parse_ipv6_literal(host)) {
    if (is_fake_ipv6(*v6)) {
      throw Error(ErrorKind::AddrNotAvailable, fmt::format("{} is a VPN fake-ip, not a real address", host));
    }
    co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v6(*v6), port)};
  }

  // 2. The answer cache.
  if (auto hit = dns_cache_lookup(host)) co_return with_port(*hit, port);

  auto s = settings();
  // A name that is not a valid DNS name is never put on the wire: its query
  // could not say what was asked.
  const bool valid_name = is_valid_dns_name(host);
  // Set when a resolver answered with fake-IP addresses only: the name is
  // then known to be taken over by a VPN client, which the final error says.
  bool fake_answer = false;
  // The first step that failed for want of this process's own descriptors or
  // memory: with no answer from any step, the resolution says so rather than
  // that the name has no addresses.
  std::optional<Error> shortage;
  const auto note = [&shortage](const Error& e) {
    if (!shortage && is_local_resource_error(e)) shortage = e;
  };

  // 3. UDP DNS on the physical adapter.
  if (valid_name && !s->dns_servers.empty()) {
    auto adapter = physical_adapter_snapshot();
    for (const auto& server : s->dns_servers) {
      std::vector<Ipv4> answer;
      try {
        answer = co_await udp_exchange(server, host, adapter, s->timeouts.udp_dns);
      } catch (const Error& e) {
        LOG_DEBUG(log::target::direct_exit, "DIRECT DNS {} failed for {}: {}", format_ipv4(server.ip), host, e.text());
        note(e);
        continue;
      }
      auto real = usable(answer);
      if (real.empty()) {
        fake_answer = fake_answer || has_fake(answer);
        continue;
      }
      dns_cache_store(host, real);
      co_return with_port(real, port);
    }
  }

  // 4. DNS over HTTPS on the physical adapter; its failures are dropped.
  if (valid_name && !s->doh_servers.empty()) {
    auto adapter = physical_adapter_snapshot();
    std::uint16_t id = new_query_id();
    std::string encoded = base64::encode(build_dns_query(id, host), base64::Alphabet::UrlSafe, false);
    std::vector<Ipv4> answer;
    for (const auto& server : s->doh_servers) {
      if (!adapter && !is_loopback_ipv4(server.ip)) continue;
      const Ipv4 local_ipv4 = adapter ? adapter->ipv4 : Ipv4{};
      const std::uint32_t if_index = adapter ? adapter->if_index : 0;
      try {
        auto got = co_await run_with_deadline(query_doh_direct(local_ipv4, if_index, server, encoded, id), s->timeouts.doh);
        if (got) answer = std::move(*got);
      } catch (const Error& e) {
        note(e);
      }
      if (!answer.empty()) break;
    }
    if (!answer.empty()) {
      auto real = usable(answer);
      if (!real.empty()) {
        dns_cache_store(host, real);
        co_return with_port(real, port);
      }
      fake_answer = fake_answer || has_fake(answer);
    }
  }

  // 5. The system resolver; its answers are filtered and never cached.
  if (!s->system_resolver) {
    if (fake_answer) {
      throw Error(ErrorKind::AddrNotAvailable,
                  fmt::format("no real addresses for {}: the DNS answer was a fake-IP address (198.18.0.0/15), refused",
                              host));
    }
    if (shortage) throw *shortage;
    throw Error(ErrorKind::Other,
                fmt::format("no addresses for {}: the system resolver is turned off (PELKO_PROXY_SYSTEM_RESOLVER)", host));
  }
  auto system = usable(co_await system_lookup(host, port));
  if (system.empty()) {
    throw Error(ErrorKind::AddrNotAvailable, fmt::format("no real addresses for {} (system DNS is fake-ip)", host));
  }
  co_return with_port(system, port);
}

}  // namespace pelko::direct_exit
