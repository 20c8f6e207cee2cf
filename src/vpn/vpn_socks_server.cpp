// The VPN worker's start-up: the tunnel, the interface addresses, the
// listener, the address written back into the worker record, and then the
// event loop (vpn_socks_loop.cpp) for the rest of the process's life.

#include "vpn/vpn_socks_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/memory_trim.hpp"
#include "proxy_storage/vpn_worker_config.hpp"
#include "vpn/vpn_socks_loop.hpp"

namespace pelko::vpn {

namespace {

constexpr auto kTarget = log::target::vpn_socks5;

std::string os_text(int code) { return Error::os(code).text(); }

// The diagnostic form of an optional text: None or Some("...").
std::string debug_optional(const std::optional<std::string>& value) {
  // Only quotes and backslashes are escaped, so the value can be read unambiguously inside the
  // quotes.
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// Takes an optional leading plus, then decimal digits in 0..255. Trailing text such as "24x"
// leaves p short of the end and is rejected, and "+-5" parses to -5 and is rejected too. The
// caller narrows the range to the family's maximum.
std::optional<int> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size() || value < 0 || value > 255) return std::nullopt;
  return value;
}

// Puts the listener's port and URL into the worker record. Failures are only logged, and start-up
// goes on either way.
void write_back(std::uint16_t port, const std::string& id, const std::optional<std::string>& config_path) {
  auto change = [port](proxy_storage::VpnWorkerConfig& r) {
    r.local_port = port;
    r.local_url = "socks5://127.0.0.1:" + std::to_string(port);
  };
  std::optional<proxy_storage::VpnWorkerConfig> record;
  bool from_path = false;
  if (config_path) {
    auto read = proxy_storage::read_vpn_worker_config_file(*config_path);
    if (read.ok()) {
      from_path = true;
      record = read.value();
    }
  }
  // The record is looked up by id when no path was given, or when the file at the path could not
  // be read.
  if (!record) record = proxy_storage::load_vpn_worker_config(id);
  if (!record) {
    LOG_ERROR(kTarget, "[vpn-worker] Could not load worker config for write-back (id={}, path={})", id,
              debug_optional(config_path));
    return;
  }
  std::optional<std::string> failure;
  if (from_path) {
    if (!proxy_storage::patch_vpn_worker_config_file(*config_path, change)) failure = "the record could not be updated";
  } else if (config_path) {
    change(*record);
    auto w = proxy_storage::write_vpn_worker_config_file(*record, *config_path);
    if (!w.ok()) failure = w.error().text();
  } else if (!proxy_storage::patch_vpn_worker_config(id, change)) {
    failure = "the record could not be updated";
  }
  if (failure) {
    LOG_ERROR(kTarget, "[vpn-worker] Failed to write back local_url to config: {} (path={})", *failure,
              debug_optional(config_path));
  }
}

}  // namespace

VpnResult<std::vector<InterfaceAddress>> parse_interface_addresses(std::string_view text) {
  std::vector<InterfaceAddress> out;
  std::size_t start = 0;
  // Using <= means the piece after the last comma (or the whole text, if there is no comma) is
  // read. After that, start moves past the end and the loop stops. "a, b," yields a, b and an
  // empty piece, which is skipped.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const std::size_t slash = piece.find('/');
    const std::string_view address_text = text::trim(piece.substr(0, slash));
    auto address = IpAddress::parse(address_text);
    if (!address) return VpnError::invalid_config("Invalid IP address: " + std::string(address_text));
    // Without a slash, the prefix is the full length: 32 for IPv4, 128 for IPv6.
    InterfaceAddress a{*address, static_cast<std::uint8_t>(address->v6 ? 128 : 32)};
    if (slash != std::string_view::npos) {
      std::string_view rest = piece.substr(slash + 1);
      const std::string_view prefix_text = rest.substr(0, rest.find('/'));
      auto prefix = parse_prefix(text::trim(prefix_text));
      if (!prefix || *prefix > (address->v6 ? 128 : 32)) {
        return VpnError::invalid_config("Invalid prefix length: " + std::string(prefix_text));
      }
      a.prefix = static_cast<std::uint8_t>(*prefix);
    }
    out.push_back(a);
  }
  // Reached when the text is empty or holds only commas and spaces.
  if (out.empty()) return VpnError::invalid_config("No interface address in: " + std::string(text));
  return out;
}

IpAddress default_gateway(const IpAddress& address) {
  IpAddress g = address;
  if (g.v6) {
    g.bytes[14] = 0;
    g.bytes[15] = 1;
  } else {
    g.bytes[3] = 1;
  }
  return g;
}

IpAddress choose_dns_server(const std::optional<std::string>& dns) {
  if (dns) {
    auto parsed = IpAddress::parse(text::trim(*dns));
    // An IPv6 or unparsable setting falls back to the fixed resolver without any log.
    if (parsed && !parsed->v6) return *parsed;
  }
  return *IpAddress::parse(kFallbackDnsServer);
}

std::vector<std::uint8_t> build_vpn_socks5_udp_header(const IpEndpoint& source, std::span<const std::uint8_t> payload) {
  // 22 bytes cover the largest header: 3 reserved bytes, ATYP, 16 IPv6 bytes and 2 port bytes. The
  // vector is then shrunk to the length actually written.
  std::vector<std::uint8_t> out(22 + payload.size());
  out.resize(write_vpn_socks5_udp_datagram(source, payload, out));
  return out;
}

namespace {

struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// The SOCKS5 listener on 127.0.0.1 (port 0: one the system chooses).
VpnResult<Listener> open_listener(std::uint16_t port) {
  Listener out;
  // The socket is non-blocking because the single-threaded event loop accepts from it. If
  // SO_REUSEADDR fails below, that failure is ignored.
  out.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (out.fd.get() < 0) return VpnError::connection("Failed to bind SOCKS5 listener: " + os_text(errno));
  const int one = 1;
  ::setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  // Connections beyond the loop's max_clients wait in this backlog of 1024.
  if (::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(out.fd.get(), 1024) != 0) {
    return VpnError::connection("Failed to bind SOCKS5 listener: " + os_text(errno));
  }
  socklen_t len = sizeof local;
  // Reads back the port actually bound, which is the one the system chose when port was 0.
  if (::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return VpnError::connection("Failed to get local addr: " + os_text(errno));
  }
  out.port = ntohs(local.sin_port);
  return out;
}

// The interface's addresses, and a default route for each family through
// the gateway of its last address.
std::optional<VpnError> configure_stack(NetStack& stack, const std::vector<InterfaceAddress>& addresses) {
  // If the stack refuses an address, start-up aborts with InvalidConfig carrying the stack's text.
  // Routes are set only after the addresses are accepted.
  if (auto e = stack.set_addresses(addresses)) return VpnError::invalid_config("Unusable interface address: " + *e);
  for (const auto& a : addresses) {
    const auto gateway = default_gateway(a.address);
    if (a.address.v6) {
      stack.set_default_route_v6(gateway);
    } else {
      stack.set_default_route_v4(gateway);
    }
  }
  return std::nullopt;
}

}  // namespace

// The order matters. The record is written back only after the loop exists and the stack is
// configured, so it names a port only when serving is about to begin. The DNS server is set and
// the trimmer started just before run, which never returns.
VpnError run_vpn_socks5_server(const WireGuardConfig& config, std::uint16_t port, const std::string& id,
                               const std::optional<std::string>& config_path, const VpnServerSettings& settings) {
  auto device = start_wireguard_tunnel(config, settings.tunnel);
  if (!device.ok()) return device.error();
  auto addresses = parse_interface_addresses(config.address);
  if (!addresses.ok()) return addresses.error();
  auto listener = open_listener(port);
  if (!listener.ok()) return listener.error();
  // The port is read before the listener's descriptor is moved into the loop.
  const std::uint16_t listener_port = listener.value().port;
  std::unique_ptr<VpnSocksLoop> loop;
  // The loop's constructor can throw Error. Here that becomes a connection failure instead of
  // escaping the worker.
  try {
    loop = std::make_unique<VpnSocksLoop>(std::move(device).value(), std::move(listener.value().fd), listener_port,
                                          settings.loop);
  } catch (const Error& e) {
    return VpnError::connection("Failed to start the event loop: " + e.text());
  }
  if (auto e = configure_stack(loop->stack(), addresses.value())) return *e;
  write_back(listener_port, id, config_path);
  LOG_INFO(kTarget, "[vpn-worker] SOCKS5 server listening on 127.0.0.1:{}", listener_port);
  loop->set_dns_server(IpEndpoint{choose_dns_server(config.dns), 53});
  // Memory a peak of clients used goes back to the system once they are gone.
  if (auto trimmer = platform::start_heap_trimmer(); !trimmer) {
    LOG_WARN(kTarget, "[vpn-worker] Heap memory is not given back after peaks: {}", trimmer.error().text());
  }
  loop->run();
}

}  // namespace pelko::vpn
