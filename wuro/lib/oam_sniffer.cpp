/*
 * Captures frames from one interface on a thread of its own and delivers them to a callback or to
 * a queue. start() launches run(), which opens the socket, reports readiness to wait_ready() and
 * then loops over receive, filter and dispatch until finish() or stop(). Consumers on other
 * threads take queued frames with get_frames(). Two mutexes split the shared state: m_ guards the
 * queue and the time-out override, while state_m_ goes with the waits for readiness and shutdown.
 */
#include "wuro/lib/oam_sniffer.h"

#include <cerrno>
#include <cstdio>

#include "wuro/lib/frame_dump.h"
#include "wuro/lib/frames.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {
// How long one receive may block: bounds how soon a stopped thread ends.
constexpr auto kReceiveSlice = std::chrono::milliseconds(200);
}  // namespace

OAM_Sniffer_Thread::OAM_Sniffer_Thread(Params p)
    : mgmt_(std::move(p.mgmt_interface)),
      target_(std::move(p.target)),
      etype_(p.etype),
      verbose_(p.verbose),
      timeout_(p.timeout),
      frame_rx_cb_(std::move(p.frame_rx_cb)),
      clock_(p.clock) {
  // own_mac_ keeps its initial value when the interface's address does not parse to six bytes.
  Bytes m = macAddrToHexString(mgmt_->getMacAddress());
  if (m.size() == 6) std::copy(m.begin(), m.end(), own_mac_.begin());
}

OAM_Sniffer_Thread::~OAM_Sniffer_Thread() { stop(); }

void OAM_Sniffer_Thread::start(const std::string& name) {
  if (thread_.running()) return;
  name_ = name;
  // Set before the thread exists, as is name_: run() reads both, and its loop would end at once if
  // running_ were still false.
  running_ = true;
  DEBUG("Starting {} sniffer thread on {} (timeout {} s)", name_, mgmt_->getName(),
        common::Clock::in_seconds(timeout_));
  thread_ = common::OwnedThread(name_, [this](std::stop_token st) { run(st); });
}

// Only asks the thread to end and returns without waiting. The notify cuts short the pause of a
// downed interface; a blocked receive ends with its time-out. stop() also joins.
void OAM_Sniffer_Thread::finish() {
  if (verbose_) DEBUG("Stopping {} sniffer thread", name_);
  running_ = false;
  thread_.request_stop();
  state_cv_.notify_all();
}

void OAM_Sniffer_Thread::stop() {
  finish();
  thread_.join();
}

bool OAM_Sniffer_Thread::wait_ready(common::Clock::duration timeout) {
  std::unique_lock lk(state_m_);
  // Giving up ends the wait early, so a failed socket returns false without using up the time-out.
  return clock().wait_for(state_cv_, lk, timeout, [this] { return ready_.load() || gave_up_.load(); }) &&
         ready_.load();
}

std::unique_ptr<SnifferSocket> OAM_Sniffer_Thread::_create_sock() {
  auto s = std::make_unique<SnifferSocket>(mgmt_->getName(), etype_);
  // A refused filter is not fatal: capture goes on without it and software_filter_ is set. A
  // socket that cannot be created throws to run().
  if (!s->attachFilter(filter_text())) {
    WARNING("{} sniffer - Disabling BPF filter", name_);
    software_filter_ = true;
  }
  return s;
}

bool OAM_Sniffer_Thread::expect(bool per_call) const {
  std::lock_guard g(m_);
  // An override set by change_timeout_warnings() wins over the caller's argument until it is
  // cleared.
  return frames_expected_.value_or(per_call);
}

bool OAM_Sniffer_Thread::_hdl_frame(Bytes frame) {
  // A callback returning true consumes the frame. It runs without m_ held; a frame it declines is
  // queued.
  if (frame_rx_cb_ && frame_rx_cb_(frame)) return true;
  {
    std::lock_guard g(m_);
    frames_.append(std::move(frame));
  }
  cv_.notify_one();  // one frame serves one waiter
  return true;
}

std::optional<Bytes> OAM_Sniffer_Thread::get_frames(common::Clock::duration timeout, bool frames_expected) {
  // Must come before the lock below, because expect() locks m_ itself.
  const bool expected = expect(frames_expected);
  std::unique_lock lk(m_);
  // Zero or a negative time-out polls: the oldest queued frame or nothing, with no error logged.
  if (timeout > common::Clock::duration::zero()) {
    if (!clock().wait_for(cv_, lk, timeout, [this] { return !frames_.empty(); })) {
      lk.unlock();
      if (expected) ERROR("Timed out Waiting for frames from {}", target_);
      return std::nullopt;
    }
  }
  if (frames_.empty()) return std::nullopt;
  auto f = frames_.pop(0);
  // Released before printing, so slow output does not hold up the capture thread.
  lk.unlock();
  if (f && verbose_) {
    std::printf("RECEIVED <----- %s\n", frame_get_src_addr(*f).c_str());
    dump_frame(*f);
    std::printf("\n");
  }
  return f;
}

void OAM_Sniffer_Thread::change_timeout_warnings(bool state) {
  std::lock_guard g(m_);
  frames_expected_ = state;
}

void OAM_Sniffer_Thread::clear_timeout_warnings() {
  std::lock_guard g(m_);
  frames_expected_.reset();
}

void OAM_Sniffer_Thread::run(std::stop_token st) {
  ThreadUtil().pthread_setname_np(name_);
  std::unique_ptr<SnifferSocket> sock;
  try {
    sock = _create_sock();
  } catch (const std::exception&) {
    ERROR("{} Sniffer - unable to create socket", name_);
  }
  if (!sock) {
    // Set before the notify, so a woken wait_ready() sees the result instead of sleeping on.
    gave_up_ = true;
    running_ = false;
    state_cv_.notify_all();
    return;
  }
  // Runs before ready_ is set, so the hook has finished by the time wait_ready() returns true.
  on_socket_ready(*sock);
  ready_ = true;
  state_cv_.notify_all();

  // A busy interface is served a batch of frames per system call; an idle
  // one blocks in the socket's receive time-out.
  constexpr size_t kBatch = 32;
  RecvBatch batch(receive_size(), kBatch);
  // Without this limit an idle socket could keep the loop inside recv after finish().
  if (!sock->setReceiveTimeout(kReceiveSlice)) WARNING("{} sniffer - no receive time-out on its socket", name_);
  auto state = sock->isUp();
  // The state probe is a system call: while frames arrive the link is up, so
  // it is made only after a receive that came back empty or failed.
  bool probe = false;
  // The stop flags are read between batches, so up to 32 frames already received may still be
  // dispatched after finish().
  while (running_ && !st.stop_requested()) {
    auto now_state = state;
    if (probe || state != SnifferSocket::IntfState::Up) {
      now_state = sock->isUp();
      probe = false;
    }
    if (now_state == SnifferSocket::IntfState::Up) {
      // Rebinds only on the change to Up. If that throws, Down is stored as the state, so the next
      // pass sees a change again and retries.
      if (state != SnifferSocket::IntfState::Up && report_state_changes()) {
        try {
          if (sock->rebindSocket() && log_state_) DEBUG("{} Sniffer socket has been re-bound", name_);
        } catch (const std::exception&) {
          // Logged by the socket; the next pass tries again.
          now_state = SnifferSocket::IntfState::Down;
        }
      }
      state = now_state;
      if (now_state != SnifferSocket::IntfState::Up) continue;
      int err = 0;
      const size_t n = sock->recv(batch, &err);
      if (n == 0) {
        // Empty means time-out or error; either way the link is probed on the next pass.
        probe = true;
        if (err && !running_) INFO("Socket err {}", std::strerror(err));
        continue;
      }
      for (size_t i = 0; i < n; ++i) {
        const ByteView f = batch.frame(i);
        if (f.empty() || _filter_frame(f)) continue;
        // The one copy a kept frame gets: the buffers are reused.
        dispatch(Bytes(f.begin(), f.end()));
      }
      continue;
    }
    // Compared with the previous state so that an outage is logged once: Up, Down, Down gives one
    // message.
    if (now_state != state && report_state_changes() && log_state_) {
      if (now_state == SnifferSocket::IntfState::Removed)
        INFO("{} Sniffer - Interface {} has been removed", name_, mgmt_->getName());
      else
        INFO("{} Sniffer - Interface is down!!!", name_);
    }
    state = now_state;
    std::unique_lock lk(state_m_);
    // Limits probing of a dead interface to about once a second, while finish() can still wake it.
    clock().wait_for(state_cv_, lk, std::chrono::seconds(1), [&] { return !running_ || st.stop_requested(); });
  }
  sock->close();
}

}  // namespace wuro
