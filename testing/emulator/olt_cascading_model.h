#pragma once
// The "Cascading" leaves of ETH Port 0 of an emulated OLT (R3.0.0 and
// later) on top of its PAXU personality: the cascading role, ids, VLAN,
// multicast MAC and the master's times, where a Set that would leave the
// "Response Timeout" above the "Request Period" is refused with "Invalid
// State" as the OLT does; the slave table; the three fault reports, each
// cleared by the Get that reads it; and the OLT's own Traffic Control with
// policy "Cascading" and its profile, listed in the port's "Traffic Control
// Reference Table".
// Leaf numbers and value forms are written by hand from the attribute
// table, never taken from the library.
//
// OltCascadingModel: any thread. Its hooks run on the emulator's receive
// thread under the personality's lock; the methods take that lock through
// the personality and hold no lock of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/emulator/olt_object_model.h"
#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

namespace casc_leaf {
inline constexpr uint8_t kBranchCascading = 0xCA;
inline constexpr uint16_t kAdminState = 0x0001, kOperState = 0x0002, kVlan = 0x0003, kMcastMac = 0x0004;
inline constexpr uint16_t kId = 0x0005, kRequestPeriod = 0x0006, kResponseTimeout = 0x0007;
inline constexpr uint16_t kInactivityTimeout = 0x0008, kSlaves = 0x0009, kTrafficControlRefs = 0x000A;
inline constexpr uint16_t kFaultySlaves = 0x000B, kDuplicateMaster = 0x000C, kSlaveDelays = 0x000D;
}  // namespace casc_leaf

// "Cascading" role values.
enum class CascadingState : uint8_t { Master = 1, Disabled = 2, Slave = 3 };

struct CascadingModelOptions {
  uint64_t request_period = 100000;  // ns
  uint64_t response_timeout = 20000;
  uint64_t inactivity_timeout = 384000;
  // The cascading Traffic Control's profile: best-effort rate and burst.
  uint64_t best_effort_rate = 10000000;
  uint64_t best_effort_mbs = 256000;
};

class OltCascadingModel {
 public:
  // Preloads the leaves for the personality's running release (nothing
  // below R3.0.0) and installs the hooks. With an object model, also the
  // cascading Traffic Control and a profile of its own. The personality
  // (and the object model) must outlive this model; the destructor removes
  // the hooks.
  explicit OltCascadingModel(PaxuPersonality& p, OltObjectModel* objects = nullptr, CascadingModelOptions o = {});
  ~OltCascadingModel();
  OltCascadingModel(const OltCascadingModel&) = delete;
  OltCascadingModel& operator=(const OltCascadingModel&) = delete;

  // RAM values, as a Get would answer them now (nullopt: unreadable).
  std::optional<uint64_t> request_period() const;
  std::optional<uint64_t> response_timeout() const;
  std::optional<uint64_t> inactivity_timeout() const;
  std::optional<uint64_t> admin_state() const;
  // {tpid, cos, vid}, {group, port}.
  std::optional<std::vector<uint64_t>> vlan() const;
  std::optional<std::vector<uint64_t>> id() const;
  std::optional<std::vector<uint64_t>> slaves() const;
  // The OLT's own values, unchecked.
  void set_request_period(uint64_t ns);
  void set_response_timeout(uint64_t ns);

  // Fault reports the next Get answers (and then clears).
  void set_duplicate_master(uint64_t v);
  void set_faulty_slaves(const std::vector<uint64_t>& missed, uint64_t late, uint64_t unexpected);
  struct SlaveDelay {
    uint64_t slave_port_id, response_delay, network_delay;
  };
  void set_slave_delays(const std::vector<SlaveDelay>& rows);

  // The cascading Traffic Control (nullopt without an object model or
  // below R3.0.0) and the profile it names now.
  std::optional<uint32_t> traffic_control() const { return control_; }
  std::optional<uint32_t> control_profile() const;

  // From the personality's request record: every Set of a Cascading leaf,
  // (leaf, value as a number when it is one) in arrival order, refused ones
  // included.
  std::vector<std::pair<uint16_t, std::optional<uint64_t>>> cascading_writes() const;

 private:
  PaxuPersonality& p_;
  std::string release_;
  std::optional<uint32_t> control_;
};

}  // namespace testkit::emu
