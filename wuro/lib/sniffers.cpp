#include "wuro/lib/sniffers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "wuro/lib/frame_dump.h"
#include "wuro/lib/frames.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {

constexpr auto kLazyStartWait = std::chrono::seconds(2);  // for a new thread's socket and filter

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string filter_mac(const MgmtInterface& m) {
  // The interface MAC comes from the kernel in canonical form; anything else
  // must not reach the filter compiler.
  const std::string& mac = m.getMacAddress();
  return mac_key(mac) ? mac : "00:00:00:00:00:00";
}

OAM_Sniffer_Thread::Params base_params(const SharedSnifferParams& p) {
  return OAM_Sniffer_Thread::Params{
      p.mgmt_interface, std::string(BROADCAST), p.etype, p.verbose, std::chrono::hours(10), {}, p.clock};
}

void verbose_rx(int verbose, const std::string& who, const Bytes& f) {
  if (!verbose) return;
  std::printf("RECEIVED <----- %s\n", who.c_str());
  dump_frame(f);
  std::printf("\n");
}

template <class Map, class Make>
auto* bounded_store(Map& map, uint64_t key, bool& warned, const char* what, Make make) {
  auto it = map.find(key);
  if (it != map.end()) return &it->second;
  if (map.size() >= kMaxDeviceStores) {
    if (!warned) WARNING("{} - too many devices ({}), frames from {} dropped", what, map.size(), mac_from_key(key));
    warned = true;
    return static_cast<typename Map::mapped_type*>(nullptr);
  }
  return &map.emplace(key, make()).first->second;
}

}  // namespace

std::optional<uint64_t> mac_key(const std::string& mac) {
  std::string hex;
  if (mac.size() == 17) {
    const char sep = mac[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    for (size_t i = 0; i < 17; ++i) {
      if (i % 3 == 2) {
        if (mac[i] != sep) return std::nullopt;
      } else {
        hex += mac[i];
      }
    }
  } else if (mac.size() == 12) {
    hex = mac;
  } else {
    return std::nullopt;
  }
  uint64_t k = 0;
  for (char c : hex) {
    int v = hexval(c);
    if (v < 0) return std::nullopt;
    k = k << 4 | static_cast<uint64_t>(v);
  }
  return k;
}

uint64_t mac_key(ByteView b) {
  uint64_t k = 0;
  for (size_t i = 0; i < 6 && i < b.size(); ++i) k = k << 8 | b[i];
  return k;
}

std::string mac_from_key(uint64_t k) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (k >> 40) & 0xff, (k >> 32) & 0xff,
                     (k >> 24) & 0xff, (k >> 16) & 0xff, (k >> 8) & 0xff, k & 0xff);
}

// ---- OltPaxuQueue ----

OltPaxuQueue::OltPaxuQueue(std::string address, common::Clock* clock) : address_(std::move(address)), clock_(clock) {}

void OltPaxuQueue::hdl_frame(Bytes frame) {
  // The handler runs without the lock so it may use this queue.
  if (rx_cb_.offer(0, frame)) return;
  {
    std::lock_guard g(m_);
    if (frames_.size() >= kMaxFrames) {
      ++dropped_;
      if (!warned_full_) WARNING("OLT {}  PAXU queue full ({} frames) - dropping frames", address_, kMaxFrames);
      warned_full_ = true;
      return;
    }
    warned_full_ = false;
    frames_.push_back(std::move(frame));
  }
  // Each frame serves one waiter; normally only the OLT's request waits.
  cv_.notify_one();
}

std::optional<Bytes> OltPaxuQueue::get_frame(common::Clock::duration timeout) {
  std::unique_lock lk(m_);
  // A frame already filed is taken without the clock, and an empty queue
  // with no time to wait costs no system call.
  if (frames_.empty()) {
    if (timeout <= common::Clock::duration::zero()) return std::nullopt;
    if (!clock().wait_for(cv_, lk, timeout, [this] { return !frames_.empty(); })) return std::nullopt;
  }
  Bytes f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void OltPaxuQueue::add_rx_cb(FrameRxCb handler) {
  if (handler) rx_cb_.set(0, std::move(handler));
}

void OltPaxuQueue::remove_rx_cb() { rx_cb_.remove(0); }

size_t OltPaxuQueue::clear() {
  std::lock_guard g(m_);
  size_t n = frames_.size();
  frames_.clear();
  return n;
}

size_t OltPaxuQueue::size() const {
  std::lock_guard g(m_);
  return frames_.size();
}

uint64_t OltPaxuQueue::dropped() const {
  std::lock_guard g(m_);
  return dropped_;
}

// ---- OltOmciQueue ----

namespace {
constexpr uint8_t kOmciAvc = 17, kOmciAlarm = 16, kOmciTestResult = 27;
constexpr size_t kMaxOnusPerOlt = 1024;
}  // namespace

OltOmciQueue::OltOmciQueue(std::string address, common::Clock* clock) : address_(std::move(address)), clock_(clock) {}

OltOmciQueue::PerOnu* OltOmciQueue::onu_locked(const std::string& serial, bool create) {
  auto it = onus_.find(serial);
  if (it != onus_.end()) return &it->second;
  if (!create || onus_.size() >= kMaxOnusPerOlt) return nullptr;
  return &onus_[serial];
}

void OltOmciQueue::hdl_frame(const std::string& serial, Bytes frame) {
  if (handlers_.offer(serial, frame)) return;
  const uint8_t type = frame.size() > 25 ? frame[25] : 0;
  bool response = false;
  {
    std::lock_guard g(m_);
    PerOnu* o = onu_locked(serial, true);
    if (!o) return;
    if (type == kOmciAvc || type == kOmciAlarm || type == kOmciTestResult) {
      o->events.append(std::move(frame));
    } else {
      o->responses.append(std::move(frame));
      o->flag = true;
      response = true;
    }
  }
  if (response) cv_.notify_all();
}

std::optional<Bytes> OltOmciQueue::get_frame(const std::string& serial, common::Clock::duration timeout,
                                             std::optional<uint16_t> trans_id) {
  const auto deadline = clock().now() + timeout;
  auto tid = [](const Bytes& f) { return Global_Omci_Sniffer_Thread::frame_trans_id(f); };
  std::unique_lock lk(m_);
  PerOnu* o = onu_locked(serial, true);
  if (!o) return std::nullopt;
  // A response already queued is looked at first, then each new arrival.
  bool look = !o->responses.empty();
  for (;;) {
    if (look) {
      o->flag = false;
      auto& list = o->responses;
      size_t i = 0;
      while (i < list.size() && trans_id && tid(list[i]) != trans_id) ++i;
      if (i < list.size()) {
        // Taken out in place: the others keep their order. Repeated answers
        // to the same request go with it.
        const auto id = tid(list[i]);
        size_t j = i + 1;
        while (j < list.size() && tid(list[j]) == id) ++j;
        Bytes match = std::move(list[i]);
        list.assign(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(j), std::initializer_list<Bytes>{});
        return match;
      }
    }
    if (clock().now() >= deadline) return std::nullopt;
    look = clock().wait_until(cv_, lk, deadline, [&] {
      PerOnu* p = onu_locked(serial, false);
      return p && p->flag;
    });
    o = onu_locked(serial, false);
    if (!o || !look) return std::nullopt;
  }
}

void OltOmciQueue::add_rx_cb(const std::string& serial, FrameRxCb handler) {
  {
    // A handler counts as an ONU of the queue, within the same bound.
    std::lock_guard g(m_);
    if (!onu_locked(serial, true)) return;
  }
  handlers_.set(serial, std::move(handler));
}

void OltOmciQueue::remove_rx_cb(const std::string& serial) { handlers_.remove(serial); }

std::vector<Bytes> OltOmciQueue::get_events(const std::string& serial) {
  std::vector<Bytes> out;
  std::lock_guard g(m_);
  PerOnu* o = onu_locked(serial, false);
  if (!o) return out;
  for (const auto& f : o->events) out.emplace_back(f.begin() + std::min<size_t>(15, f.size()), f.end());
  o->events.clear();
  return out;
}

void OltOmciQueue::drop_events(const std::string& serial) {
  std::lock_guard g(m_);
  if (PerOnu* o = onu_locked(serial, false)) o->events.clear();
}

std::vector<uint16_t> OltOmciQueue::pending_trans_ids(const std::string& serial) const {
  std::vector<uint16_t> ids;
  std::lock_guard g(m_);
  auto it = onus_.find(serial);
  if (it == onus_.end()) return ids;
  for (const auto& f : it->second.responses) ids.push_back(Global_Omci_Sniffer_Thread::frame_trans_id(f).value_or(0));
  return ids;
}

// ---- PAXU ----

namespace {

int paxu_threads(int asked) {
  if (asked > 0) return std::min(asked, 16);
  // Two already double the answers 64 OLTs get through; more only add
  // wake-ups, which cost a busy receive path more than they give.
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 2);
}

}  // namespace

// A further receive thread of the group: the same filter, filing into the
// same queues.
class Global_Paxu_Sniffer_Thread::Member final : public OAM_Sniffer_Thread {
 public:
  explicit Member(Global_Paxu_Sniffer_Thread& owner) : OAM_Sniffer_Thread(base_params(owner.params_)), owner_(owner) {
    // The first thread of the group reports the interface's state.
    log_state_changes(false);
  }
  ~Member() override { stop(); }
  std::string filter_text() const override { return owner_.filter_text(); }
  bool _filter_frame(ByteView f) const override { return owner_.drops(f, software_filtering()); }

 protected:
  void dispatch(Bytes frame) override { owner_.dispatch(std::move(frame)); }
  std::unique_ptr<SnifferSocket> _create_sock() override {
    auto s = OAM_Sniffer_Thread::_create_sock();
    // Outside the group it would see every frame the group sees.
    if (!s->joinFanout(owner_.fanout_))
      throw std::system_error(errno, std::generic_category(), "PACKET_FANOUT");
    return s;
  }

 private:
  Global_Paxu_Sniffer_Thread& owner_;
};

Global_Paxu_Sniffer_Thread::Global_Paxu_Sniffer_Thread(const SharedSnifferParams& p, bool allow_data_stream)
    : OAM_Sniffer_Thread(base_params(p)),
      allow_ds_(allow_data_stream),
      params_(p),
      threads_(paxu_threads(p.paxu_receive_threads)) {
  if (threads_ > 1) fanout_ = std::make_shared<FanoutGroup>();
}

Global_Paxu_Sniffer_Thread::~Global_Paxu_Sniffer_Thread() { stop(); }

std::unique_ptr<SnifferSocket> Global_Paxu_Sniffer_Thread::_create_sock() {
  auto s = OAM_Sniffer_Thread::_create_sock();
  if (fanout_ && !s->joinFanout(fanout_)) {
    WARNING("{} sniffer - one receive thread: no fanout group ({})", name(), std::strerror(errno));
    fanout_.reset();
  }
  return s;
}

void Global_Paxu_Sniffer_Thread::on_socket_ready(SnifferSocket&) {
  if (!fanout_) return;
  // The others join before this thread says it is ready, so the first
  // request finds the group whole and no frame is seen by two sockets.
  for (int i = 1; i < threads_ && running(); ++i) {
    auto m = std::make_unique<Member>(*this);
    m->start(fmt::format("{} {}", name(), i + 1));
    if (!m->wait_ready(std::chrono::seconds(2))) {
      WARNING("{} sniffer - receive thread {} did not start", name(), i + 1);
      break;
    }
    std::lock_guard g(members_m_);
    if (!running()) m->finish();  // finish() ran while it started
    members_.push_back(std::move(m));
  }
}

void Global_Paxu_Sniffer_Thread::finish() {
  OAM_Sniffer_Thread::finish();
  std::lock_guard g(members_m_);
  for (auto& m : members_) m->finish();
}

void Global_Paxu_Sniffer_Thread::stop() {
  OAM_Sniffer_Thread::stop();
  std::vector<std::unique_ptr<Member>> ms;
  {
    std::lock_guard g(members_m_);
    ms.swap(members_);
  }
  ms.clear();  // each joins its loop
}

int Global_Paxu_Sniffer_Thread::receive_threads() const {
  std::lock_guard g(members_m_);
  return 1 + static_cast<int>(members_.size());
}

std::string Global_Paxu_Sniffer_Thread::filter_text() const {
  std::string f = fmt::format(
      "ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && ether[18:2] == 10986 && "
      "ether[20] == 21",
      filter_mac(mgmt_interface()));
  if (!allow_ds_) f += " && ether[21] != 213";
  return f;
}

bool Global_Paxu_Sniffer_Thread::drops(ByteView f, bool software) const {
  // Without its opcode byte a frame is no PAXU frame, whichever filter passed it.
  if (f.size() <= 21) return true;
  if (!software) return false;
  return !(f.size() > 21 && dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f[17] == 254 && f[18] == 0x2A &&
           f[19] == 0xEA && f[20] == 0x15 && (allow_ds_ || f[21] != 213));
}

bool Global_Paxu_Sniffer_Thread::_filter_frame(ByteView f) const { return drops(f, software_filtering()); }

void Global_Paxu_Sniffer_Thread::dispatch(Bytes frame) {
  std::shared_ptr<OltPaxuQueue> q;
  {
    std::shared_lock g(m_);
    auto it = olts_.find(mac_key(ByteView(frame).subspan(6, 6)));
    if (it != olts_.end()) q = it->second;
  }
  // Frames of OLTs that never registered are not ours to keep.
  if (q) q->hdl_frame(std::move(frame));
}

void Global_Paxu_Sniffer_Thread::addCallback(const std::string& olt_mac, FrameRxCb handler) {
  auto k = mac_key(olt_mac);
  if (!k) return;
  std::shared_ptr<OltPaxuQueue> q;
  {
    std::lock_guard g(m_);
    auto& slot = olts_[*k];
    if (!slot) slot = std::make_shared<OltPaxuQueue>(mac_from_key(*k), params_.clock);
    q = slot;
  }
  q->add_rx_cb(std::move(handler));
}

void Global_Paxu_Sniffer_Thread::removeCallback(const std::string& olt_mac) {
  if (auto q = queue(olt_mac)) q->remove_rx_cb();
}

std::shared_ptr<OltPaxuQueue> Global_Paxu_Sniffer_Thread::queue(const std::string& olt_mac) const {
  auto k = mac_key(olt_mac);
  if (!k) return nullptr;
  std::shared_lock g(m_);
  auto it = olts_.find(*k);
  return it == olts_.end() ? nullptr : it->second;
}

std::optional<Bytes> Global_Paxu_Sniffer_Thread::chk_for_frames(const std::string& olt_mac,
                                                                common::Clock::duration timeout) {
  auto q = queue(olt_mac);
  if (!q) return std::nullopt;
  return q->get_frame(timeout);
}

std::optional<Bytes> Global_Paxu_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout,
                                                                     bool frames_expected,
                                                                     const std::string& mac_addr) {
  auto q = queue(mac_addr);
  if (!q) {
    if (expect(frames_expected)) WARNING("OLT {}  Timed out Waiting for PAXU frames", mac_addr);
    return std::nullopt;
  }
  return get_frame_from_queue(*q, timeout, frames_expected, mac_addr);
}

std::optional<Bytes> Global_Paxu_Sniffer_Thread::get_frame_from_queue(OltPaxuQueue& q, common::Clock::duration timeout,
                                                                      bool frames_expected, const std::string& mac) {
  if (timeout <= common::Clock::duration::zero()) timeout = std::chrono::milliseconds(1);
  auto f = q.get_frame(timeout);
  if (!f) {
    if (expect(frames_expected)) WARNING("OLT {}  Timed out Waiting for PAXU frames", mac);
    return std::nullopt;
  }
  verbose_rx(verbose(), mac, *f);
  return f;
}

// ---- PAXU, one OLT ----

Paxu_Sniffer_Thread::Paxu_Sniffer_Thread(Options o)
    : OAM_Sniffer_Thread(Params{o.mgmt_interface, o.target, o.etype, o.verbose, o.timeout, {}, o.clock}),
      allow_ds_(o.allow_data_stream),
      queue_(o.target, o.clock) {
  if (auto k = mac_key(o.target))
    for (int i = 0; i < 6; ++i) olt_mac_[i] = static_cast<uint8_t>(*k >> (8 * (5 - i)));
  if (o.frame_rx_cb) queue_.add_rx_cb(std::move(o.frame_rx_cb));
}

std::string Paxu_Sniffer_Thread::filter_text() const {
  // Both addresses are canonical MAC text or zeros, never caller text.
  auto k = mac_key(target());
  std::string f = fmt::format(
      "ether src {} && ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && "
      "ether[18:2] == 10986 && ether[20] == 21",
      k ? mac_from_key(*k) : "00:00:00:00:00:00", filter_mac(mgmt_interface()));
  if (!allow_ds_) f += " && ether[21] != 213";
  return f;
}

bool Paxu_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() <= 21) return true;
  if (!software_filtering()) return false;
  const bool src_ok = std::equal(olt_mac_.begin(), olt_mac_.end(), f.begin() + 6);
  return !(src_ok && dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f[17] == 254 && f[18] == 0x2A &&
           f[19] == 0xEA && f[20] == 0x15 && (allow_ds_ || f[21] != 213));
}

std::optional<Bytes> Paxu_Sniffer_Thread::get_frames(common::Clock::duration timeout, bool frames_expected) {
  if (timeout <= common::Clock::duration::zero()) timeout = std::chrono::milliseconds(1);
  auto f = queue_.get_frame(timeout);
  if (!f && expect(frames_expected)) WARNING("OLT: {}  Timed out Waiting for PAXU frames", target());
  return f;
}

std::optional<Bytes> Paxu_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout, bool frames_expected,
                                                              const std::string&) {
  auto f = get_frames(timeout, frames_expected);
  if (f) verbose_rx(verbose(), target(), *f);
  return f;
}

void Paxu_Sniffer_Thread::addCallback(const std::string&, FrameRxCb handler) { queue_.add_rx_cb(std::move(handler)); }
void Paxu_Sniffer_Thread::removeCallback(const std::string&) { queue_.remove_rx_cb(); }

// ---- DPoE ----

Global_Dpoe_Sniffer_Thread::Global_Dpoe_Sniffer_Thread(const SharedSnifferParams& p)
    : OAM_Sniffer_Thread(base_params(p)) {}

std::string Global_Dpoe_Sniffer_Thread::filter_text() const {
  return fmt::format(
      "ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 254 && ether[18:2] == 16 && "
      "ether[20] == 0 && ether[21] != 8",
      filter_mac(mgmt_interface()));
}

bool Global_Dpoe_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() <= 21) return true;
  if (!software_filtering()) return false;
  return !(f.size() > 21 && dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f[17] == 254 && f[18] == 0x00 &&
           f[19] == 0x10 && f[20] == 0x00 && f[21] != 8);
}

void Global_Dpoe_Sniffer_Thread::dispatch(Bytes frame) {
  const uint64_t src = mac_key(ByteView(frame).subspan(6, 6));
  if (handlers_.offer(src, frame)) return;
  std::shared_ptr<MacFrames> e;
  {
    std::lock_guard g(m_);
    auto* slot = bounded_store(frames_, src, warned_full_, "DPoE Global", [] { return std::make_shared<MacFrames>(); });
    if (!slot) return;
    e = *slot;
  }
  {
    std::lock_guard g(e->m);
    e->frames.append(std::move(frame));
  }
  e->cv.notify_one();
}

std::shared_ptr<Global_Dpoe_Sniffer_Thread::MacFrames> Global_Dpoe_Sniffer_Thread::entry(uint64_t mac, bool create) {
  std::lock_guard g(m_);
  auto it = frames_.find(mac);
  if (it != frames_.end()) return it->second;
  if (!create) return nullptr;
  auto* slot = bounded_store(frames_, mac, warned_full_, "DPoE Global", [] { return std::make_shared<MacFrames>(); });
  return slot ? *slot : nullptr;
}

void Global_Dpoe_Sniffer_Thread::addCallback(const std::string& mac, FrameRxCb handler) {
  if (auto k = mac_key(mac)) handlers_.set(*k, std::move(handler));
}

void Global_Dpoe_Sniffer_Thread::removeCallback(const std::string& mac) {
  if (auto k = mac_key(mac)) handlers_.remove(*k);
}

std::optional<Bytes> Global_Dpoe_Sniffer_Thread::chk_for_frames(const std::string& mac) {
  auto k = mac_key(mac);
  if (!k) return std::nullopt;
  return next_frame(*k, common::Clock::duration::zero());
}

void Global_Dpoe_Sniffer_Thread::clear_frames_from_addr(const std::string& mac) {
  if (auto k = mac_key(mac)) clear_frames(*k);
}

void Global_Dpoe_Sniffer_Thread::clear_frames(uint64_t mac) {
  auto e = entry(mac, false);
  if (!e) return;
  std::lock_guard g(e->m);
  e->frames.clear();
}

std::optional<Bytes> Global_Dpoe_Sniffer_Thread::next_frame(uint64_t mac, common::Clock::duration timeout) {
  auto e = entry(mac, timeout > common::Clock::duration::zero());
  if (!e) return std::nullopt;
  std::unique_lock lk(e->m);
  auto has = [&] { return !e->frames.empty(); };
  if (!(timeout <= common::Clock::duration::zero() ? has() : clock().wait_for(e->cv, lk, timeout, has)))
    return std::nullopt;
  return e->frames.pop(0);
}

std::optional<Bytes> Global_Dpoe_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout,
                                                                     bool frames_expected,
                                                                     const std::string& mac_addr) {
  auto k = mac_key(mac_addr);
  std::optional<Bytes> f;
  if (k) f = next_frame(*k, std::max(timeout, common::Clock::duration::zero()));
  if (!f) {
    if (timeout > common::Clock::duration::zero() && expect(frames_expected))
      WARNING("Timed out Waiting for frames from {}", mac_addr);
    return std::nullopt;
  }
  verbose_rx(verbose(), mac_addr, *f);
  return f;
}

// ---- DPoE events ----

Global_Dpoe_Event_Sniffer_Thread::Global_Dpoe_Event_Sniffer_Thread(const SharedSnifferParams& p)
    : OAM_Sniffer_Thread(base_params(p)) {}

std::string Global_Dpoe_Event_Sniffer_Thread::filter_text() const {
  return fmt::format("ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 1",
                     filter_mac(mgmt_interface()));
}

bool Global_Dpoe_Event_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() <= 17) return true;
  if (!software_filtering()) return false;
  return !(f.size() > 17 && dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f[17] == 1);
}

void Global_Dpoe_Event_Sniffer_Thread::dispatch(Bytes frame) {
  const uint64_t src = mac_key(ByteView(frame).subspan(6, 6));
  if (handlers_.offer(src, frame)) return;
  std::lock_guard g(m_);
  auto* list = bounded_store(events_, src, warned_full_, "Global DPoE Events",
                             [] { return LimitedList<Bytes>(kEventsPerMac); });
  if (list) list->append(std::move(frame));
}

void Global_Dpoe_Event_Sniffer_Thread::addCallback(const std::string& mac, FrameRxCb handler) {
  if (auto k = mac_key(mac)) handlers_.set(*k, std::move(handler));
}

void Global_Dpoe_Event_Sniffer_Thread::removeCallback(const std::string& mac) {
  if (auto k = mac_key(mac)) handlers_.remove(*k);
}

std::vector<Bytes> Global_Dpoe_Event_Sniffer_Thread::get_events(const std::string& mac) {
  std::vector<Bytes> out;
  auto k = mac_key(mac);
  if (!k) return out;
  std::lock_guard g(m_);
  auto it = events_.find(*k);
  if (it == events_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  events_.erase(it);
  return out;
}

void Global_Dpoe_Event_Sniffer_Thread::discard_events(const std::string& mac) {
  auto k = mac_key(mac);
  if (!k) return;
  std::lock_guard g(m_);
  events_.erase(*k);
}

// ---- OMCI ----

Global_Omci_Sniffer_Thread::Global_Omci_Sniffer_Thread(const SharedSnifferParams& p)
    : OAM_Sniffer_Thread(base_params(p)), params_(p) {}

std::string Global_Omci_Sniffer_Thread::filter_text() const {
  return fmt::format(
      "ether dst {} && ether proto 43208 && ether[14] == 12 && ether[25] != 51 && ether[25] != 52 && "
      "ether[25] != 53",
      filter_mac(mgmt_interface()));
}

bool Global_Omci_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() < 26) return true;
  if (!software_filtering()) return false;
  return !(dst_is(f, own_mac()) && is_umt(f) && f[14] == 12 && f[25] != 51 && f[25] != 52 && f[25] != 53);
}

std::string Global_Omci_Sniffer_Thread::frame_serial(ByteView f) {
  if (f.size() < 23) return "";
  std::string s;
  for (size_t i = 15; i < 19; ++i) s += static_cast<char>(f[i]);
  s += fmt::format("{:02x}{:02x}{:02x}{:02x}", f[19], f[20], f[21], f[22]);
  return s;
}

std::optional<uint16_t> Global_Omci_Sniffer_Thread::frame_trans_id(ByteView f) {
  if (f.size() < 25) return std::nullopt;
  return static_cast<uint16_t>(f[23] << 8 | f[24]);
}

std::shared_ptr<OltOmciQueue> Global_Omci_Sniffer_Thread::queue(const std::string& olt_mac, bool create) {
  auto k = mac_key(olt_mac);
  if (!k) return nullptr;
  std::lock_guard g(m_);
  auto it = olts_.find(*k);
  if (it != olts_.end()) return it->second;
  if (!create || olts_.size() >= kMaxDeviceStores) return nullptr;
  return olts_.emplace(*k, std::make_shared<OltOmciQueue>(mac_from_key(*k), params_.clock)).first->second;
}

void Global_Omci_Sniffer_Thread::dispatch(Bytes frame) {
  const uint64_t src = mac_key(ByteView(frame).subspan(6, 6));
  std::shared_ptr<OltOmciQueue> q;
  {
    std::lock_guard g(m_);
    auto* slot = bounded_store(olts_, src, warned_full_, "OMCI Global",
                               [&] { return std::make_shared<OltOmciQueue>(mac_from_key(src), params_.clock); });
    if (slot) q = *slot;
  }
  if (!q) return;
  std::string serial = frame_serial(frame);  // before the frame is moved away
  q->hdl_frame(serial, std::move(frame));
}

void Global_Omci_Sniffer_Thread::addCallback(const std::string& serial, FrameRxCb handler, const std::string& olt_mac) {
  if (auto q = queue(olt_mac, true)) q->add_rx_cb(serial, std::move(handler));
}

void Global_Omci_Sniffer_Thread::removeCallback(const std::string& serial, const std::string& olt_mac) {
  if (auto q = queue(olt_mac)) q->remove_rx_cb(serial);
}

std::optional<Bytes> Global_Omci_Sniffer_Thread::chk_for_frames(const std::string& serial, const std::string& olt_mac,
                                                                common::Clock::duration timeout,
                                                                std::optional<uint16_t> trans_id) {
  auto q = queue(olt_mac, true);
  if (!q) return std::nullopt;
  return q->get_frame(serial, timeout, trans_id);
}

std::optional<Bytes> Global_Omci_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout,
                                                                     bool frames_expected, const std::string& serial,
                                                                     const std::string& olt_mac,
                                                                     std::optional<uint16_t> trans_id) {
  if (timeout <= common::Clock::duration::zero()) timeout = std::chrono::milliseconds(1);
  auto f = chk_for_frames(serial, olt_mac, timeout, trans_id);
  if (!f) {
    if (expect(frames_expected)) WARNING("ONU: {}  Timed out Waiting for frames", serial);
    return std::nullopt;
  }
  verbose_rx(verbose(), serial, *f);
  return f;
}

std::vector<Bytes> Global_Omci_Sniffer_Thread::get_events(const std::string& serial, const std::string& olt_mac) {
  auto q = queue(olt_mac);
  return q ? q->get_events(serial) : std::vector<Bytes>{};
}

void Global_Omci_Sniffer_Thread::drop_events(const std::string& serial, const std::string& olt_mac) {
  if (auto q = queue(olt_mac)) q->drop_events(serial);
}

// ---- INFO ----

Global_Info_Sniffer_Thread::Global_Info_Sniffer_Thread(const SharedSnifferParams& p)
    : OAM_Sniffer_Thread(base_params(p)) {}

std::string Global_Info_Sniffer_Thread::filter_text() const {
  return fmt::format("ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 0",
                     filter_mac(mgmt_interface()));
}

bool Global_Info_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() <= 15) return true;
  if (!software_filtering()) return false;
  return !(dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f.size() >= 18 && f[17] == 0);
}

void Global_Info_Sniffer_Thread::dispatch(Bytes frame) {
  const uint64_t src = mac_key(ByteView(frame).subspan(6, 6));
  {
    std::lock_guard g(m_);
    auto it = latest_.find(src);
    if (it == latest_.end()) return;  // nobody listens for this MAC
    it->second.frame = std::move(frame);
  }
  cv_.notify_all();
}

// Several users may listen for one MAC at once (an OLT's link discovery
// beside an ONU's own re-acquisition): the MAC stays until the last stops.
void Global_Info_Sniffer_Thread::start_listening(const std::string& mac) {
  auto k = mac_key(mac);
  if (!k) return;
  std::lock_guard g(m_);
  ++latest_[*k].listeners;
}

void Global_Info_Sniffer_Thread::stop_listening(const std::string& mac) {
  auto k = mac_key(mac);
  if (!k) return;
  std::lock_guard g(m_);
  auto it = latest_.find(*k);
  if (it != latest_.end() && --it->second.listeners <= 0) latest_.erase(it);
}

void Global_Info_Sniffer_Thread::clear_frames_from_addr(const std::string& mac) {
  auto k = mac_key(mac);
  if (!k) return;
  std::lock_guard g(m_);
  auto it = latest_.find(*k);
  if (it != latest_.end()) it->second.frame.reset();
}

std::optional<Bytes> Global_Info_Sniffer_Thread::chk_for_frames(const std::string& mac) {
  auto k = mac_key(mac);
  if (!k) return std::nullopt;
  std::lock_guard g(m_);
  auto it = latest_.find(*k);
  if (it == latest_.end() || !it->second.frame) return std::nullopt;
  auto f = std::move(it->second.frame);
  it->second.frame.reset();
  return f;
}

std::optional<Bytes> Global_Info_Sniffer_Thread::get_frame_from_addr(common::Clock::duration timeout,
                                                                     bool frames_expected,
                                                                     const std::string& mac_addr) {
  auto k = mac_key(mac_addr);
  std::optional<Bytes> f;
  if (k) {
    std::unique_lock lk(m_);
    auto has = [&] {
      auto it = latest_.find(*k);
      return it != latest_.end() && it->second.frame.has_value();
    };
    if (timeout <= common::Clock::duration::zero() ? has() : clock().wait_for(cv_, lk, timeout, has)) {
      auto it = latest_.find(*k);
      f = std::move(it->second.frame);
      it->second.frame.reset();
    }
  }
  if (!f && timeout > common::Clock::duration::zero() && expect(frames_expected))
    WARNING("Timed out Waiting for frames from {}", mac_addr);
  return f;
}

// ---- UMT discovery ----

Umt_Discovery_Sniffer_Thread::Umt_Discovery_Sniffer_Thread(const SharedSnifferParams& p)
    : OAM_Sniffer_Thread(base_params(p)) {}

std::string Umt_Discovery_Sniffer_Thread::filter_text() const {
  return fmt::format("(ether dst ff:ff:ff:ff:ff:ff or ether dst {}) && ether proto 43208 && ether[14] == 253",
                     filter_mac(mgmt_interface()));
}

bool Umt_Discovery_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() <= 15) return true;
  if (!software_filtering()) return false;
  static constexpr std::array<uint8_t, 6> kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return !((dst_is(f, own_mac()) || dst_is(f, kBroadcast)) && is_umt(f) && f[14] == 253);
}

void Umt_Discovery_Sniffer_Thread::on_socket_ready(SnifferSocket& s) {
  // Many OLTs answer one broadcast Solicit at once.
  s.setReceiveBuffer((s.receiveBuffer() + 196608) / 2);
}

void Umt_Discovery_Sniffer_Thread::dispatch(Bytes frame) {
  const uint8_t type = frame[15];
  std::lock_guard g(m_);
  if (type == 1) {
    if (mac_key(ByteView(frame).subspan(6, 6)) == mac_key(ByteView(own_mac()))) return;  // our own, looped back
    solicits_.append(std::move(frame));
  } else if (type == 2) {
    hellos_.append(std::move(frame));
  } else {
    WARNING("{} Sniffer - Unexpected Discovery Frame Message Type {}", name(), type);
  }
}

std::optional<Bytes> Umt_Discovery_Sniffer_Thread::get_solicit_frame() {
  std::lock_guard g(m_);
  if (solicits_.empty()) return std::nullopt;
  return solicits_.pop(0);
}

std::optional<Bytes> Umt_Discovery_Sniffer_Thread::get_hello_frame(const std::string& src_addr) {
  std::lock_guard g(m_);
  if (src_addr.empty()) {
    if (hellos_.empty()) return std::nullopt;
    return hellos_.pop(0);
  }
  auto k = mac_key(src_addr);
  if (!k) return std::nullopt;
  for (auto it = hellos_.begin(); it != hellos_.end(); ++it) {
    if (mac_key(ByteView(*it).subspan(6, 6)) == *k) {
      Bytes f = std::move(*it);
      hellos_.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

// ---- GlobalSniffers ----

GlobalSniffers::GlobalSniffers(std::shared_ptr<const MgmtInterface> mgmt_interface, uint16_t etype, int verbose,
                               std::shared_ptr<SharedPaxuLookup> lookup, common::Clock* clock)
    : params_{std::move(mgmt_interface), etype, verbose, clock}, lookup_(std::move(lookup)) {}

GlobalSniffers::~GlobalSniffers() {
  cleanup();
  std::lock_guard g(m_);
  for (OAM_Sniffer_Thread* t : {static_cast<OAM_Sniffer_Thread*>(dpoe_.get()),
                                static_cast<OAM_Sniffer_Thread*>(dpoe_events_.get())})
    if (t) t->stop();
}

std::shared_ptr<TransmitSocket> GlobalSniffers::get_socket() {
  std::lock_guard g(m_);
  if (!socket_) {
    try {
      socket_ = std::make_shared<TransmitSocket>(params_.mgmt_interface->getName(), "Global");
    } catch (const std::exception& e) {
      ERROR("Unable to get transmit socket for interface {} - {}", params_.mgmt_interface->getName(), e.what());
      return nullptr;
    }
  }
  return socket_;
}

void GlobalSniffers::close_socket() {
  std::lock_guard g(m_);
  if (socket_) socket_->close();
  socket_.reset();
}

template <class T, class... A>
std::shared_ptr<T> GlobalSniffers::lazy_start(std::shared_ptr<T>& slot, const char* name, const char* created_msg,
                                              A&&... args) {
  if (slot) return slot;
  slot = std::make_shared<T>(params_, std::forward<A>(args)...);
  slot->start(name);
  // The first request must not go out before the socket and filter are in place.
  slot->wait_ready(kLazyStartWait);
  if (created_msg) INFO("{}", created_msg);
  return slot;
}

std::shared_ptr<Global_Paxu_Sniffer_Thread> GlobalSniffers::get_paxu_sniffer(bool allow_data_stream) {
  std::lock_guard g(m_);
  auto t = lazy_start(paxu_, "PAXU Global", nullptr, allow_data_stream);
  ++paxu_count_;
  return t;
}

void GlobalSniffers::drop_paxu_sniffer() {
  std::lock_guard g(m_);
  if (paxu_count_ > 0) --paxu_count_;
}

std::shared_ptr<Global_Dpoe_Sniffer_Thread> GlobalSniffers::get_dpoe_oam_sniffer() {
  std::lock_guard g(m_);
  auto t = lazy_start(dpoe_, "DPoE Global", "Global DPoE OAM Sniffer has been created");
  ++dpoe_count_;
  return t;
}

void GlobalSniffers::drop_dpoe_oam_sniffer() {
  std::lock_guard g(m_);
  if (dpoe_count_ > 0) --dpoe_count_;
}

bool GlobalSniffers::subscribe_dpoe_events(const std::string& mac) {
  if (mac.empty()) return false;
  std::lock_guard g(m_);
  lazy_start(dpoe_events_, "Global DPoE Events", nullptr);
  ++dpoe_event_count_;
  return true;
}

bool GlobalSniffers::unsubscribe_dpoe_events(const std::string& mac) {
  if (mac.empty()) return false;
  std::lock_guard g(m_);
  if (dpoe_events_) dpoe_events_->discard_events(mac);
  if (dpoe_event_count_ > 0) --dpoe_event_count_;
  return true;
}

std::vector<Bytes> GlobalSniffers::get_dpoe_events(const std::string& mac) {
  std::shared_ptr<Global_Dpoe_Event_Sniffer_Thread> t;
  {
    std::lock_guard g(m_);
    t = dpoe_events_;
  }
  return t ? t->get_events(mac) : std::vector<Bytes>{};
}

std::shared_ptr<Global_Omci_Sniffer_Thread> GlobalSniffers::get_omci_sniffer() {
  std::lock_guard g(m_);
  auto t = lazy_start(omci_, "OMCI Global", "Global OMCI Sniffer has been created");
  ++omci_count_;
  return t;
}

void GlobalSniffers::drop_omci_sniffer() {
  std::lock_guard g(m_);
  if (omci_count_ > 0) --omci_count_;
}

std::vector<Bytes> GlobalSniffers::get_omci_events(const std::string& serial, const std::string& olt_mac) {
  std::shared_ptr<Global_Omci_Sniffer_Thread> t;
  {
    std::lock_guard g(m_);
    t = omci_;
  }
  return t ? t->get_events(serial, olt_mac) : std::vector<Bytes>{};
}

bool GlobalSniffers::unsubscribe_omci_events(const std::string& serial, const std::string& olt_mac) {
  if (serial.empty()) return false;
  std::shared_ptr<Global_Omci_Sniffer_Thread> t;
  {
    std::lock_guard g(m_);
    t = omci_;
  }
  if (t) t->drop_events(serial, olt_mac);
  return true;
}

std::shared_ptr<Global_Info_Sniffer_Thread> GlobalSniffers::get_info_sniffer() {
  std::lock_guard g(m_);
  return lazy_start(info_, "INFO Global", "Global INFO Sniffer has been created");
}

void GlobalSniffers::listen_for_info_frames(const std::string& mac) { get_info_sniffer()->start_listening(mac); }

void GlobalSniffers::stop_listening_for_info_frames(const std::string& mac) {
  std::shared_ptr<Global_Info_Sniffer_Thread> t;
  {
    std::lock_guard g(m_);
    t = info_;
  }
  if (t) t->stop_listening(mac);
}

std::shared_ptr<Umt_Discovery_Sniffer_Thread> GlobalSniffers::get_discovery_sniffer() {
  std::lock_guard g(m_);
  return lazy_start(umt_, "UMT Broadcast", "Global Discovery Sniffer has been created");
}

void GlobalSniffers::set_paxu_receive_threads(int n) {
  std::lock_guard g(m_);
  params_.paxu_receive_threads = std::max(n, 0);
}

void GlobalSniffers::cleanup() {
  std::shared_ptr<OAM_Sniffer_Thread> paxu, omci, info, umt;
  {
    std::lock_guard g(m_);
    paxu = std::move(paxu_);
    omci = std::move(omci_);
    info = std::move(info_);
    umt = std::move(umt_);
  }
  // Joined here, outside the lock: each ends within its receive slice.
  if (paxu) paxu->stop();
  if (omci) {
    INFO("Global OMCI Sniffer has been cleaned up");
    omci->stop();
  }
  if (info) {
    INFO("Global INFO Sniffer has been cleaned up");
    info->stop();
  }
  if (umt) {
    INFO("Global Discovery Sniffer has been cleaned up");
    umt->stop();
  }
  close_socket();
}

int GlobalSniffers::paxu_count() const {
  std::lock_guard g(m_);
  return paxu_count_;
}
int GlobalSniffers::dpoe_count() const {
  std::lock_guard g(m_);
  return dpoe_count_;
}
int GlobalSniffers::dpoe_event_count() const {
  std::lock_guard g(m_);
  return dpoe_event_count_;
}
int GlobalSniffers::omci_count() const {
  std::lock_guard g(m_);
  return omci_count_;
}

}  // namespace wuro
