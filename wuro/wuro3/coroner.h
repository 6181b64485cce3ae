#pragma once
// The dying-gasp watcher: listens for IEEE 802.3 OAM Event Notifications
// that EPON ONUs send to the controller and keeps the MACs whose last one
// carried the Dying Gasp flag. The OLT asks it whether a deregistered ONU
// died, and tells it when a dead ONU shows up again.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/oam_sniffer.h"
#include "wuro/lib/orvik_lock.h"

namespace wuro {

// The receive thread of the Coroner: OAM Event Notifications (1904.2 subtype
// OAM, code 1) sent to this interface. Any thread; the Coroner owns it and
// stops it.
class Dpoe_Event_Sniffer_Thread final : public OAM_Sniffer_Thread {
 public:
  static constexpr const char* kName = "DPoE Event Sniffer";
  Dpoe_Event_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt_interface, int verbose = 0,
                            common::Clock::duration timeout = std::chrono::hours(1), common::Clock* clock = nullptr);
  ~Dpoe_Event_Sniffer_Thread() override { stop(); }

  void start_thread() { start(kName); }
  // Built from the interface's canonical MAC, never caller text.
  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  size_t receive_size() const override { return 128; }
};

// start, stop, finish: owner thread only. is_onu_dead, onu_is_alive and
// dead_onus: any thread (OLT workers), under my_lock, a 1 s try-lock.
class Coroner {
 public:
  static constexpr std::size_t kMaxDeadOnus = 4096;
  struct Options {
    std::shared_ptr<const MgmtInterface> mgmt_interface;  // shared: one value serves every thread
    int verbose = 0;
    // True for a MAC that is a link of a managed OLT; events from any other
    // sender are ignored. Called on the Coroner's thread.
    std::function<bool(const std::string& mac)> known_link;
    common::Clock* clock = nullptr;
    std::size_t max_dead = kMaxDeadOnus;
  };

  explicit Coroner(Options o);
  ~Coroner() { stop(); }
  Coroner(const Coroner&) = delete;
  Coroner& operator=(const Coroner&) = delete;

  // Starts the event sniffer and the watcher loop.
  void start();
  // Ask the loop to end; never blocks.
  void finish();
  // finish() and join (bounded by the loop's 1 s frame wait), then the sniffer.
  void stop();
  bool running() const { return thread_.running(); }

  // False for a MAC never seen dead, and when my_lock is busy.
  bool is_onu_dead(const std::string& mac);
  void onu_is_alive(const std::string& mac);
  std::vector<std::string> dead_onus();

  // One received frame, as the loop handles it.
  void handle_frame(ByteView frame);

 private:
  void run(std::stop_token st);
  common::Clock& clock() const { return o_.clock ? *o_.clock : common::default_clock(); }

  Options o_;
  OrvikLock my_lock_;
  std::vector<std::string> dead_;  // lower-case colon texts, under my_lock_
  std::mutex state_m_;
  std::condition_variable state_cv_;
  bool stopping_ = false;
  std::unique_ptr<Dpoe_Event_Sniffer_Thread> sniffer_;  // made and stopped on the owner thread
  common::OwnedThread thread_;
};

}  // namespace wuro
