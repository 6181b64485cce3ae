#pragma once
// PON Port 0 of an emulated OLT on top of its PAXU personality: the port's
// leaves of the OLT's mode (EPON or GPON) and release, its counters seeded at
// distinct values and cleared on read, the Admin State with a settable enable
// delay and the Operational State that follows it, refusals a test arms, and
// what each store holds and what the host read and wrote.
// Leaf numbers and values are written by hand from the attribute table, never
// taken from the library.
//
// OltPonPortModel: any thread. Its hooks run on the emulator's receive thread
// under the personality's lock and then take the model's own; the model's
// methods never hold its lock while calling the personality.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

enum class PonMode : uint8_t { Epon = 1, Gpon = 2 };  // Device "PON Mode" values

// Branch and leaf numbers of the PON Port object's attributes.
namespace pon_leaf {
inline constexpr uint8_t kBranchPonPort = 0x07, kBranchMpcp = 0xCC, kBranchPloam = 0x10, kBranchL2 = 0x5D;
inline constexpr uint8_t kBranchProtection = 0x05, kBranchPriorityMap = 0x7A, kBranchOam = 0x0A;
inline constexpr uint8_t kBranchOmci = 0xC1;
// PON Port branch
inline constexpr uint16_t kAdminState = 0x0001, kMtu = 0x0003, kMacAddress = 0x0004, kMaxLinks = 0x0006;
inline constexpr uint16_t kOperState = 0x0009, kLinkAutoProvisioning = 0x000B, kDataLinkAutoProvisioning = 0x000C;
inline constexpr uint16_t kMaxRoundTripTime = 0x000D, kPonFecSeconds = 0x0010, kSfpTxDisableIgnore = 0x0011;
// MPCP (EPON)
inline constexpr uint16_t kMpcpGrantSpacing = 0x0001, kLaserOnTime = 0x0002, kLaserOffTime = 0x0003;
inline constexpr uint16_t kSyncTime = 0x0004, kMpcpDiscoveryState = 0x0005, kMpcpDiscoveryPeriod = 0x0006;
inline constexpr uint16_t kUsFecMode = 0x0009, kMpcpDsFecMode = 0x000A, kUnprovisionedMacTable = 0x000B;
inline constexpr uint16_t kZeroOverhead = 0x000C, kMpcpSpeedCapability = 0x000E, kMpcpSpeedSelection = 0x000F;
// PLOAM (GPON)
inline constexpr uint16_t kKeyExchangePeriod = 0x0001, kPloamGrantSpacing = 0x0002, kPloamDiscoveryState = 0x0003;
inline constexpr uint16_t kPloamDiscoveryPeriod = 0x0004, kPloamDsFecMode = 0x000A, kEncryptionMode = 0x000B;
inline constexpr uint16_t kPonId = 0x000D, kUnprovisionedOsnTable = 0x000F, kSuperframeCounter = 0x0010;
inline constexpr uint16_t kBurstProfile0 = 0x00B0, kDegradedOnuThreshold = 0x00B4;
inline constexpr uint16_t kPloamSpeedCapability = 0x00B6, kPloamSpeedSelection = 0x00B7, kPonTag = 0x00B9;
// Others on the PON Port object
inline constexpr uint16_t kLearningLimit = 0x0005;                         // L2 Switching Domain
inline constexpr uint16_t kProtectionAdmin = 0x0001, kProtectionMode = 0x0002;  // Protection Switching
inline constexpr uint16_t kDetectionLogicState = 0x0003, kDetectionLogicPeriod = 0x0004;
inline constexpr uint16_t kTriggerState = 0x0005, kClusterFail = 0x0007, kHoldoverState = 0x0008;
inline constexpr uint16_t kAlarmInactivity = 0x1001;
inline constexpr uint16_t kSharedPolicer = 0x0005;  // Priority Map
inline constexpr uint16_t kHbtxPeriod = 0x0002, kHbtxTemplate = 0x0003;  // OAM
// ---- PON PHY settings ----
inline constexpr uint16_t kDeactivateOnuId = 0x7003;  // PLOAM "Action Send Deactivate ONU ID"
}  // namespace pon_leaf

// One leaf of the port as the table gives it: for a comparison with the
// library's dictionary and for the preload. Immutable.
struct PonLeafRow {
  uint8_t branch;
  uint16_t leaf;
  const char* branch_name;
  const char* name;
  uint8_t modes;      // bit 0 EPON, bit 1 GPON
  const char* since;  // first release that has it ("" = all)
  const char* until;  // first release that no longer has this form ("" = none)
  bool counter;
  const char* value;  // the VC value at power-on as hex (counters: seeded)
};
// Every row, counters included, in table order.
const std::vector<PonLeafRow>& pon_port_leaf_table();

struct PonPortOptions {
  PonMode mode = PonMode::Epon;
  std::optional<Mac> mac{};  // PON port MAC; none: the OLT's MAC with the last byte plus one
  bool enabled = true;       // Admin State at power-on
  common::Clock::duration enable_delay{};  // an enabling Admin State Set is answered this much later
};

class OltPonPortModel {
 public:
  // Preloads PON Port 0 for the personality's running release (which must
  // be one it knows) and installs the hooks; sets Device "PON Mode" too. The
  // personality must outlive the model; the destructor removes the hooks.
  explicit OltPonPortModel(PaxuPersonality& p, PonPortOptions o = {});
  ~OltPonPortModel();
  OltPonPortModel(const OltPonPortModel&) = delete;
  OltPonPortModel& operator=(const OltPonPortModel&) = delete;

  PonMode mode() const { return o_.mode; }
  const std::string& release() const { return release_; }
  Mac mac() const { return mac_; }
  // The rows this mode and release have.
  std::vector<PonLeafRow> leaves() const;
  std::vector<PonLeafRow> counter_leaves() const;

  // Admin State as the RAM store holds it; Operational State as a Get would
  // answer now (enabled once an enable's delay has passed on the clock).
  bool admin_enabled() const;
  bool oper_enabled() const;
  void set_enable_delay(common::Clock::duration d);

  // Counter values (RAM); a read clears them unless it sets the keep bit.
  std::optional<uint64_t> counter(uint8_t branch, uint16_t leaf) const;
  void set_counter(uint8_t branch, uint16_t leaf, uint64_t v);

  // Sets of this leaf are answered with `code` (in every store) the next
  // `times` times (-1: until cleared); Gets are answered as usual.
  void refuse_set(uint8_t branch, uint16_t leaf, uint8_t code = paxu::rc::kBadParameters, int times = -1);
  void clear_refusal(uint8_t branch, uint16_t leaf);

  // What a store holds for a leaf of PON Port 0 (the VC value), and the same
  // read as an unsigned number.
  std::optional<Bytes> stored(PaxuStore s, uint8_t branch, uint16_t leaf) const;
  std::optional<uint64_t> stored_uint(PaxuStore s, uint8_t branch, uint16_t leaf) const;

  // From the personality's request record: how often each PON Port 0 leaf
  // was read (Gets of any store), and every Set of one, in arrival order.
  std::map<std::pair<uint8_t, uint16_t>, int> read_counts() const;
  struct Write {
    PaxuStore store;
    uint8_t branch;
    uint16_t leaf;
    Bytes value;
  };
  std::vector<Write> writes() const;

  // ---- PON PHY settings ----
  // The OLT refuses Sets of grant spacing and of the EPON laser and sync
  // times with "Invalid State" while the port is enabled, takes only the
  // maximum round-trip times and discovery periods its release accepts, and
  // restores its default pattern for an empty burst-profile pattern.
  // Gets of this leaf (any store) are answered with `code` the next `times`
  // times (-1: until cleared by clear_refusal); Sets as usual. Replaces a
  // refusal armed on the same leaf.
  void fail_get(uint8_t branch, uint16_t leaf, uint8_t code = paxu::rc::kUndetermined, int times = -1);
  // The ONU-IDs of the PLOAM Deactivate actions received, in order.
  std::vector<uint64_t> deactivated_onu_ids() const;

 private:
  // ---- PON PHY settings ----
  void install_phy_hooks();
  void remove_phy_hooks();

  uint8_t admin_set(PaxuHookStores& st, PaxuSetCall& c);
  std::optional<PaxuGetAnswer> oper_get(PaxuHookStores& st, PaxuGetCall& c);
  std::optional<PaxuGetAnswer> fec_seconds_get(PaxuHookStores& st, PaxuGetCall& c);

  PaxuPersonality& p_;
  const PonPortOptions o_;
  std::string release_;
  Mac mac_{};

  mutable std::mutex m_;  // guards the two below
  common::Clock::duration enable_delay_{};
  common::Clock::time_point oper_up_at_{};  // the operational state follows an enable from then
};

}  // namespace testkit::emu
