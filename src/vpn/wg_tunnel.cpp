#include "vpn/wg_tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"

namespace pelko::vpn {
namespace {

constexpr std::string_view kTarget = log::target::vpn_socks5;
constexpr std::size_t kDatagramBufferSize = 2048;

VpnResult<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return VpnError::connection(os_error_text(errno));
  }
  return {};
}

bool send_datagram(int fd, const PeerEndpoint& to, std::span<const std::uint8_t> data, int* error) {
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.address),
                       to.length);
  if (n < 0) {
    *error = errno;
    return false;
  }
  return true;
}

// "host:port" split at the last ':' ("[v6]:port" loses its brackets).
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return true;
}

// The address and port of a sender, as bytes.
std::span<const std::uint8_t> address_bytes(const sockaddr_storage& from, socklen_t length) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&from);
  if (from.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    // Port and address sit next to each other after the family field.
    return {base + offsetof(sockaddr_in, sin_port), sizeof(in_port_t) + sizeof(in_addr)};
  }
  if (from.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    // Port, flow information (zero as received) and address.
    return {base + offsetof(sockaddr_in6, sin6_port), offsetof(sockaddr_in6, sin6_scope_id) - offsetof(sockaddr_in6, sin6_port)};
  }
  return {};
}

}  // namespace

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PeerEndpoint::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "?";
}

VpnResult<crypto::Key> decode_wireguard_key(std::string_view text) {
  crypto::Key key;
  KeyTextDecode decoded = decode_key_text(text, key);
  if (!decoded.ok()) return VpnError::invalid_config("Invalid key encoding: " + decoded.error);
  if (decoded.length != crypto::kKeySize) {
    key.clear();
    return VpnError::invalid_config(fmt::format("Invalid key length: {} (expected 32)", decoded.length));
  }
  return key;
}

VpnResult<std::unique_ptr<WgEngine>> create_wireguard_tunnel(const WireGuardConfig& config, WgEngineOptions options) {
  WgPeerKeys keys;
  auto private_key = decode_wireguard_key(config.private_key);
  if (!private_key) return private_key.error();
  keys.private_key = private_key.value();
  auto public_key = decode_wireguard_key(config.public_key);
  if (!public_key) return public_key.error();
  keys.peer_public = public_key.value().bytes;
  if (config.preshared_key) {
    auto psk = decode_wireguard_key(*config.preshared_key);
    if (!psk) return psk.error();
    keys.preshared_key = psk.value();
  }
  keys.persistent_keepalive = config.persistent_keepalive;
  return std::make_unique<WgEngine>(keys, std::move(options));
}

VpnResult<PeerEndpoint> resolve_wireguard_endpoint(const WireGuardConfig& config) {
  const std::string& text = config.endpoint;
  auto failed = [&](std::string_view why) {
    return VpnError::connection(fmt::format("Failed to resolve endpoint '{}': {}", text, why));
  };
  std::string host, port;
  if (!split_host_port(text, host, port)) return failed("invalid socket address");
  unsigned long port_number = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (port_number = std::stoul(port)) > 65535) {
    return failed("invalid port value");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return failed("failed to lookup address information: " + why);
  }
  PeerEndpoint endpoint;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof endpoint.address) {
      std::memcpy(&endpoint.address, ai->ai_addr, ai->ai_addrlen);
      endpoint.length = ai->ai_addrlen;
      break;
    }
  }
  ::freeaddrinfo(list);
  if (endpoint.length == 0) return VpnError::connection("No addresses found for endpoint: " + text);
  return endpoint;
}

VpnResult<UniqueFd> open_wireguard_socket(const PeerEndpoint& endpoint) {
  // The wildcard address of the endpoint's own family, so that IPv6 peers work too.
  const int family = endpoint.family() == AF_INET6 ? AF_INET6 : AF_INET;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return VpnError::connection("Failed to create UDP socket: " + os_error_text(errno));
  sockaddr_storage any{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), length) != 0) {
    return VpnError::connection("Failed to create UDP socket: " + os_error_text(errno));
  }
  return fd;
}

VpnResult<void> wireguard_handshake_with_retries(WgEngine& engine, int socket, const PeerEndpoint& endpoint,
                                                 const HandshakeSettings& settings) {
  const auto timeout = std::max(settings.attempt_timeout, std::chrono::milliseconds(1));
  if (auto r = set_receive_timeout(socket, timeout); !r) {
    return VpnError::connection("Failed to set timeout: " + r.error().text());
  }
  std::string last_error = "no handshake attempt completed";
  std::vector<std::uint8_t> buffer(kDatagramBufferSize);
  std::vector<std::uint8_t> output(kDatagramBufferSize);
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    std::fill(buffer.begin(), buffer.end(), 0);
    WgResult init = engine.format_handshake_initiation(buffer, false);
    int error = 0;
    if (init.outcome == WgOutcome::WriteToNetwork) {
      if (!send_datagram(socket, endpoint, init.data, &error)) {
        return VpnError::connection("Failed to send handshake: " + os_error_text(error));
      }
    } else if (init.outcome == WgOutcome::Error) {
      return VpnError::tunnel(fmt::format("Handshake initiation failed: {}", wg_error_name(init.error)));
    }

    std::fill(buffer.begin(), buffer.end(), 0);
    ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      const std::string why = os_error_text(errno);
      last_error = "timeout: " + why;
      if (attempt < settings.attempts) {
        LOG_WARN(kTarget, "[vpn-worker] Handshake attempt {}/{} timed out: {}, retrying", attempt, settings.attempts,
                 why);
      }
      continue;
    }
    std::fill(output.begin(), output.end(), 0);
    WgResult answer = engine.decapsulate(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                                         output);
    if (answer.outcome == WgOutcome::Error) {
      last_error = fmt::format("handshake response error: {}", wg_error_name(answer.error));
      LOG_WARN(kTarget, "[vpn-worker] Handshake attempt {}/{} failed: {}", attempt, settings.attempts, last_error);
      continue;
    }
    if (answer.outcome == WgOutcome::WriteToNetwork && !send_datagram(socket, endpoint, answer.data, &error)) {
      return VpnError::connection("Failed to send response: " + os_error_text(error));
    }
    if (auto r = set_receive_timeout(socket, std::chrono::milliseconds(0)); !r) {
      return VpnError::connection("Failed to clear timeout: " + r.error().text());
    }
    return {};
  }
  return VpnError::connection(fmt::format("Handshake failed after {} attempts: {}", settings.attempts, last_error));
}

TunnelDevice::TunnelDevice(std::unique_ptr<WgEngine> engine, UniqueFd socket, PeerEndpoint endpoint)
    : endpoint_(endpoint),
      engine_(std::move(engine)),
      socket_(std::move(socket)),
      datagram_buffer_(kDatagramBufferSize),
      output_buffer_(kDatagramBufferSize) {}

std::optional<std::vector<std::uint8_t>> TunnelDevice::receive() {
  if (inbound_.empty()) return std::nullopt;
  std::vector<std::uint8_t> packet = std::move(inbound_.front());
  inbound_.pop_front();
  return packet;
}

void TunnelDevice::transmit(std::span<const std::uint8_t> packet) { outbound_.emplace_back(packet.begin(), packet.end()); }

bool TunnelDevice::send_to_peer(std::span<const std::uint8_t> datagram, int* error) {
  return send_datagram(socket_.get(), endpoint_, datagram, error);
}

void wg_receive_datagrams(TunnelDevice& device) {
  auto& buffer = device.datagram_buffer_;
  for (;;) {
    // The sender is not checked: only the peer's keys open its datagrams. Its
    // address only binds the cookies the engine hands out when under load.
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(device.socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;
    std::lock_guard lock(device.engine_mutex_);
    WgResult r = device.engine_->decapsulate(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), device.output_buffer_,
        address_bytes(from, from_length));
    int error = 0;
    switch (r.outcome) {
      case WgOutcome::WriteToNetwork:
        device.send_to_peer(r.data, &error);
        break;
      case WgOutcome::WriteToTunnelV4:
      case WgOutcome::WriteToTunnelV6:
        device.inbound_.emplace_back(r.data.begin(), r.data.end());
        break;
      case WgOutcome::Done:
      case WgOutcome::Error:
        break;
    }
  }
}

void wg_send_queued_packets(TunnelDevice& device) {
  while (!device.outbound_.empty()) {
    std::vector<std::uint8_t> packet = std::move(device.outbound_.front());
    device.outbound_.pop_front();
    auto& out = device.output_buffer_;
    if (out.size() < packet.size() + 256) out.resize(packet.size() + 256);
    std::lock_guard lock(device.engine_mutex_);
    WgResult r = device.engine_->encapsulate(packet, out);
    int error = 0;
    switch (r.outcome) {
      case WgOutcome::Done:
        break;
      case WgOutcome::Error:
        LOG_ERROR(kTarget, "[wg] encapsulate error for {}B IP packet: {}", packet.size(), wg_error_name(r.error));
        break;
      case WgOutcome::WriteToNetwork:
        if (!device.send_to_peer(r.data, &error)) {
          LOG_ERROR(kTarget, "[wg] udp send_to failed: {}", os_error_text(error));
        }
        break;
      case WgOutcome::WriteToTunnelV4:
      case WgOutcome::WriteToTunnelV6:
        LOG_ERROR(kTarget, "[wg] encapsulate returned unexpected WriteToTunnel — bug?");
        break;
    }
  }
}

void wg_update_timers(TunnelDevice& device) {
  std::lock_guard lock(device.engine_mutex_);
  WgResult r = device.engine_->update_timers(device.output_buffer_);
  int error = 0;
  if (r.outcome == WgOutcome::WriteToNetwork) device.send_to_peer(r.data, &error);
}

VpnResult<std::unique_ptr<TunnelDevice>> start_wireguard_tunnel(const WireGuardConfig& config,
                                                                TunnelSettings settings) {
  auto endpoint = resolve_wireguard_endpoint(config);
  if (!endpoint) return endpoint.error();
  auto engine = create_wireguard_tunnel(config, std::move(settings.engine));
  if (!engine) return engine.error();
  auto socket = open_wireguard_socket(endpoint.value());
  if (!socket) return socket.error();
  if (auto r = wireguard_handshake_with_retries(*engine.value(), socket.value().get(), endpoint.value(),
                                                settings.handshake);
      !r) {
    return r.error();
  }
  const int flags = ::fcntl(socket.value().get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.value().get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return VpnError::connection("Failed to set non-blocking: " + os_error_text(errno));
  }
  LOG_INFO(kTarget, "[vpn-worker] WireGuard handshake completed");
  return std::make_unique<TunnelDevice>(std::move(engine.value()), std::move(socket.value()), endpoint.value());
}

}  // namespace pelko::vpn
