#pragma once
// Device emulator: plays OLTs and ONUs on the far end of a veth pair. It owns
// a raw socket inside its own network namespace, receives every frame, records
// it, hands it to the devices it plays (each with its own MAC and protocol
// personalities) and sends what they answer. Frames are built here by hand,
// never with the library's encoders, so the emulator cannot prove the library
// right by agreeing with itself.
//
// Emulator: any thread (the receive and timer threads are internal).
// Personalities run on a receive thread, their delayed jobs on the timer thread.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/thread.h"
#include "testing/emulator/request_log.h"

namespace testkit::emu {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

Mac parse_mac(const std::string& text);  // "aa:bb:cc:dd:ee:ff"; throws std::invalid_argument
std::string mac_text(const Mac& m);
Bytes from_hex(const std::string& hex);  // blanks ignored; throws std::invalid_argument
std::string to_hex(const Bytes& b);      // "aa bb cc"

// Zero bytes up to 60, the Ethernet minimum before the FCS: a real device's
// MAC pads every frame it sends, a raw socket on a veth pair does not.
inline constexpr size_t kMinFrame = 60;
inline void pad_frame(Bytes& frame) {
  if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
}

// Raw-socket receive that keeps VLAN tags: a veth hands the outer tag of a
// frame to AF_PACKET readers in PACKET_AUXDATA only, not in the data.
bool enable_tag_auxdata(int fd);  // false with errno
// One frame into buf (cap bytes, of which the last 4 stay free for the tag),
// with the stripped outer tag put back behind the MACs. Returns the frame's
// length or recvmsg's result; *pkttype gets the packet type (PACKET_OUTGOING...).
ssize_t recv_frame(int fd, uint8_t* buf, size_t cap, int* pkttype);

struct Frame {
  Bytes bytes;
  std::chrono::steady_clock::time_point at;
  Mac dst() const;
  Mac src() const;
  uint16_t ethertype() const;  // 0 when shorter than 14 bytes
};

class Emulator;
class Device;

// What a device does with a frame addressed to it. A later protocol adds a
// personality; the device offers the frame to each in turn until one takes it.
class Personality {
 public:
  virtual ~Personality() = default;
  // True when the frame was this personality's to handle.
  virtual bool on_frame(Device& dev, const Frame& f) = 0;
};

class Device {
 public:
  Device(Emulator& emu, Mac mac) : emu_(emu), mac_(mac) {}
  const Mac& mac() const { return mac_; }
  std::string mac_text() const { return emu::mac_text(mac_); }
  void add(std::unique_ptr<Personality> p);
  // Sends a frame as this device: dst, our MAC, then ethertype and payload,
  // padded as pad_frame does.
  bool send(const Mac& dst, uint16_t ethertype, const Bytes& payload);
  Emulator& emulator() { return emu_; }

 private:
  friend class Emulator;
  bool dispatch(const Frame& f);
  Emulator& emu_;
  Mac mac_;
  std::mutex m_;  // personalities may be added while frames arrive; none is ever removed
  std::vector<std::unique_ptr<Personality>> personalities_;
  // One frame at a time: a broadcast may reach the device on another receive
  // thread than its own frames.
  std::recursive_mutex dispatch_m_;
};

struct Options {
  std::string netns;   // namespace the emulator's interface lives in ("" = the caller's)
  std::string ifname;  // its end of the veth pair
  size_t keep_received = kDefaultKeep;  // frames kept for received() (0: counted only)
  // Receive threads. More than one share the frames by the last byte of the
  // destination (one kernel fanout group), so each device's unicast frames
  // stay on one thread and in order; a device's personalities still run one
  // frame at a time. For benchmarks, whose figures must not be this loop's.
  unsigned threads = 1;
  // Outer VLAN of the interface (0: none), as behind a router port that
  // tags the bridge's frames: every frame sent gets the 802.1Q tag with this
  // VID behind the MACs, and a received frame is handed to the devices
  // without it; a received frame without it is counted and handed to none.
  uint16_t outer_vid = 0;
};

class Emulator {
 public:
  explicit Emulator(Options o);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Starts the receive thread; throws when the interface cannot be opened.
  void start();
  void stop();

  // Devices live as long as the emulator; they and their personalities may be
  // added while it runs.
  Device& add_device(const std::string& mac);
  Device* find_device(const Mac& mac);

  // Sends raw bytes out of the interface as given (with the outer VLAN pushed
  // behind the MACs when outer_vid is set).
  bool inject(const Bytes& frame);

  // Frames received (not those the emulator sent), numbered from 0 since the
  // start or the last clear; the newest keep_received of them are kept.
  // received() gives those kept, oldest first.
  std::vector<Frame> received() const;
  std::optional<Frame> received_frame(size_t number) const;  // nullopt: not kept
  void clear_received();
  // Waits (real time, bounded) until pred holds for some kept frame numbered
  // `from` or later; returns that frame's number or -1 on time-out.
  int wait_for(const std::function<bool(const Frame&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5), size_t from = 0) const;
  size_t received_count() const;  // kept or not

  const Options& options() const { return o_; }
  // Interface MAC of the emulator's own end.
  Mac interface_mac() const;
  // Frames that could not be sent (link down or gone).
  uint64_t send_failures() const { return send_failures_; }

  // Seam for tests without a network: when a tap is set, frames the emulator
  // sends go to it instead of the interface (its result tells whether sent).
  void set_send_tap(std::function<bool(const Bytes&)> tap);
  // Records and dispatches bytes on the calling thread as though they had
  // arrived on the interface.
  void receive(const Bytes& frame);

  // Fault injection: a received frame for which `drop` returns true is lost
  // on the way in (recorded with the others, handed to no device). Called on
  // the receive thread; null: none is lost.
  void set_receive_drop(std::function<bool(const Frame&)> drop);
  uint64_t receive_drops() const { return receive_drops_; }
  // Frames received without the outer VLAN (outer_vid set).
  uint64_t outer_tag_missing() const { return outer_tag_missing_; }

  // Runs fn on the emulator's timer thread once delay has passed (real time),
  // for personalities that answer late or on their own. Jobs still waiting when
  // the emulator stops are dropped; fn must not call stop().
  void after(std::chrono::microseconds delay, std::function<void()> fn);

 private:
  // Receive thread `k`: thread 0 owns the socket senders use, the others
  // each one of their own in the fanout group (own_fd, own_idx).
  void run(std::stop_token st, unsigned k, int own_fd, int own_idx);
  bool open_socket();  // on the receive thread's namespace
  int open_rx_socket(int* ifindex, Mac* mac);  // -1 with errno on failure
  bool join_fanout(int fd);
  void close_socket();
  void handle(Frame f);

  Options o_;
  Mac if_mac_{};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  RequestLog<Frame> received_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::multimap<Mac, Device*> by_mac_;  // the devices by their MAC, in the order added
  // Guards fd_, ifindex_ and if_mac_ between the receive threads and
  // senders; sends share it (each is one system call).
  mutable std::shared_mutex sock_m_;
  std::atomic<int> fanout_id_{-1};  // the fanout group's id once made
  int fd_ = -1;
  int ifindex_ = 0;
  std::atomic<uint64_t> send_failures_{0};
  std::function<bool(const Bytes&)> tap_;  // under sock_m_
  std::function<bool(const Frame&)> drop_;  // under m_
  std::atomic<uint64_t> receive_drops_{0};
  std::atomic<uint64_t> outer_tag_missing_{0};
  std::mutex timer_m_;
  std::condition_variable_any timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  common::OwnedThread timer_thread_;
  std::vector<common::OwnedThread> threads_;
};

}  // namespace testkit::emu
