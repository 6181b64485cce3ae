#pragma once
// The shared receive threads of one management interface and the per-device
// stores they file frames into: PAXU per OLT, DPoE OAM and DPoE events per
// source MAC, OMCI per (OLT, ONU serial), Information PDUs per registered MAC,
// and 1904.2 Solicits and Hellos. Receive threads only file frames: they never
// wait on a device's store, and a full store drops.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wuro/lib/oam_sniffer.h"

namespace wuro {

class FanoutGroup;

// Six address bytes packed into a key; nullopt for text that is not a MAC
// ("aa:bb:cc:dd:ee:ff", or twelve hex digits, in either letter case).
std::optional<uint64_t> mac_key(const std::string& mac);
uint64_t mac_key(ByteView six_bytes);
std::string mac_from_key(uint64_t key);
// The MAC in the form mac_from_key gives; all zeros for text that is not one.
inline std::string canonical_mac_or_zero(const std::string& mac) {
  auto k = mac_key(mac);
  return k ? mac_from_key(*k) : "00:00:00:00:00:00";
}

// Frame handlers of one kind of store, by key (an OLT or ONU MAC, an ONU
// serial). A handler runs on the receive thread without the table's lock, so
// it may call back into its store. Removing one waits until a call of it in
// progress on another thread has returned, since its owner frees what the
// handler uses right after; called from inside the handler itself, it
// returns at once. Any thread.
template <class Key>
class HandlerTable {
 public:
  // Registers or replaces k's handler (an empty one removes it, without waiting).
  void set(const Key& k, FrameRxCb handler) {
    std::lock_guard g(m_);
    if (handler) handlers_[k] = std::make_shared<const FrameRxCb>(std::move(handler));
    else handlers_.erase(k);
  }
  void remove(const Key& k) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lk(m_);
    handlers_.erase(k);
    idle_.wait(lk, [&] {
      return std::none_of(running_.begin(), running_.end(),
                          [&](const Call& c) { return c.key == k && c.thread != self; });
    });
  }
  // Offers the frame to k's handler; true when it consumed the frame.
  bool offer(const Key& k, const Bytes& frame) {
    std::shared_ptr<const FrameRxCb> h;
    const auto self = std::this_thread::get_id();
    {
      std::lock_guard g(m_);
      auto it = handlers_.find(k);
      if (it == handlers_.end()) return false;
      h = it->second;
      running_.push_back({k, self});
    }
    struct Done {
      HandlerTable& t;
      const Key& k;
      std::thread::id self;
      ~Done() { t.finished(k, self); }
    } done{*this, k, self};
    return (*h)(frame);
  }
  bool has(const Key& k) const {
    std::lock_guard g(m_);
    return handlers_.count(k) != 0;
  }

 private:
  struct Call {
    Key key;
    std::thread::id thread;
  };
  void finished(const Key& k, std::thread::id self) {
    {
      std::lock_guard g(m_);
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](const Call& c) { return c.key == k && c.thread == self; });
      if (it != running_.end()) running_.erase(it);
    }
    idle_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable idle_;
  // Shared: a call in progress keeps the handler it started with while a
  // new one replaces it.
  std::unordered_map<Key, std::shared_ptr<const FrameRxCb>> handlers_;
  std::vector<Call> running_;
};

// Per-device stores are created for outside frames; this many at most per
// kind, so a flood of invented source addresses cannot grow memory.
inline constexpr size_t kMaxDeviceStores = 4096;

// One OLT's PAXU frames. Any thread.
class OltPaxuQueue {
 public:
  static constexpr size_t kMaxFrames = 50;
  OltPaxuQueue(std::string address, common::Clock* clock);

  // Receive thread: offers the frame to the handler, else queues it (a full
  // queue drops it with one WARNING per run of drops).
  void hdl_frame(Bytes frame);
  std::optional<Bytes> get_frame(common::Clock::duration timeout = std::chrono::seconds(3));
  void add_rx_cb(FrameRxCb handler);
  // Waits for a call of the handler in progress (see HandlerTable).
  void remove_rx_cb();
  // Discards every queued frame; returns how many.
  size_t clear();
  size_t size() const;
  uint64_t dropped() const;
  const std::string& address() const { return address_; }

 private:
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }
  const std::string address_;
  common::Clock* clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> frames_;
  HandlerTable<int> rx_cb_;  // one handler, key 0
  uint64_t dropped_ = 0;
  bool warned_full_ = false;
};

// One OLT's OMCI frames, per ONU serial. Any thread.
class OltOmciQueue {
 public:
  static constexpr size_t max_q_len = 10;
  static constexpr size_t kMaxEvents = 50;
  OltOmciQueue(std::string address, common::Clock* clock);

  void hdl_frame(const std::string& serial, Bytes frame);
  // The response with that transaction id (any, when none is given); see the
  // ordering rules in the implementation.
  std::optional<Bytes> get_frame(const std::string& serial, common::Clock::duration timeout = std::chrono::seconds(3),
                                 std::optional<uint16_t> trans_id = std::nullopt);
  void add_rx_cb(const std::string& serial, FrameRxCb handler);
  // Waits for a call of the handler in progress (see HandlerTable).
  void remove_rx_cb(const std::string& serial);
  // Asynchronous messages cut to the OMCI payload (from byte 15); cleared.
  std::vector<Bytes> get_events(const std::string& serial);
  void drop_events(const std::string& serial);
  std::vector<uint16_t> pending_trans_ids(const std::string& serial) const;
  const std::string& address() const { return address_; }

 private:
  struct PerOnu {
    LimitedList<Bytes> responses{max_q_len};
    LimitedList<Bytes> events{kMaxEvents};
    bool flag = false;
  };
  PerOnu* onu_locked(const std::string& serial, bool create);
  common::Clock& clock() const { return clock_ ? *clock_ : common::default_clock(); }

  const std::string address_;
  common::Clock* clock_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<std::string, PerOnu> onus_;
  HandlerTable<std::string> handlers_;
};

// Shared-thread construction arguments.
struct SharedSnifferParams {
  std::shared_ptr<const MgmtInterface> mgmt_interface;  // shared by every thread of the interface
  uint16_t etype = 0xA8C8;
  int verbose = 0;
  common::Clock* clock = nullptr;
  // Receive threads of "PAXU Global"; 0: half the cores, at most 2.
  int paxu_receive_threads = 0;
};

// "PAXU Global": the frame source of the PAXU transports. With several
// receive threads each OLT's frames keep to one of them (a fanout group), so
// they are filed in order while OLTs are served side by side. Any thread.
class Global_Paxu_Sniffer_Thread final : public OAM_Sniffer_Thread, public FrameSource {
 public:
  Global_Paxu_Sniffer_Thread(const SharedSnifferParams& p, bool allow_data_stream);
  ~Global_Paxu_Sniffer_Thread() override;
  void finish() override;
  void stop() override;
  // The receive threads in use (known once ready).
  int receive_threads() const;

  void addCallback(const std::string& olt_mac, FrameRxCb handler) override;
  void removeCallback(const std::string& olt_mac) override;
  std::optional<Bytes> chk_for_frames(const std::string& olt_mac,
                                      common::Clock::duration timeout = std::chrono::seconds(3));
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& mac_addr) override;
  // As get_frame_from_addr, for a queue the caller already holds (a
  // transport keeps its OLT's queue rather than look it up per frame); `mac`
  // names the OLT in messages.
  std::optional<Bytes> get_frame_from_queue(OltPaxuQueue& q, common::Clock::duration timeout, bool frames_expected,
                                            const std::string& mac);
  void change_timeout_warnings(bool state = false) override { OAM_Sniffer_Thread::change_timeout_warnings(state); }
  void clear_timeout_warnings() override { OAM_Sniffer_Thread::clear_timeout_warnings(); }
  // The OLT's queue, or null when it has none. Queues stay once made, so a
  // holder never waits on one the receive thread no longer fills.
  std::shared_ptr<OltPaxuQueue> queue(const std::string& olt_mac) const;
  bool allowDataStream() const { return allow_ds_; }

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  void dispatch(Bytes frame) override;
  std::unique_ptr<SnifferSocket> _create_sock() override;
  void on_socket_ready(SnifferSocket&) override;

 private:
  class Member;
  bool drops(ByteView f, bool software) const;
  const bool allow_ds_;
  const SharedSnifferParams params_;
  const int threads_;
  std::shared_ptr<FanoutGroup> fanout_;  // null with one thread
  // Made by this thread's loop before it is ready; stopped with it.
  std::vector<std::unique_ptr<Member>> members_;
  mutable std::mutex members_m_;
  // Shared by the receive threads' look-ups; a new OLT takes it alone.
  mutable std::shared_mutex m_;
  // Shared: a transport keeps its OLT's queue while the thread files into it.
  std::unordered_map<uint64_t, std::shared_ptr<OltPaxuQueue>> olts_;
};

// The receive thread of one OLT's PAXU transport when the interface has no
// shared PAXU thread: frames from that OLT only, into its own queue. Any
// thread; the transport that made it owns it and stops it.
class Paxu_Sniffer_Thread final : public OAM_Sniffer_Thread, public FrameSource {
 public:
  struct Options {
    std::shared_ptr<const MgmtInterface> mgmt_interface;  // shared: one value serves every thread
    std::string target;                                   // the OLT MAC
    uint16_t etype = 0xA8C8;
    int verbose = 0;
    common::Clock::duration timeout = std::chrono::hours(10);  // only shown in the start-up line
    bool allow_data_stream = false;
    FrameRxCb frame_rx_cb;
    common::Clock* clock = nullptr;
  };
  explicit Paxu_Sniffer_Thread(Options o);
  ~Paxu_Sniffer_Thread() override { stop(); }

  // Starts the thread under "<olt mac> PAXU" (cut to 15 bytes by the kernel).
  void start_thread() { start(target() + " PAXU"); }

  void hdl_frame(Bytes frame) { queue_.hdl_frame(std::move(frame)); }
  std::optional<Bytes> get_frame(common::Clock::duration timeout = std::chrono::seconds(3)) {
    return queue_.get_frame(timeout);
  }
  void add_rx_cb(FrameRxCb handler) { queue_.add_rx_cb(std::move(handler)); }
  void remove_rx_cb() { queue_.remove_rx_cb(); }
  size_t clear() { return queue_.clear(); }
  std::optional<Bytes> get_frames(common::Clock::duration timeout = std::chrono::seconds(3),
                                  bool frames_expected = true);

  // FrameSource, for this thread's OLT only.
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& mac) override;
  void addCallback(const std::string& mac, FrameRxCb handler) override;
  void removeCallback(const std::string& mac) override;
  void change_timeout_warnings(bool state = false) override { OAM_Sniffer_Thread::change_timeout_warnings(state); }
  void clear_timeout_warnings() override { OAM_Sniffer_Thread::clear_timeout_warnings(); }

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  void dispatch(Bytes frame) override { queue_.hdl_frame(std::move(frame)); }

 private:
  const bool allow_ds_;
  std::array<uint8_t, 6> olt_mac_{};
  OltPaxuQueue queue_;
};

// "DPoE Global": the frame source of the DPoE transports. Any thread.
class Global_Dpoe_Sniffer_Thread final : public OAM_Sniffer_Thread, public FrameSource {
 public:
  static constexpr size_t kFramesPerMac = 5;
  explicit Global_Dpoe_Sniffer_Thread(const SharedSnifferParams& p);
  ~Global_Dpoe_Sniffer_Thread() override { stop(); }

  void addCallback(const std::string& mac, FrameRxCb handler) override;
  void removeCallback(const std::string& mac) override;
  std::optional<Bytes> chk_for_frames(const std::string& mac);
  void clear_frames_from_addr(const std::string& mac);
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& mac_addr) override;
  // The oldest frame from that MAC (a mac_key), waiting up to `timeout`
  // (none: no wait); quiet on a time-out. Only an arrival from that MAC
  // wakes the wait.
  std::optional<Bytes> next_frame(uint64_t mac, common::Clock::duration timeout);
  void clear_frames(uint64_t mac);
  void change_timeout_warnings(bool state = false) override { OAM_Sniffer_Thread::change_timeout_warnings(state); }
  void clear_timeout_warnings() override { OAM_Sniffer_Thread::clear_timeout_warnings(); }

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  void dispatch(Bytes frame) override;

 private:
  // One MAC's frames with a wake-up of its own, so an answer wakes only the
  // thread that waits for that ONU.
  struct MacFrames {
    std::mutex m;
    std::condition_variable cv;
    LimitedList<Bytes> frames{kFramesPerMac};
  };
  std::shared_ptr<MacFrames> entry(uint64_t mac, bool create);

  HandlerTable<uint64_t> handlers_;
  std::mutex m_;  // the map only; each entry locks its own frames
  // Shared: a waiter keeps its entry while the map changes. Entries stay
  // once made (at most kMaxDeviceStores), so a waiter never waits on one
  // that the receive thread no longer fills.
  std::unordered_map<uint64_t, std::shared_ptr<MacFrames>> frames_;
  bool warned_full_ = false;
};

// "Global DPoE Events": Event Notification PDUs per source MAC. Any thread.
class Global_Dpoe_Event_Sniffer_Thread final : public OAM_Sniffer_Thread {
 public:
  static constexpr size_t kEventsPerMac = 50;
  explicit Global_Dpoe_Event_Sniffer_Thread(const SharedSnifferParams& p);
  ~Global_Dpoe_Event_Sniffer_Thread() override { stop(); }

  void addCallback(const std::string& mac, FrameRxCb handler);
  void removeCallback(const std::string& mac);
  std::vector<Bytes> get_events(const std::string& mac);
  void discard_events(const std::string& mac);

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  void dispatch(Bytes frame) override;

 private:
  HandlerTable<uint64_t> handlers_;
  std::mutex m_;
  std::unordered_map<uint64_t, LimitedList<Bytes>> events_;
  bool warned_full_ = false;
};

// "OMCI Global": the frame source of the OMCI transports. Any thread.
class Global_Omci_Sniffer_Thread final : public OAM_Sniffer_Thread {
 public:
  explicit Global_Omci_Sniffer_Thread(const SharedSnifferParams& p);
  ~Global_Omci_Sniffer_Thread() override { stop(); }

  void addCallback(const std::string& serial, FrameRxCb handler, const std::string& olt_mac);
  void removeCallback(const std::string& serial, const std::string& olt_mac);
  std::optional<Bytes> chk_for_frames(const std::string& serial, const std::string& olt_mac,
                                      common::Clock::duration timeout = std::chrono::seconds(3),
                                      std::optional<uint16_t> trans_id = std::nullopt);
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& serial, const std::string& olt_mac,
                                           std::optional<uint16_t> trans_id = std::nullopt);
  std::vector<Bytes> get_events(const std::string& serial, const std::string& olt_mac);
  void drop_events(const std::string& serial, const std::string& olt_mac);
  std::shared_ptr<OltOmciQueue> queue(const std::string& olt_mac, bool create = false);

  // ONU serial of an OMCI frame: vendor id (bytes 15-18) and the serial
  // number (bytes 19-22) as 8 lower-case hex digits; "" when too short.
  static std::string frame_serial(ByteView frame);
  static std::optional<uint16_t> frame_trans_id(ByteView frame);

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  void dispatch(Bytes frame) override;
  size_t receive_size() const override { return 128; }

 private:
  const SharedSnifferParams params_;
  std::mutex m_;
  // Shared with the OMCI transports that read from them.
  std::unordered_map<uint64_t, std::shared_ptr<OltOmciQueue>> olts_;
  bool warned_full_ = false;
};

// "INFO Global": the latest Information PDU of each registered MAC. Any thread.
class Global_Info_Sniffer_Thread final : public OAM_Sniffer_Thread {
 public:
  explicit Global_Info_Sniffer_Thread(const SharedSnifferParams& p);
  ~Global_Info_Sniffer_Thread() override { stop(); }

  // Counted: a MAC is kept while any start has no matching stop.
  void start_listening(const std::string& mac);
  void stop_listening(const std::string& mac);
  void clear_frames_from_addr(const std::string& mac);
  std::optional<Bytes> chk_for_frames(const std::string& mac);
  std::optional<Bytes> get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                           const std::string& mac_addr);

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  void dispatch(Bytes frame) override;

 private:
  struct Listened {
    int listeners = 0;
    std::optional<Bytes> frame;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Listened> latest_;
};

// "UMT Broadcast": 1904.2 Solicits and Hellos. Any thread.
class Umt_Discovery_Sniffer_Thread final : public OAM_Sniffer_Thread {
 public:
  static constexpr size_t kMaxSolicits = 50;
  static constexpr size_t kMaxHellos = 1024;
  explicit Umt_Discovery_Sniffer_Thread(const SharedSnifferParams& p);
  ~Umt_Discovery_Sniffer_Thread() override { stop(); }

  std::optional<Bytes> get_solicit_frame();
  // The oldest Hello, or the oldest from that source.
  std::optional<Bytes> get_hello_frame(const std::string& src_addr = "");

  std::string filter_text() const override;
  bool _filter_frame(ByteView frame) const override;

 protected:
  void dispatch(Bytes frame) override;
  void on_socket_ready(SnifferSocket& s) override;

 private:
  std::mutex m_;
  LimitedList<Bytes> solicits_{kMaxSolicits};
  LimitedList<Bytes> hellos_{kMaxHellos};
};

// The PAXU codec-table cache lives with the PAXU protocol; the sniffers keep
// the one instance so that every OLT of the interface shares it.
class SharedPaxuLookup {
 public:
  virtual ~SharedPaxuLookup() = default;
};

// One per management interface; holds the shared transmit socket and the
// shared threads (started on first use, stopped by cleanup or destruction).
// Any thread.
class GlobalSniffers {
 public:
  GlobalSniffers(std::shared_ptr<const MgmtInterface> mgmt_interface, uint16_t etype = 0xA8C8, int verbose = 0,
                 std::shared_ptr<SharedPaxuLookup> lookup = nullptr, common::Clock* clock = nullptr);
  ~GlobalSniffers();
  GlobalSniffers(const GlobalSniffers&) = delete;
  GlobalSniffers& operator=(const GlobalSniffers&) = delete;

  std::shared_ptr<TransmitSocket> get_socket();
  void close_socket();
  std::shared_ptr<SharedPaxuLookup> get_paxu_decode_encode_lookup() const { return lookup_; }

  std::shared_ptr<Global_Paxu_Sniffer_Thread> get_paxu_sniffer(bool allow_data_stream = false);
  void drop_paxu_sniffer();
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> get_dpoe_oam_sniffer();
  void drop_dpoe_oam_sniffer();
  bool subscribe_dpoe_events(const std::string& mac);
  bool unsubscribe_dpoe_events(const std::string& mac);
  std::vector<Bytes> get_dpoe_events(const std::string& mac);
  std::shared_ptr<Global_Omci_Sniffer_Thread> get_omci_sniffer();
  void drop_omci_sniffer();
  std::vector<Bytes> get_omci_events(const std::string& serial, const std::string& olt_mac);
  bool unsubscribe_omci_events(const std::string& serial, const std::string& olt_mac);
  std::shared_ptr<Global_Info_Sniffer_Thread> get_info_sniffer();
  void listen_for_info_frames(const std::string& mac);
  void stop_listening_for_info_frames(const std::string& mac);
  std::shared_ptr<Umt_Discovery_Sniffer_Thread> get_discovery_sniffer();
  void cleanup();
  // For the "PAXU Global" thread started next (0: the default).
  void set_paxu_receive_threads(int n);

  int paxu_count() const;
  int dpoe_count() const;
  int dpoe_event_count() const;
  int omci_count() const;
  const MgmtInterface& mgmt_interface() const { return *params_.mgmt_interface; }

 private:
  template <class T, class... A>
  std::shared_ptr<T> lazy_start(std::shared_ptr<T>& slot, const char* name, const char* created_msg, A&&... args);

  SharedSnifferParams params_;
  std::shared_ptr<SharedPaxuLookup> lookup_;
  mutable std::mutex m_;
  std::shared_ptr<TransmitSocket> socket_;  // shared with the senders that send on it
  // Shared: transports keep the thread they read from; cleanup stops it and
  // forgets it here, and the object goes when its last reader does.
  std::shared_ptr<Global_Paxu_Sniffer_Thread> paxu_;
  std::shared_ptr<Global_Dpoe_Sniffer_Thread> dpoe_;
  std::shared_ptr<Global_Dpoe_Event_Sniffer_Thread> dpoe_events_;
  std::shared_ptr<Global_Omci_Sniffer_Thread> omci_;
  std::shared_ptr<Global_Info_Sniffer_Thread> info_;
  std::shared_ptr<Umt_Discovery_Sniffer_Thread> umt_;
  int paxu_count_ = 0, dpoe_count_ = 0, dpoe_event_count_ = 0, omci_count_ = 0;
};

}  // namespace wuro
