#pragma once
// What tests script of a request-answering device: per-attribute faults,
// the shape of the next answers, a reply delay and the host answers go to.
// The same for every personality, so one copy beside the request record.
//
// Any thread: the setters take RecordedExchanges' m_; the protected members
// are read by the deriving device under m_.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "testing/emulator/emulator.h"
#include "testing/emulator/request_log.h"

namespace testkit::emu {

template <class Req, class Plan, class Key, class Fault>
class ScriptedReplies : public RecordedExchanges<Req> {
 public:
  // Faults and answer shapes.
  void set_attr_fault(const Key& k, Fault f) {
    std::lock_guard g(this->m_);
    faults_[k] = std::move(f);
  }
  void clear_attr_fault(const Key& k) {
    std::lock_guard g(this->m_);
    faults_.erase(k);
  }
  void clear_attr_faults() {
    std::lock_guard g(this->m_);
    faults_.clear();
  }
  // Shapes the next count answers; later calls queue behind earlier ones.
  void plan_next(const Plan& p, int count = 1) {
    std::lock_guard g(this->m_);
    for (int i = 0; i < count; ++i) planned_.push_back(p);
  }
  // Shape of every answer no planned one covers.
  void set_default_plan(const Plan& p) {
    std::lock_guard g(this->m_);
    default_plan_ = p;
  }
  // Holds each answer this long (emulator timer thread); widens the window in
  // which a second request counts as an overlap.
  void set_reply_delay(std::chrono::microseconds d) {
    std::lock_guard g(this->m_);
    delay_ = d;
  }
  // Where answers and unsolicited frames go instead of the last requester.
  void set_host(const Mac& host) {
    std::lock_guard g(this->m_);
    host_ = host;
  }

 protected:
  explicit ScriptedReplies(std::size_t keep) : RecordedExchanges<Req>(keep) {}
  ~ScriptedReplies() = default;

  // Under m_: the fault armed for k on this kind of request, counted down
  // (and dropped once used up); none when nothing applies.
  std::optional<Fault> take_fault_for(const Key& k, bool is_set) {
    auto it = faults_.find(k);
    if (it == faults_.end()) return std::nullopt;
    Fault& f = it->second;
    if (is_set ? !f.on_set : !f.on_get) return std::nullopt;
    Fault used = f;
    if (f.times > 0 && --f.times == 0) faults_.erase(it);
    return used;
  }
  // Under m_: the shape of this answer.
  Plan next_plan() {
    if (planned_.empty()) return default_plan_;
    Plan p = planned_.front();
    planned_.pop_front();
    return p;
  }

  std::map<Key, Fault> faults_;
  std::deque<Plan> planned_;
  Plan default_plan_{};
  std::chrono::microseconds delay_{0};
  std::optional<Mac> host_;
};

}  // namespace testkit::emu
