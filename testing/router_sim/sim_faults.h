#pragma once
// Failure injection by call name, and the record of calls made. Every
// simulated platform call asks here first under the platform's own name of
// the call ("apphost_init_async", "procmgr_proc_ready", ...). Any thread.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dravel/platform/status.h"

namespace router_sim {

using dravel::platform::Status;

class Faults {
 public:
  // The next `times` calls of `name` fail with `status` (times < 0: all of them).
  void fail(const std::string& name, Status status = dravel::platform::kFailed, int times = -1);
  void clear(const std::string& name);
  void clear_all();
  // Records the call; 0 or the injected status.
  Status check(const std::string& name);
  // The same without a record, for calls made in every loop turn.
  Status check_quiet(const std::string& name);
  // Call names in order.
  std::vector<std::string> calls() const;
  int count(const std::string& name) const;

 private:
  struct Fault {
    Status status;
    int times;
  };
  mutable std::mutex m_;
  std::map<std::string, Fault> faults_;
  std::vector<std::string> calls_;
};

}  // namespace router_sim
