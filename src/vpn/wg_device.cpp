// The packet device: datagrams in and out in batches (recvmmsg, sendmmsg),
// the engine between them and the stack's queues.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "common/error.hpp"
#include "common/log.hpp"
#include "vpn/wg_tunnel.hpp"

namespace pelko::vpn {
namespace {

constexpr std::string_view kTarget = log::target::vpn_socks5;
// Room for the largest packet the engine can seal into one datagram.
constexpr std::size_t kSendSlot = WgEngine::encapsulated_size(TunnelDevice::kMaxDatagram - 1);
// Timers that can fall due at the same moment (a retry, a keepalive, ...).
constexpr int kTimerRounds = 4;
constexpr std::chrono::hours kLongestWait{1};

// Memory for `n` slots that the kernel pages in only where datagrams land.
std::unique_ptr<std::uint8_t[]> arena(std::size_t n) { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]); }

}  // namespace

// The batches of datagrams: one slot per datagram, a header per slot.
struct TunnelDevice::Batches {
  std::unique_ptr<std::uint8_t[]> rx = arena(kReceiveBatch * kMaxDatagram);
  std::array<mmsghdr, kReceiveBatch> rx_headers{};
  std::array<iovec, kReceiveBatch> rx_iov{};
  std::array<sockaddr_storage, kReceiveBatch> rx_from{};

  std::unique_ptr<std::uint8_t[]> tx = arena(kSendBatch * kSendSlot);
  std::array<mmsghdr, kSendBatch> tx_headers{};
  std::array<iovec, kSendBatch> tx_iov{};
  std::size_t tx_count = 0;

  explicit Batches(PeerEndpoint& to) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      rx_iov[i] = {rx.get() + i * kMaxDatagram, kMaxDatagram};
      rx_headers[i].msg_hdr.msg_iov = &rx_iov[i];
      rx_headers[i].msg_hdr.msg_iovlen = 1;
      rx_headers[i].msg_hdr.msg_name = &rx_from[i];
    }
    for (std::size_t i = 0; i < kSendBatch; ++i) {
      tx_iov[i].iov_base = tx.get() + i * kSendSlot;
      tx_headers[i].msg_hdr.msg_iov = &tx_iov[i];
      tx_headers[i].msg_hdr.msg_iovlen = 1;
      tx_headers[i].msg_hdr.msg_name = &to.address;
      tx_headers[i].msg_hdr.msg_namelen = to.length;
    }
  }

  std::span<const std::uint8_t> received(std::size_t i) const {
    return {rx.get() + i * kMaxDatagram, rx_headers[i].msg_len};
  }

  // Sends what the batch holds; a datagram the system refuses is dropped
  // (and logged when `log_failures`), the rest still go.
  void flush(int fd, bool log_failures) {
    std::size_t sent = 0;
    while (sent < tx_count) {
      const int n = ::sendmmsg(fd, &tx_headers[sent], static_cast<unsigned>(tx_count - sent), 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int error = n < 0 ? errno : EIO;
      if (error == EINTR) continue;
      if (log_failures) LOG_ERROR(kTarget, "[wg] udp send_to failed: {}", os_error_text(error));
      ++sent;
    }
    tx_count = 0;
  }

  // The next free send slot, sending the full batch first when needed.
  std::span<std::uint8_t> slot(int fd, bool log_failures) {
    if (tx_count == kSendBatch) flush(fd, log_failures);
    return {tx.get() + tx_count * kSendSlot, kSendSlot};
  }
  // The slot handed out last now holds a datagram of `size` bytes.
  void commit(std::size_t size) { tx_iov[tx_count++].iov_len = size; }
};

TunnelDevice::TunnelDevice(std::unique_ptr<WgEngine> engine, UniqueFd socket, PeerEndpoint endpoint)
    : endpoint_(endpoint), engine_(std::move(engine)), socket_(std::move(socket)) {
  batches_ = std::make_unique<Batches>(endpoint_);
}

TunnelDevice::~TunnelDevice() = default;

std::optional<std::vector<std::uint8_t>> TunnelDevice::receive() {
  if (inbound_.empty()) return std::nullopt;
  std::vector<std::uint8_t> packet = std::move(inbound_.front());
  inbound_.pop_front();
  return packet;
}

void TunnelDevice::transmit(std::span<const std::uint8_t> packet) { outbound_.emplace_back(packet.begin(), packet.end()); }

void TunnelDevice::handle_datagram(std::span<const std::uint8_t> datagram, const WgSource& source) {
  if (WgEngine::message_type(datagram) == WgMessage::Data) {
    // Decrypted straight into the packet the stack will take.
    std::vector<std::uint8_t> packet(WgEngine::decapsulated_size(datagram.size()));
    WgResult r = engine_->decapsulate(datagram, packet, source);
    if (r.outcome == WgOutcome::WriteToTunnelV4 || r.outcome == WgOutcome::WriteToTunnelV6) {
      packet.resize(r.data.size());
      inbound_.push_back(std::move(packet));
    }
  } else {
    // Handshake answers and cookie replies go out with the batch.
    WgResult r = engine_->decapsulate(datagram, batches_->slot(socket_.get(), false), source);
    if (r.outcome == WgOutcome::WriteToNetwork) batches_->commit(r.data.size());
  }
  if (engine_->staged_packets() > 0) seal_staged();
}

void TunnelDevice::seal_staged() {
  for (;;) {
    WgResult r = engine_->next_staged(batches_->slot(socket_.get(), true));
    if (r.outcome == WgOutcome::Done) return;
    if (r.outcome == WgOutcome::WriteToNetwork) batches_->commit(r.data.size());
  }
}

void TunnelDevice::encapsulate_outbound() {
  while (!outbound_.empty()) {
    const std::vector<std::uint8_t> packet = std::move(outbound_.front());
    outbound_.pop_front();
    WgResult r = engine_->encapsulate(packet, batches_->slot(socket_.get(), true));
    switch (r.outcome) {
      case WgOutcome::Done:
        break;
      case WgOutcome::Error:
        LOG_ERROR(kTarget, "[wg] encapsulate error for {}B IP packet: {}", packet.size(), wg_error_name(r.error));
        break;
      case WgOutcome::WriteToNetwork:
        batches_->commit(r.data.size());
        break;
      case WgOutcome::WriteToTunnelV4:
      case WgOutcome::WriteToTunnelV6:
        LOG_ERROR(kTarget, "[wg] encapsulate returned unexpected WriteToTunnel; packet dropped");
        break;
    }
  }
}

bool wg_receive_datagrams(TunnelDevice& device) {
  TunnelDevice::Batches& b = *device.batches_;
  for (auto& h : b.rx_headers) {
    h.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    h.msg_hdr.msg_flags = 0;
  }
  const int n = ::recvmmsg(device.socket_.get(), b.rx_headers.data(), TunnelDevice::kReceiveBatch, MSG_DONTWAIT,
                           nullptr);
  if (n <= 0) return false;
  std::lock_guard lock(device.engine_mutex_);
  for (int i = 0; i < n; ++i) {
    const msghdr& h = b.rx_headers[static_cast<std::size_t>(i)].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we take
    // Any sender: only the peer's keys open its datagrams. Its address
    // matters only under load (cookies, rate limits).
    device.handle_datagram(b.received(static_cast<std::size_t>(i)),
                           wg_source_of(b.rx_from[static_cast<std::size_t>(i)], h.msg_namelen));
  }
  b.flush(device.socket_.get(), false);
  return static_cast<std::size_t>(n) == TunnelDevice::kReceiveBatch;
}

void wg_send_queued_packets(TunnelDevice& device) {
  std::lock_guard lock(device.engine_mutex_);
  // Packets that waited for a session go before newer ones.
  if (device.engine_->staged_packets() > 0) device.seal_staged();
  device.encapsulate_outbound();
  device.batches_->flush(device.socket_.get(), true);
}

void wg_update_timers(TunnelDevice& device) {
  std::lock_guard lock(device.engine_mutex_);
  TunnelDevice::Batches& b = *device.batches_;
  for (int round = 0; round < kTimerRounds; ++round) {
    WgResult r = device.engine_->update_timers(b.slot(device.socket_.get(), false));
    if (r.outcome != WgOutcome::WriteToNetwork) break;
    b.commit(r.data.size());
  }
  b.flush(device.socket_.get(), false);
}

std::chrono::milliseconds wg_timer_wait(const TunnelDevice& device) {
  std::lock_guard lock(device.engine_mutex_);
  const std::chrono::nanoseconds due = device.engine_->next_timer();
  if (due >= kLongestWait) return kLongestWait;
  // Rounded up: waking before the timer is due would only spin.
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(due, std::chrono::nanoseconds(0)));
}

}  // namespace pelko::vpn
