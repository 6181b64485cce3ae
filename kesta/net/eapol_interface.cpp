/*
 * Carries EAPOL frames between the listener and the client sessions through two bounded queues on
 * one loop. A received frame is posted from the listener thread to the loop, queued, and passed to
 * the clients by rx_loop; an outgoing message is queued by tx_packet, and tx_loop builds the frame
 * and sends it through the listener. Both queues are made by the main task, so nothing is carried
 * before run(). close() empties them and wakes both loops, which then end.
 */
#include "kesta/net/eapol_interface.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "common/daemon_logging.h"
#include "kesta/codec/client_message.h"
#include "kesta/runtime/exception_text.h"
#include "kesta/runtime/kesta_time.h"

namespace kesta {

using namespace common::daemon_log;

namespace {

std::string iface_mac_at(const std::vector<uint8_t>& f, size_t at) {
  if (f.size() < at + 6) return "??";
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", f[at], f[at + 1], f[at + 2], f[at + 3], f[at + 4],
                     f[at + 5]);
}

// The length of an Ethernet header: two 6-byte addresses and a 2-byte type.
constexpr size_t kIfaceRelayOffset = 14;

}  // namespace

EapolInterface::EapolInterface(EapolClients& clients, asio::io_context& loop, std::string interface,
                               std::string controller_id, EapolListener::Down on_down, EapolInterfaceOptions opts)
    : clients_(clients),
      loop_(loop),
      interface_(std::move(interface)),
      controller_id_(std::move(controller_id)),
      prefix_(fmt::format("{}: Interface: {}", opts.log_prefix, interface_)) {
  EapolListenerOptions lo = opts.listener;
  if (lo.log_prefix.empty()) lo.log_prefix = prefix_;
  // The callback runs on the listener thread, so it only posts; the queues are touched on the loop
  // alone. It holds a weak pointer so that a pending frame does not count as an owner.
  listener_ = std::make_unique<EapolListener>(
      interface_,
      [this, alive = std::weak_ptr<int>(alive_)](std::vector<uint8_t> frame, int64_t when) {
        asio::post(loop_, [this, alive, frame = std::move(frame), when]() mutable {
          if (!alive.expired()) rx_packet(std::move(frame), when);
        });
      },
      std::move(on_down), std::move(lo));
  // Started last, since frames can arrive from here on and the callback uses the members set
  // above.
  listener_->start();
}

EapolInterface::~EapolInterface() {
  close();
  // The thread posts to the loop: it ends before the object goes.
  listener_->join();
  alive_.reset();
}

void EapolInterface::run() {
  asio::co_spawn(loop_, main_task(), asio::detached);
}

void EapolInterface::close() {
  // The exchange lets exactly one caller through, which is also why the plain listener_stopped_
  // needs no lock.
  if (closed_.exchange(true)) return;
  asio::post(loop_, [this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    if (rx_q_) {
      rx_q_->clear();
      // Wakes a loop suspended in take() with an empty result; without it the loop would stay
      // suspended on an empty queue.
      rx_q_->cancel_taker();
    }
    if (tx_q_) {
      tx_q_->clear();
      tx_q_->cancel_taker();
    }
  });
  if (!listener_stopped_) {
    listener_stopped_ = true;
    listener_->stop();
  }
}

asio::awaitable<void> EapolInterface::main_task() {
  rx_q_ = std::make_shared<LoopQueue<RxEntry>>(loop_.get_executor(), kEapolQueueSize);
  tx_q_ = std::make_shared<LoopQueue<EapolTxRequest>>(loop_.get_executor(), kEapolQueueSize);
  if (closed()) {
    task_done_ = true;
    co_return;
  }
  // Set before the loops are spawned because each counts down when it ends. The last one to end
  // marks the task done.
  tasks_left_ = 2;
  auto done = [this](std::exception_ptr) {
    if (--tasks_left_ == 0) {
      LOG_INFO("{}: Shutdown signalled", prefix_);
      task_done_ = true;
    }
  };
  asio::co_spawn(loop_, rx_loop(), done);
  asio::co_spawn(loop_, tx_loop(), done);
  co_return;
}

void EapolInterface::rx_packet(std::vector<uint8_t> frame, int64_t rx_time_ns) {
  if (closed() || !rx_q_) return;
  // Logged before the frame is moved into the queue, while its bytes are still there.
  LOG_INFO("{}: Rx received from client {}: {} bytes", prefix_, iface_mac_at(frame, 6), frame.size());
  // A full queue drops the new frame and keeps the older ones.
  if (!rx_q_->try_put(RxEntry{std::move(frame), rx_time_ns})) LOG_ERROR("{}: Rx Queue FULL", prefix_);
}

bool EapolInterface::tx_packet(EapolTxRequest request) {
  if (closed() || !tx_q_) return false;
  LOG_INFO("{}: EAPOL interface: tx packet: ({})", prefix_, 2);
  return tx_q_->try_put(std::move(request));
}

asio::awaitable<void> EapolInterface::rx_loop() {
  // A copy of the shared pointer keeps the queue alive while the coroutine is suspended on it.
  auto q = rx_q_;
  while (!closed()) {
    auto e = co_await LoopQueue<RxEntry>::take(q);
    // Empty means the wait was cancelled. closed() is tested again because close() may have run
    // during the suspension.
    if (!e || closed()) break;
    try {
      handle_rx(*e);
    } catch (...) {
      // Caught for each frame, so a malformed one is logged and dropped and the loop goes on.
      LOG_INFO("{}: Exception occurred: {}", prefix_, exception_text(std::current_exception()));
    }
  }
}

asio::awaitable<void> EapolInterface::tx_loop() {
  auto q = tx_q_;
  while (!closed()) {
    auto r = co_await LoopQueue<EapolTxRequest>::take(q);
    if (!r || closed()) break;
    try {
      handle_tx(*r);
    } catch (...) {
      LOG_INFO("{}: Exception occurred: {}", prefix_, exception_text(std::current_exception()));
    }
  }
}

void EapolInterface::handle_rx(const RxEntry& e) {
  const std::vector<uint8_t>& f = e.frame;
  const std::string mac = iface_mac_at(f, 6);
  // Only reported: a frame with an earlier time is still delivered, and its time becomes the new
  // reference.
  if (e.rx_time_ns < last_rx_ns_)
    LOG_ERROR("{}: eapol_interface.rx_packet {}: Queuing order failed. this packet rx {:.3f} before last frame", prefix_,
              mac, static_cast<double>(last_rx_ns_ - e.rx_time_ns) / 1e9);
  last_rx_ns_ = e.rx_time_ns;
  const double delay = static_cast<double>(get_time_ns() - e.rx_time_ns) / 1e9;
  // Only the source address, the block length and the EAPOL type: the
  // session that owns the frame parses it.
  if (f.size() < kIfaceRelayOffset + 4)
    throw std::out_of_range(fmt::format("Frame of {} bytes has no RelayData length", f.size()));
  // Big-endian, in 64 bits so that the sum below can't wrap. With a length of 5 the EAPOL header
  // starts at 19 and its type byte is at 20, so the frame needs at least 21 bytes.
  const uint64_t block = (uint64_t{f[14]} << 24) | (uint64_t{f[15]} << 16) | (uint64_t{f[16]} << 8) | f[17];
  const uint64_t type_at = kIfaceRelayOffset + block + 1;
  if (type_at >= f.size())
    throw std::out_of_range(fmt::format("Frame of {} bytes ends before its EAPOL header at {}", f.size(),
                                        kIfaceRelayOffset + block));
  // Type 1 is EAPOL-Start, the only frame that may create a session; others reach existing
  // sessions only.
  const bool start = f[type_at] == 1;
  LOG_DEBUG("{}: eapol_interface.rx_packet {}: {} bytes, queue delay: {:.6f}", prefix_, mac, f.size(), delay);
  clients_.deliver_to_client(mac, start, f, e.rx_time_ns);
}

void EapolInterface::handle_tx(const EapolTxRequest& r) {
  if (closed()) return;
  Parsed<MacAddress> src = MacAddress::from_string(controller_id_);
  Parsed<MacAddress> dst = MacAddress::from_string(r.key);
  // Either address failing to parse drops the message with a log line, since no Ethernet header
  // can be built.
  if (!src || !dst) {
    LOG_ERROR("{}: eapol_interface.tx_send: {}: no frame from controller id '{}'", prefix_, r.key, controller_id_);
    return;
  }
  const Bytes frame = ClientMessage::encapsulate_eap(src.value(), dst.value(), r.packet).build();
  LOG_DEBUG("{}: eapol_interface.tx_send: {} Rx: {} bytes", prefix_, r.key, frame.size());
  // A nonzero result is an errno value; the frame is logged as failed and not sent again.
  if (const int rc = listener_->send(frame); rc != 0)
    LOG_ERROR("{}: eapol_interface.tx_send: {}: {}", prefix_, r.key, std::strerror(rc));
}

}  // namespace kesta
