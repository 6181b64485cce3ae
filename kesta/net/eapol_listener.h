#pragma once
// The thread "EAPOL Listener": opens the EAPOL socket once the veth end is
// up and hands every frame, with its receive time, to the EAPOL interface
// on the interface's loop. It never keeps the process alive: when the end
// stays down, or the network goes down under it, it asks for shutdown.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"

namespace kesta {

class EapolSocket;

// Read once at construction. Plain value type.
struct EapolListenerOptions {
  std::string log_prefix;  // "{interface prefix}"; lines are "{prefix}: {message}"
  std::string sys_class_net = "/sys/class/net";
  int open_tries = 5;
  common::Clock::duration open_retry_wait = std::chrono::seconds(1);
  // Real time: the socket wait is the kernel's.
  std::chrono::milliseconds poll_wait{2000};
  common::Clock::duration error_pause = std::chrono::milliseconds(100);
  std::FILE* out = nullptr;  // the state prints; null: standard output
};

// start, stop, finish and the destructor: the owner's thread. send and
// socket_open: any thread.
class EapolListener {
 public:
  // Runs on the listener thread; must only hand the frame on (post it).
  using Deliver = std::function<void(std::vector<uint8_t> frame, int64_t rx_time_ns)>;
  // The interface is gone: the application is to shut down. Listener thread.
  using Down = std::function<void()>;

  EapolListener(std::string interface, Deliver deliver, Down on_down, EapolListenerOptions opts = {});
  // Stops and joins the thread.
  ~EapolListener();
  EapolListener(const EapolListener&) = delete;
  EapolListener& operator=(const EapolListener&) = delete;

  void start();
  // Logs "Listener Thread Stopped" and ends the thread soon (never blocks).
  void stop();
  // Logs "Listener Thread Halted" and ends the thread soon.
  void finish();
  // Waits for the thread to end.
  void join();

  // Sends on the socket: 0, or errno (ENOTCONN before it is open).
  int send(std::span<const uint8_t> frame);
  bool socket_open() const;
  bool shutting_down() const;
  const std::string& interface() const { return interface_; }

 private:
  void run(std::stop_token st);
  bool open_socket();
  void set_shutdown();
  bool pause(common::Clock::duration d);
  std::string line(const std::string& m) const;

  const std::string interface_;
  Deliver deliver_;
  Down on_down_;
  const EapolListenerOptions opts_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  // Shared with senders on the interface's loop, which may hold it for one
  // send while the thread closes it.
  std::shared_ptr<EapolSocket> socket_;
  int wake_fd_ = -1;  // eventfd: ends a socket wait at once on shutdown
  common::OwnedThread thread_;
};

}  // namespace kesta
