/*
 * Keeps at most one armed failure per call name and a log of the names asked for, both under one
 * mutex. A test arms a name, and the simulated call looks it up before doing its work. Both
 * lookups use up a counted failure, but only one of them writes to the log.
 */
#include "testing/router_sim/sim_faults.h"

#include <algorithm>

namespace router_sim {

void Faults::fail(const std::string& name, Status status, int times) {
  std::lock_guard g(m_);
  // Arming a name again replaces its earlier status and count.
  faults_[name] = Fault{status, times};
}

void Faults::clear(const std::string& name) {
  std::lock_guard g(m_);
  faults_.erase(name);
}

void Faults::clear_all() {
  std::lock_guard g(m_);
  faults_.clear();
}

Status Faults::check(const std::string& name) {
  std::lock_guard g(m_);
  calls_.push_back(name);
  auto it = faults_.find(name);
  if (it == faults_.end()) return dravel::platform::kOk;
  const Status s = it->second.status;
  // A count of 1 drops to 0 and the entry goes, so the next call succeeds; a negative count is
  // left alone.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return s;
}

Status Faults::check_quiet(const std::string& name) {
  std::lock_guard g(m_);
  auto it = faults_.find(name);
  if (it == faults_.end()) return dravel::platform::kOk;
  const Status s = it->second.status;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return s;
}

std::vector<std::string> Faults::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

int Faults::count(const std::string& name) const {
  std::lock_guard g(m_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
}

}  // namespace router_sim
