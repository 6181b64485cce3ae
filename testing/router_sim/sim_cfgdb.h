#pragma once
// Configuration database of the simulator: one registration of verify and
// apply functions; a change the test commits runs verify on the registered
// manager and, when accepted, apply, as a router commit would. Type-7
// passwords use an encoding of the simulator's own (type7_encode).

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dravel/platform/cfgdb.h"
#include "testing/router_sim/sim_events.h"
#include "testing/router_sim/sim_faults.h"

namespace router_sim {

struct CommitOutcome {
  bool delivered = false;  // false: nothing registered, or the manager is closed
  bool accepted = false;
  bool applied = false;
  int apply_result = -1;
};

class SimCfgdb final : public dravel::platform::Cfgdb {
 public:
  explicit SimCfgdb(Faults& faults) : faults_(faults) {}
  Made<dravel::platform::CfgdbConn> bind(const std::string& path) override;
  Made<dravel::platform::CfgVerifyApplyFns> verify_apply_fns_init() override;
  Status register_verify_apply(dravel::platform::CfgdbConn& conn, dravel::platform::CfgVerifyApplyFns& fns,
                               dravel::platform::EventManager& evm, int a, int b, int c) override;
  Status tuple_unpack_mask(const dravel::platform::CfgTuple& tuple, std::string_view format,
                           std::vector<std::string>& out, std::uint32_t& mask) override;
  std::string tuple_text(const dravel::platform::CfgTuple& tuple) override;
  bool pw_valid(int type, std::string_view encoded) override;
  Status pw_decrypt(int type, std::string_view encoded, std::string& plain) override;

  // Test side: a change of the item below the bind path (elements such as
  // {"ord_z", "cfg_file"}); the future is ready once verify (and apply) ran.
  std::future<CommitOutcome> commit(std::vector<std::string> elements, int event,
                                    std::optional<dravel::platform::CfgTuple> value);
  bool registered() const;
  std::vector<int> registration_values() const;
  std::string bind_path() const;

 private:
  Faults& faults_;
  mutable std::mutex m_;
  std::string bind_path_;
  std::shared_ptr<EvmCore> core_;
  dravel::platform::CfgVerifyFn verify_;
  dravel::platform::CfgApplyFn apply_;
  std::vector<int> values_;
};

// The simulator's type-7 form of a password, and a tuple of the four texts
// of dravel's item (init file, VRF, CA file, password; absent when none).
std::string type7_encode(std::string_view plain);
dravel::platform::CfgTuple cfg_tuple(std::optional<std::string> a, std::optional<std::string> b = std::nullopt,
                                      std::optional<std::string> c = std::nullopt,
                                      std::optional<std::string> d = std::nullopt);

}  // namespace router_sim
