#pragma once
// The base of every receive thread: one raw socket with one kernel filter on
// the management interface, the receive loop that follows the interface's
// state, and a bounded queue of the frames it keeps.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/thread.h"
#include "wuro/lib/bytes.h"
#include "wuro/lib/interfaces.h"
#include "wuro/lib/lists.h"
#include "wuro/lib/sockets.h"

namespace wuro {

// Runs on the receive thread; true consumes the frame. Must not block.
using FrameRxCb = std::function<bool(const Bytes&)>;

// How a per-device transport reads its answers (the shared threads offer it).
// Any thread.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                                   const std::string& mac) = 0;
  virtual void addCallback(const std::string& mac, FrameRxCb handler) = 0;
  virtual void removeCallback(const std::string& mac) = 0;
  virtual void change_timeout_warnings(bool state = false) = 0;
  virtual void clear_timeout_warnings() = 0;
};

// The started thread is owned by this object: the destructor of the most
// derived class must call stop() (the loop uses its virtual functions).
// Public operations: any thread.
class OAM_Sniffer_Thread {
 public:
  struct Params {
    std::shared_ptr<const MgmtInterface> mgmt_interface;  // shared: one value serves every thread
    std::string target;                                   // peer MAC, or empty
    uint16_t etype = 0xA8C8;
    int verbose = 0;
    common::Clock::duration timeout = std::chrono::seconds(60);  // only shown in the start-up line
    FrameRxCb frame_rx_cb;
    common::Clock* clock = nullptr;  // null: the process default
  };

  explicit OAM_Sniffer_Thread(Params p);
  virtual ~OAM_Sniffer_Thread();
  OAM_Sniffer_Thread(const OAM_Sniffer_Thread&) = delete;
  OAM_Sniffer_Thread& operator=(const OAM_Sniffer_Thread&) = delete;

  // Starts the receive thread under the given kernel thread name.
  void start(const std::string& name);
  // Asks the loop to end at its next pass; never blocks.
  virtual void finish();
  // finish() and wait for the loop (bounded by the receive time-out).
  virtual void stop();
  bool running() const { return running_.load(); }
  // True once the socket is open and its filter attached (or refused).
  bool ready() const { return ready_.load(); }
  // Waits (on the clock) until ready or the thread gave up; false on time-out.
  bool wait_ready(common::Clock::duration timeout);

  bool _hdl_frame(Bytes frame);
  // The oldest kept frame, waiting up to timeout (zero or less: no wait).
  std::optional<Bytes> get_frames(common::Clock::duration timeout = std::chrono::seconds(3),
                                  bool frames_expected = true);
  void change_timeout_warnings(bool state = false);
  void clear_timeout_warnings();

  const std::string& name() const { return name_; }
  const std::string& target() const { return target_; }
  bool software_filtering() const { return software_filter_.load(); }
  const MgmtInterface& mgmt_interface() const { return *mgmt_; }

  // The kernel filter of this thread, built from the canonical interface MAC.
  virtual std::string filter_text() const = 0;
  // True drops the frame: with a kernel filter only the length is checked,
  // otherwise the kernel filter is repeated here.
  virtual bool _filter_frame(ByteView frame) const = 0;
  // Forces the software checks (as after a refused kernel filter).
  void use_software_filter(bool on) { software_filter_ = on; }

 protected:
  // Opens the socket and attaches filter_text(); a refused filter switches
  // the thread to software checks.
  virtual std::unique_ptr<SnifferSocket> _create_sock();
  // Hands a kept frame on; the base files it with _hdl_frame.
  virtual void dispatch(Bytes frame) { _hdl_frame(std::move(frame)); }
  virtual size_t receive_size() const { return 2000; }
  virtual void on_socket_ready(SnifferSocket&) {}
  // Threads that do not follow interface state (data streams) override this.
  virtual bool report_state_changes() const { return true; }
  // Off for threads that serve beside another one that already says it.
  void log_state_changes(bool on) { log_state_ = on; }

  // The expected-frames setting in force for one call.
  bool expect(bool per_call) const;
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }
  // Interface MAC as 6 bytes (zeros when unknown), for the software checks.
  const std::array<uint8_t, 6>& own_mac() const { return own_mac_; }
  int verbose() const { return verbose_; }

 private:
  void run(std::stop_token st);

  std::shared_ptr<const MgmtInterface> mgmt_;
  std::string target_;
  uint16_t etype_;
  int verbose_;
  common::Clock::duration timeout_;
  FrameRxCb frame_rx_cb_;
  common::Clock* clock_;
  std::array<uint8_t, 6> own_mac_{};
  std::string name_;

  std::atomic<bool> running_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> gave_up_{false};
  std::atomic<bool> software_filter_{false};
  bool log_state_ = true;  // set before start

  mutable std::mutex m_;  // frames_, frames_expected_
  std::condition_variable cv_;
  LimitedList<Bytes> frames_{50};
  std::optional<bool> frames_expected_;

  std::mutex state_m_;  // wakes the down-interface sleep on stop
  std::condition_variable state_cv_;
  common::OwnedThread thread_;
};

// Length-checked byte access for the software filters.
inline bool byte_is(ByteView f, size_t i, uint8_t v) { return i < f.size() && f[i] == v; }
inline bool dst_is(ByteView f, const std::array<uint8_t, 6>& mac) {
  return f.size() >= 6 && std::equal(mac.begin(), mac.end(), f.begin());
}
inline bool is_umt(ByteView f) { return byte_is(f, 12, 0xA8) && byte_is(f, 13, 0xC8); }

}  // namespace wuro
