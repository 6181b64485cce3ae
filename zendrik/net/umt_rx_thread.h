#pragma once
// The receive thread "Sniffer": waits on the UMT socket and, with
// authentication on, the authenticator socket; parses every frame, applies
// the admission limits to new subscribers, stamps each admitted frame with
// its receive time and queues it for the dispatch loop.
//
// Construction, start and stop: the owner (the bridge). The sockets are
// opened by start() and live until the object goes; other threads send on
// them (Sock::send). The limits N and T: written by the listener thread (the
// CNTL-CFG callback), read by the receive thread and the dispatch loop.

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/thread.h"
#include "zendrik/net/admission.h"
#include "zendrik/net/receive_queue.h"
#include "zendrik/net/sock.h"

namespace zendrik {

class UmtMongo;
class MongoChangeListener;

// Read once at construction. Plain value type.
struct UmtRxOptions {
  std::string interface;            // OLT-facing
  std::string interface_namespace;  // "" = the process's own
  std::string auth_interface;       // the relay's veth end <p>umt
  bool auth = false;
  std::string controller_id;        // MAC text
  int64_t max_cpes_allowed = 0;     // N
  common::Clock::duration max_cpe_time{};  // T
};

class UmtRxThread {
 public:
  static constexpr common::Clock::duration kReadyWait = std::chrono::milliseconds(100);
  static constexpr common::Clock::duration kDownSleep = std::chrono::seconds(1);

  // Registers the CNTL-CFG callback with the listener when one is given.
  // The database, listener and queue must outlive this object; the listener
  // is stopped before it goes.
  UmtRxThread(UmtMongo* db, MongoChangeListener* listener, UmtRxOptions opts, ReceiveQueue& queue,
              common::Clock& clock);
  ~UmtRxThread();
  UmtRxThread(const UmtRxThread&) = delete;
  UmtRxThread& operator=(const UmtRxThread&) = delete;

  // Opens the UMT socket inside the interface's namespace and, with Auth,
  // the authenticator socket in the process's own; then starts the thread.
  // Throws SockError when a socket cannot be opened or bound.
  void start();
  // The loop ends within one readiness wait; joins the thread.
  void stop();

  // Valid once start() returned; the authenticator socket only with Auth.
  UmtSock* umt_sock() const { return umt_.get(); }
  AuthSock* auth_sock() const { return auth_.get(); }

  int64_t max_cpes_allowed() const { return n_.load(); }
  common::Clock::duration max_cpe_time() const { return common::Clock::duration(t_.load()); }

  // The UMT_RX_CNTL_CFG callback: takes the controller's throttling limits
  // from a CNTL-CFG document and mirrors changes into CNTL-ENGINE-STATE.
  void on_cntl_cfg(const nlohmann::ordered_json& doc);

  // Loop passes finished; lets tests wait for the thread to have looked.
  uint64_t passes() const { return passes_.load(); }

 private:
  void run(std::stop_token st);
  void pass(std::stop_token& st, IntfState& previous);
  void handle(Sock& from, bool umt);
  bool sleep(std::stop_token& st, common::Clock::duration d);

  UmtMongo* db_;
  const UmtRxOptions opts_;
  ReceiveQueue& queue_;
  common::Clock& clock_;
  std::unique_ptr<UmtSock> umt_;
  std::unique_ptr<AuthSock> auth_;
  std::atomic<int64_t> n_;
  std::atomic<int64_t> t_;  // nanoseconds
  AdmissionList admission_;  // receive thread only
  std::array<uint8_t, kReceiveBufferSize + 4> buf_{};  // room for a restored tag
  std::atomic<uint64_t> passes_{0};
  std::mutex m_;
  std::condition_variable cv_;
  common::OwnedThread thread_;
};

}  // namespace zendrik
