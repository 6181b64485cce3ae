#pragma once
// The EAPOL interface: the receive queue between the listener thread and
// the client sessions, and the transmit queue of the sessions' EAP
// messages, sent as plain EAPOL frames to the subscriber.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesta/codec/eap.h"
#include "kesta/net/eapol_listener.h"
#include "kesta/runtime/loop_queue.h"

namespace kesta {

inline constexpr size_t kEapolQueueSize = 1024;

// A session's message for its subscriber: the EAP layer and the
// subscriber's MAC (lower-case colon text). Plain value type.
struct EapolTxRequest {
  EapPtr packet;
  std::string key;
};

// The client session manager as the interface sees it. Main loop.
class EapolClients {
 public:
  virtual ~EapolClients() = default;
  // Finds the subscriber's session, making it only when `create`, and hands
  // it the frame on the session's own loop. False: no session.
  virtual bool deliver_to_client(const std::string& key, bool create, std::vector<uint8_t> frame,
                                 int64_t rx_time_ns) = 0;
};

// The sending side of the interface as the sessions see it. tx_packet,
// run: the interface's loop; closed, close: any thread.
class EapolTransmitter {
 public:
  virtual ~EapolTransmitter() = default;
  virtual void run() = 0;
  virtual bool tx_packet(EapolTxRequest request) = 0;
  virtual bool closed() const = 0;
  virtual void close() = 0;
  virtual asio::io_context& event_loop() const = 0;
};

// Read once at construction. Plain value type.
struct EapolInterfaceOptions {
  std::string log_prefix;  // the client manager's prefix; lines are "{prefix}: Interface: {interface}: ..."
  EapolListenerOptions listener;
};

// close and closed: any thread. Everything else: the loop given (the main
// loop). The clients and the loop outlive the object.
class EapolInterface final : public EapolTransmitter {
 public:
  // Starts the listener at once. on_down: the listener's report that the
  // interface is gone (the listener thread).
  EapolInterface(EapolClients& clients, asio::io_context& loop, std::string interface, std::string controller_id,
                 EapolListener::Down on_down, EapolInterfaceOptions opts = {});
  ~EapolInterface() override;
  EapolInterface(const EapolInterface&) = delete;
  EapolInterface& operator=(const EapolInterface&) = delete;

  // Starts the main task, which makes the queues.
  void run() override;
  // A frame from the listener (posted to the loop).
  void rx_packet(std::vector<uint8_t> frame, int64_t rx_time_ns);
  // False when closed, before the queue exists or when it is full.
  bool tx_packet(EapolTxRequest request) override;
  bool closed() const override { return closed_.load(); }
  // Once: marks closed, ends the main task, empties both queues, stops the listener.
  void close() override;

  const std::string& interface() const { return interface_; }
  asio::io_context& event_loop() const override { return loop_; }
  EapolListener& eapol_listener() { return *listener_; }
  std::string log_prefix() const { return prefix_; }
  // The main task has ended (tests, shutdown).
  bool task_done() const { return task_done_.load(); }

 private:
  struct RxEntry {
    std::vector<uint8_t> frame;
    int64_t rx_time_ns = 0;
  };
  asio::awaitable<void> main_task();
  asio::awaitable<void> rx_loop();
  asio::awaitable<void> tx_loop();
  void handle_rx(const RxEntry& e);
  void handle_tx(const EapolTxRequest& r);

  EapolClients& clients_;
  asio::io_context& loop_;
  const std::string interface_;
  const std::string controller_id_;
  const std::string prefix_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> task_done_{false};
  bool listener_stopped_ = false;
  std::shared_ptr<LoopQueue<RxEntry>> rx_q_;
  std::shared_ptr<LoopQueue<EapolTxRequest>> tx_q_;
  int tasks_left_ = 0;
  int64_t last_rx_ns_ = 0;
  // What the object posts to its loop checks this first: a frame or a
  // close posted just before the object went finds it gone (same loop).
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<EapolListener> listener_;
};

}  // namespace kesta
