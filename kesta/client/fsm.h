#pragma once
// A small finite-state-machine facility: named triggers with a check that
// runs before any transition is chosen, an ordered transition table with
// conditions, re-entry of the same state ("again"), and entry actions.
// Triggers fired while a transition runs wait in a queue and run one at a
// time in the order fired, after the current transition has finished.
//
// Owner thread only (the loop the owning object runs on).

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kesta {

enum class FireResult {
  Taken,    // a transition ran (with every trigger it queued)
  Blocked,  // transitions exist from this state, but none's conditions held
  Refused,  // no transition of the trigger leaves the current state
  Queued,   // fired inside a transition: runs once it has finished
};

template <class State, class Event>
class Fsm {
 public:
  using Condition = std::function<bool()>;
  using Check = std::function<void(const Event&)>;
  using Entry = std::function<void(const Event&)>;
  // A trigger that a queued firing found refused (the text names it).
  using RefusalHook = std::function<void(const std::string& error)>;

  struct Transition {
    std::string trigger;
    std::vector<State> from;    // empty: any state
    std::optional<State> to;    // empty: the state it left ("again")
    std::vector<Condition> conditions;
  };

  Fsm(State initial, std::function<std::string(State)> state_text)
      : state_(initial), text_(std::move(state_text)) {}

  // The check runs once per firing, before any condition is looked at.
  void add_trigger(const std::string& name, Check check = nullptr) { checks_[name] = std::move(check); }
  void add_transition(Transition t) { table_.push_back(std::move(t)); }
  void on_enter(State s, Entry e) { entries_[s] = std::move(e); }
  void on_queued_refusal(RefusalHook h) { refusal_ = std::move(h); }

  State state() const { return state_; }
  std::string state_text() const { return text_(state_); }
  bool in_transition() const { return busy_; }

  // The text a refused trigger reports.
  std::string refusal_text(const std::string& trigger) const {
    return fmt::format("Can't trigger event {} from state {}!", trigger, text_(state_));
  }

  // Refused and Blocked change nothing. An unknown trigger name is refused.
  FireResult fire(const std::string& trigger, Event e = {}) {
    if (busy_) {
      queue_.push_back({trigger, std::move(e)});
      return FireResult::Queued;
    }
    try {
      const FireResult first = run_one(trigger, e);
      while (!queue_.empty()) {
        auto [t, ev] = std::move(queue_.front());
        queue_.pop_front();
        if (run_one(t, ev) == FireResult::Refused && refusal_) refusal_(refusal_text(t));
      }
      return first;
    } catch (...) {
      // What the failed action queued belongs to the exchange that failed.
      queue_.clear();
      throw;
    }
  }

 private:
  FireResult run_one(const std::string& trigger, const Event& e) {
    auto check = checks_.find(trigger);
    if (check == checks_.end()) return FireResult::Refused;
    std::vector<const Transition*> candidates;
    for (const auto& t : table_)
      if (t.trigger == trigger && leaves(t, state_)) candidates.push_back(&t);
    if (candidates.empty()) return FireResult::Refused;
    busy_ = true;
    struct Done {
      bool& b;
      ~Done() { b = false; }
    } done{busy_};
    if (check->second) check->second(e);
    for (const Transition* t : candidates) {
      bool ok = true;
      for (const auto& c : t->conditions)
        if (!c()) {
          ok = false;
          break;
        }
      if (!ok) continue;
      state_ = t->to.value_or(state_);
      if (auto en = entries_.find(state_); en != entries_.end() && en->second) en->second(e);
      return FireResult::Taken;
    }
    return FireResult::Blocked;
  }

  static bool leaves(const Transition& t, State s) {
    if (t.from.empty()) return true;
    for (State f : t.from)
      if (f == s) return true;
    return false;
  }

  State state_;
  std::function<std::string(State)> text_;
  std::map<std::string, Check> checks_;
  std::vector<Transition> table_;
  std::map<State, Entry> entries_;
  RefusalHook refusal_;
  bool busy_ = false;
  std::deque<std::pair<std::string, Event>> queue_;
};

}  // namespace kesta
