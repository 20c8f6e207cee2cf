#pragma once
// The VPN worker's resolver: A and AAAA queries for the names that SOCKS5
// clients CONNECT to, asked of one server through the tunnel. It only builds
// and reads messages (direct_exit/dns_message) and keeps its query slots;
// its user moves the datagrams, supplies the time and serves the client a
// finished query wakes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip_address.hpp"
#include "direct_exit/dns_message.hpp"

namespace pelko::vpn {

using direct_exit::DnsType;

class DnsClient {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  static constexpr std::size_t kSlots = 64;

  struct Settings {
    IpEndpoint server;
    // Query ids; the system's random source when empty.
    std::function<std::uint16_t()> next_id;
    // A query is sent again 1, 2 and 4 seconds after the one before, and
    // fails when this much time has passed without an answer.
    std::chrono::milliseconds give_up{10'000};
  };
  // Sends a query; false when it cannot leave (the server is unreachable).
  using Send = std::function<bool(const IpEndpoint& server, std::span<const std::uint8_t> query)>;
  using Wake = std::function<void(std::uint64_t token)>;

  DnsClient(Settings settings, Send send, Wake wake);

  struct Start {
    std::optional<std::uint32_t> handle;
    std::string error;  // the reason when there is no handle
  };
  // Sends a query for `name` (one trailing '.' dropped; labels of 1 to 63
  // bytes, at most 255 bytes encoded). `token` is woken when it finishes.
  // Refused for an invalid name, with no free slot, or when the query
  // cannot be sent.
  Start start(std::string_view name, DnsType type, std::uint64_t token, TimePoint now);

  // A datagram that arrived for the resolver's socket. Only an answer from
  // the server to a pending query's id and question counts.
  void on_datagram(const IpEndpoint& from, std::span<const std::uint8_t> data);
  // Sends again what is due, fails what waited too long.
  void on_timers(TimePoint now);
  // When on_timers next has something to do.
  std::optional<TimePoint> next_due() const;

  struct Pending {};
  struct Failed {
    std::string reason;
  };
  using Result = std::variant<Pending, std::vector<IpAddress>, Failed>;
  // The query's outcome; reading a finished query frees its slot.
  Result result(std::uint32_t handle);
  void cancel(std::uint32_t handle);
  std::size_t in_use() const noexcept;

 private:
  struct Slot {
    bool used = false;
    std::uint32_t generation = 0;
    std::uint16_t id = 0;
    DnsType type = DnsType::A;
    std::uint64_t token = 0;
    std::string query;
    enum class Phase { Pending, Answered, Failed } phase = Phase::Pending;
    std::vector<IpAddress> answer;
    std::string reason;
    int sends = 0;
    TimePoint next_send{};
    TimePoint give_up{};
  };

  Slot* find(std::uint32_t handle);
  bool send(Slot& slot, TimePoint now);
  void finish(Slot& slot);

  Settings settings_;
  Send send_;
  Wake wake_;
  std::array<Slot, kSlots> slots_{};
};

}  // namespace pelko::vpn
