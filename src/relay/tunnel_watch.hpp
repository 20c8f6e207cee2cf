#pragma once
// The watch over the end of each tunnel (common/half_close.hpp says what
// bounds it). Each event-loop thread looks at its tunnels every
// look_period(limit), with one timer while it has any: a look reads the
// kernel's view of the client's connection and the queues toward both
// sides, and cuts a tunnel whose bound has run out. The relay itself only
// counts its bytes and says when it has passed an end on.
//
// Tunnels whose client's connection has ended with nothing waiting or
// moving toward it are also counted over the whole process: when one more
// would pass the most that may be held, the one of them that started last is
// cut, on its own thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/half_close.hpp"
#include "relay/tunnel.hpp"
#include "upstream/upstream.hpp"

namespace pelko::relay {

struct EndedClient;

class TunnelWatch {
 public:
  using Clock = TunnelEndClock::Clock;

  // Watches the tunnel between `client` and `target` from the calling
  // thread's looks. The directions count their bytes in `up` (client to
  // target) and `down`; all of these, and `settings`, outlive the watch.
  TunnelWatch(boost::asio::ip::tcp::socket& client, upstream::UpstreamStream& target, const std::uint64_t& up,
              const std::uint64_t& down, const TunnelSettings& settings, boost::asio::any_io_executor executor);
  ~TunnelWatch();
  TunnelWatch(const TunnelWatch&) = delete;
  TunnelWatch& operator=(const TunnelWatch&) = delete;

  // A direction has passed its source's end of stream on (client_to_target:
  // the client's end).
  void passed_end(bool client_to_target);
  // Cuts the tunnel: both connections are reset and closed, so the relay's
  // waits end with errors. Only the first cut counts.
  void cut(TunnelCut why) noexcept;
  TunnelCut cut_reason() const noexcept { return cut_; }
  // The text the cut is logged with.
  std::string cut_text() const;

  // One look, from the thread's watch.
  void look(Clock::time_point now);
  // Whether, at the last look, the client's connection had ended while the
  // tunnel did not count among those with nothing moving toward their
  // client (its download moves, or it has not been looked at long enough):
  // the thread then looks more often (kEndedClientLook).
  bool ended_uncounted() const noexcept { return client_ended_ && !counted_ && cut_ == TunnelCut::None; }

 private:
  // Counts the tunnel among those whose client has ended with nothing
  // waiting or moving toward it, or takes it out.
  void count_idle_client(bool idle);

  boost::asio::ip::tcp::socket& client_;
  upstream::UpstreamStream& target_;
  const std::uint64_t& up_;
  const std::uint64_t& down_;
  const TunnelSettings& settings_;
  boost::asio::any_io_executor executor_;
  std::uint64_t order_;  // when the tunnel started: a lower one came first
  TunnelEndClock clock_;
  bool up_passed_ = false;
  bool down_passed_ = false;
  bool probing_ = false;  // keep-alive probes turned on for the client
  bool client_ended_ = false;  // at the last look
  TunnelCut cut_ = TunnelCut::None;
  // Its place among the process's tunnels whose client has ended with
  // nothing moving toward it (made at the first count, kept for the
  // tunnel's life), and whether it holds the place now.
  std::shared_ptr<EndedClient> ended_;
  bool counted_ = false;
};

}  // namespace pelko::relay
