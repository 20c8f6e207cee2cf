/*
 * Brings up the tunnel's network side: it parses the configured keys and endpoint, opens a UDP
 * socket bound to the wildcard address of the endpoint's family, and runs the first handshake on
 * that socket with blocking receives bounded by SO_RCVTIMEO. start_wireguard_tunnel chains these
 * steps, and each step returns its error early. Only after the handshake succeeds does it switch
 * the socket to non-blocking and hand the engine, socket and endpoint to a TunnelDevice. The
 * handshake relies on receive timeouts, so it has to run before O_NONBLOCK is set; on success it
 * sets the timeout back to zero.
 */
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
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace pelko::vpn {
namespace {

constexpr std::string_view kTarget = log::target::vpn_socks5;
// Every UDP datagram fits: nothing the peer sends is cut short.
constexpr std::size_t kDatagramBufferSize = TunnelDevice::kMaxDatagram;

// The tunnel socket's buffers: every connection through the tunnel shares
// this one socket, and hundreds of them can have a window of data on the way
// at once. The system's default (about 200 KiB) holds a few dozen datagrams,
// so a loop that falls behind for a moment (a slow turn, a busy machine)
// loses bursts, and every loss costs a connection behind the tunnel a
// retransmission timeout that doubles with each further loss. Where the
// system allows (CAP_NET_ADMIN) the limit of net.core.rmem_max does not
// apply; elsewhere the socket gets as much as that limit lets it have.
constexpr int kSocketBuffer = 8 << 20;

void enlarge_buffers(int fd) {
  // For each direction it tries the forced option first. When that fails, as it does without the
  // privilege, it falls back to the plain option, which the system caps at its configured limit. A
  // failure of the plain call is ignored, and the socket keeps its default size.
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

VpnResult<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits the milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
  // 500000. A zero timeval means SO_RCVTIMEO waits without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return VpnError::connection(os_error_text(errno));
  }
  return {};
}

bool send_datagram(int fd, const PeerEndpoint& to, std::span<const std::uint8_t> data, int* error) {
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. The errno goes back through `error`, so
  // the caller can build its own message.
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
  // Splitting at the last ':' keeps a bracketed IPv6 address whole: "[fd00::1]:51820" gives host
  // "fd00::1" and port "51820".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return true;
}

}  // namespace

bool PeerEndpoint::matches(const sockaddr_storage& from, socklen_t from_length) const noexcept {
  // The families must agree before either struct is read. The length checks keep a short address
  // from being read as a longer struct. For IPv6 only the port and address bytes are compared.
  if (from.ss_family != family()) return false;
  if (family() == AF_INET && from_length >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&from);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6 && from_length >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&from);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

WgSource wg_source_of(const sockaddr_storage& from, socklen_t from_length) noexcept {
  // An unknown family, or a length too short for its family, leaves the source as
  // default-constructed.
  WgSource source;
  if (from.ss_family == AF_INET && from_length >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    std::memcpy(source.address.data(), &a->sin_addr, 4);
    source.address_length = 4;
    // The port is turned to host byte order, while the address bytes stay in network order.
    source.port = ntohs(a->sin_port);
  } else if (from.ss_family == AF_INET6 && from_length >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    std::memcpy(source.address.data(), &a->sin6_addr, 16);
    source.address_length = 16;
    source.port = ntohs(a->sin6_port);
  }
  return source;
}

std::string PeerEndpoint::to_string() const {
  // INET6_ADDRSTRLEN is large enough for the text of either family. Any other family gives "?".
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
  // The text is decoded straight into the key's storage. On a wrong length the key is cleared
  // before the error returns, so the decoded bytes do not stay in it.
  const base64::SecretDecode decoded = base64::decode_secret(text, key);
  if (!decoded.ok()) return VpnError::invalid_config("Invalid key encoding: " + decoded.error);
  if (decoded.length != crypto::kKeySize) {
    key.clear();
    return VpnError::invalid_config(fmt::format("Invalid key length: {} (expected 32)", decoded.length));
  }
  return key;
}

VpnResult<std::unique_ptr<WgEngine>> create_wireguard_tunnel(const WireGuardConfig& config, WgEngineOptions options) {
  // Each key is decoded in turn, and the first failure returns. The preshared key is optional and
  // stays as constructed when it is absent.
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
  // The port must be one to five decimal digits and at most 65535. These checks run before stoul,
  // so stoul only ever sees digits that fit: "65536" and "+1" fail, while "0" passes.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (port_number = std::stoul(port)) > 65535) {
    return failed("invalid port value");
  }
  addrinfo hints{};
  // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses, in its own order. The loop
  // below takes the first entry of either family that fits.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno rather than in the resolver's code.
    std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return failed("failed to lookup address information: " + why);
  }
  PeerEndpoint endpoint;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // endpoint.length stays 0 when no entry qualifies, and the check after freeaddrinfo reports
    // that case.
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
  // SOCK_CLOEXEC keeps the socket from being inherited across exec.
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
  // The zeroed address has port 0, so the system picks the local port.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), length) != 0) {
    return VpnError::connection("Failed to create UDP socket: " + os_error_text(errno));
  }
  // Enlarging the buffers is best effort; its failures never fail the socket.
  enlarge_buffers(fd.get());
  return fd;
}

namespace {

// How one attempt's wait for the answer ended.
struct AttemptEnd {
  enum Kind { Session, Failed, TimedOut } kind;
  std::string text;  // the engine's error name, or the system's time-out text
};

// One handshake attempt after its initiation went out: waits until
// `deadline` for the datagrams of the endpoint and hands them to the engine
// until it holds a session. Datagrams from anyone else are not looked at.
VpnResult<AttemptEnd> await_session(WgEngine& engine, int socket, const PeerEndpoint& endpoint,
                                    std::chrono::steady_clock::time_point deadline) {
  // Both buffers are allocated once per attempt and reused for each datagram; 64 KiB is enough for
  // any UDP datagram.
  std::vector<std::uint8_t> buffer(kDatagramBufferSize);
  std::vector<std::uint8_t> output(kDatagramBufferSize);
  bool resent = false;
  // The first turn keeps the timeout the caller set. Later turns shorten it to what is left of the
  // deadline, rounded up, so 0.3 ms left still waits 1 ms.
  for (bool first = true;; first = false) {
    if (!first) {
      // The rest of this attempt's time, not a fresh timeout per datagram.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // An expired deadline reports EAGAIN's text, the same text as a receive that timed out.
      if (left.count() <= 0) return AttemptEnd{AttemptEnd::TimedOut, os_error_text(EAGAIN)};
      if (auto r = set_receive_timeout(socket, left); !r) {
        return VpnError::connection("Failed to set timeout: " + r.error().text());
      }
    }
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        ::recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // A receive timeout, or any other receive error, ends the attempt as timed out with the
    // system's text.
    if (n < 0) return AttemptEnd{AttemptEnd::TimedOut, os_error_text(errno)};
    // Datagrams from other senders are skipped without reaching the engine, but they still use up
    // the attempt's time.
    if (!endpoint.matches(from, from_length)) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    WgResult answer = engine.decapsulate(datagram, output, wg_source_of(from, from_length));
    // An engine error ends this attempt at once; the caller then goes on to its next attempt.
    if (answer.outcome == WgOutcome::Error) return AttemptEnd{AttemptEnd::Failed, std::string(wg_error_name(answer.error))};
    int error = 0;
    // Whatever the engine asks to send goes to the endpoint before the session check, so it is not
    // lost when the attempt ends here.
    if (answer.outcome == WgOutcome::WriteToNetwork && !send_datagram(socket, endpoint, answer.data, &error)) {
      return VpnError::connection("Failed to send response: " + os_error_text(error));
    }
    if (engine.has_session()) return AttemptEnd{AttemptEnd::Session, {}};
    // At most one resend per attempt, so repeated cookie replies cannot make it send again and
    // again. After the resend the loop keeps waiting against the same deadline.
    if (WgEngine::message_type(datagram) == WgMessage::CookieReply && !resent) {
      // The peer is under load: the initiation again, now with its mac2.
      resent = true;
      WgResult init = engine.format_handshake_initiation(output, true);
      if (init.outcome == WgOutcome::WriteToNetwork && !send_datagram(socket, endpoint, init.data, &error)) {
        return VpnError::connection("Failed to send handshake: " + os_error_text(error));
      }
    }
  }
}

}  // namespace

VpnResult<void> wireguard_handshake_with_retries(WgEngine& engine, int socket, const PeerEndpoint& endpoint,
                                                 const HandshakeSettings& settings) {
  // A zero timeout would make the receives wait forever, so at least 1 ms is used.
  const auto timeout = std::max(settings.attempt_timeout, std::chrono::milliseconds(1));
  if (auto r = set_receive_timeout(socket, timeout); !r) {
    return VpnError::connection("Failed to set timeout: " + r.error().text());
  }
  std::string last_error = "no handshake attempt completed";
  std::vector<std::uint8_t> buffer(WgEngine::kMinOutput);
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    // The buffer is zeroed before each initiation so that no bytes of the previous one remain.
    std::fill(buffer.begin(), buffer.end(), 0);
    WgResult init = engine.format_handshake_initiation(buffer, false);
    int error = 0;
    // An outcome that is neither a datagram to send nor an error sends nothing, and the attempt
    // still waits for an answer.
    if (init.outcome == WgOutcome::WriteToNetwork) {
      if (!send_datagram(socket, endpoint, init.data, &error)) {
        return VpnError::connection("Failed to send handshake: " + os_error_text(error));
      }
    } else if (init.outcome == WgOutcome::Error) {
      return VpnError::tunnel(fmt::format("Handshake initiation failed: {}", wg_error_name(init.error)));
    }
    // await_session may have shortened the socket's timeout during the previous attempt, so from
    // the second attempt on the full timeout is set again.
    if (attempt > 1) {
      if (auto r = set_receive_timeout(socket, timeout); !r) {
        return VpnError::connection("Failed to set timeout: " + r.error().text());
      }
    }
    auto end = await_session(engine, socket, endpoint, std::chrono::steady_clock::now() + timeout);
    if (!end) return end.error();
    switch (end->kind) {
      case AttemptEnd::Session:
        // Zero clears SO_RCVTIMEO, so the socket's receives wait without limit until it is made
        // non-blocking.
        if (auto r = set_receive_timeout(socket, std::chrono::milliseconds(0)); !r) {
          return VpnError::connection("Failed to clear timeout: " + r.error().text());
        }
        return {};
      // A failed or timed-out attempt moves on to the next one; only a session or a socket error
      // leaves the loop early. A failure is always logged, a timeout only when more attempts
      // follow.
      case AttemptEnd::Failed:
        last_error = "handshake response error: " + end->text;
        LOG_WARN(kTarget, "[vpn-worker] Handshake attempt {}/{} failed: {}", attempt, settings.attempts, last_error);
        break;
      case AttemptEnd::TimedOut:
        last_error = "timeout: " + end->text;
        if (attempt < settings.attempts) {
          LOG_WARN(kTarget, "[vpn-worker] Handshake attempt {}/{} timed out: {}, retrying", attempt, settings.attempts,
                   end->text);
        }
        break;
    }
  }
  // With attempts at zero or below, no attempt runs and the default last_error is reported.
  return VpnError::connection(fmt::format("Handshake failed after {} attempts: {}", settings.attempts, last_error));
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
  // The flags are read first so that O_NONBLOCK is added to them rather than replacing them. A
  // failed read is reported the same way as a failed write.
  const int flags = ::fcntl(socket.value().get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.value().get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return VpnError::connection("Failed to set non-blocking: " + os_error_text(errno));
  }
  LOG_INFO(kTarget, "[vpn-worker] WireGuard handshake completed");
  return std::make_unique<TunnelDevice>(std::move(engine.value()), std::move(socket.value()), endpoint.value());
}

}  // namespace pelko::vpn
