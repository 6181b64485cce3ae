#include "wuro/wuro3/coroner.h"

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/frames.h"
#include "wuro/lib/oam_send.h"
#include "wuro/lib/sniffers.h"
#include "wuro/lib/wuro_log.h"

namespace wuro {
namespace {

constexpr common::Clock::duration kSnifferSettle = std::chrono::milliseconds(200);
constexpr common::Clock::duration kFrameWait = std::chrono::seconds(1);
constexpr common::Clock::duration kLockWait = std::chrono::seconds(1);

std::string canonical(const std::string& mac) {
  auto k = mac_key(mac);
  return k ? mac_from_key(*k) : std::string();
}

void log_change(const std::string& mac, bool gasp) {
  if (gasp)
    INFO("ONU {}  Dying Gasp detected", mac);
  else
    INFO("ONU {}  Dying Gasp cleared", mac);
}

}  // namespace

Dpoe_Event_Sniffer_Thread::Dpoe_Event_Sniffer_Thread(std::shared_ptr<const MgmtInterface> mgmt, int verbose,
                                                     common::Clock::duration timeout, common::Clock* clock)
    : OAM_Sniffer_Thread(Params{std::move(mgmt), std::string(BROADCAST), 0xA8C8, verbose, timeout, {}, clock}) {}

std::string Dpoe_Event_Sniffer_Thread::filter_text() const {
  const std::string own = canonical(mgmt_interface().getMacAddress());
  return fmt::format("ether dst {} && ether proto 43208 && ether[14] == 3 && ether[17] == 1",
                     own.empty() ? "00:00:00:00:00:00" : own);
}

bool Dpoe_Event_Sniffer_Thread::_filter_frame(ByteView f) const {
  if (f.size() < 14) return true;
  if (!software_filtering()) return false;
  return !(f.size() > 17 && dst_is(f, own_mac()) && is_umt(f) && f[14] == 3 && f[17] == 1);
}

Coroner::Coroner(Options o) : o_(std::move(o)), my_lock_(false, o_.clock) {}

void Coroner::start() {
  if (thread_.running() || !o_.mgmt_interface) return;
  {
    std::lock_guard g(state_m_);
    stopping_ = false;
  }
  sniffer_ = std::make_unique<Dpoe_Event_Sniffer_Thread>(o_.mgmt_interface, o_.verbose, std::chrono::hours(1), o_.clock);
  sniffer_->start_thread();
  sniffer_->wait_ready(kSnifferSettle);
  thread_ = common::OwnedThread("DPoE Coroner", [this](std::stop_token st) { run(st); });
}

void Coroner::finish() {
  {
    std::lock_guard g(state_m_);
    stopping_ = true;
  }
  state_cv_.notify_all();
  thread_.request_stop();
  if (sniffer_) sniffer_->finish();
}

void Coroner::stop() {
  finish();
  thread_.join();
  if (sniffer_) sniffer_->stop();
  sniffer_.reset();
}

bool Coroner::is_onu_dead(const std::string& mac) {
  const std::string m = canonical(mac);
  if (m.empty() || !my_lock_.tryLock(kLockWait)) return false;
  const bool dead = std::find(dead_.begin(), dead_.end(), m) != dead_.end();
  my_lock_.unlock();
  return dead;
}

void Coroner::onu_is_alive(const std::string& mac) {
  const std::string m = canonical(mac);
  if (m.empty() || !my_lock_.tryLock(kLockWait)) return;
  auto it = std::find(dead_.begin(), dead_.end(), m);
  const bool was_dead = it != dead_.end();
  if (was_dead) dead_.erase(it);
  my_lock_.unlock();
  if (was_dead) INFO("ONU {}  Cleared from Dying Gasp list", m);
}

std::vector<std::string> Coroner::dead_onus() {
  if (!my_lock_.tryLock(kLockWait)) return {};
  std::vector<std::string> out = dead_;
  my_lock_.unlock();
  return out;
}

void Coroner::handle_frame(ByteView frame) {
  const std::string src = frame_get_src_addr(frame);
  if (src.empty()) return;
  if (o_.mgmt_interface && mac_key(src) == mac_key(o_.mgmt_interface->getMacAddress())) return;
  // Only links of managed OLTs count, and the list stays bounded whatever
  // arrives on the wire.
  if (!o_.known_link || !o_.known_link(src)) {
    DEBUG("Dying Gasp watcher - event from unknown link {} ignored", src);
    return;
  }
  const nlohmann::ordered_json flags = get_flags(frame);
  const auto it = flags.find("dying_gasp");
  if (frame.size() < 17 || it == flags.end() || !it->is_number()) {
    ERROR("No valid flags found in OAM message");
    return;
  }
  const bool gasp = it->get<int>() != 0;
  if (!my_lock_.tryLock(kLockWait)) {
    // The update is skipped; the line still tells what was seen.
    log_change(src, gasp);
    return;
  }
  auto pos = std::find(dead_.begin(), dead_.end(), src);
  bool log = false, full = false;
  if (gasp && pos == dead_.end()) {
    full = dead_.size() >= o_.max_dead;
    if (!full) dead_.push_back(src);
    log = !full;
  } else if (!gasp && pos != dead_.end()) {
    dead_.erase(pos);
    log = true;
  }
  my_lock_.unlock();
  if (full) WARNING("ONU {}  Dying Gasp not recorded: {} ONUs already listed", src, o_.max_dead);
  if (log) log_change(src, gasp);
}

void Coroner::run(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::lock_guard g(state_m_);
      if (stopping_) break;
    }
    try {
      auto frame = sniffer_ ? sniffer_->get_frames(kFrameWait, false) : std::nullopt;
      if (frame) handle_frame(*frame);
    } catch (const std::exception& e) {
      ERROR("Dying Gasp watcher - {}", e.what());
    }
  }
}

}  // namespace wuro
