#pragma once
// The OLT-wide objects of an emulated OLT on top of its PAXU personality:
// Traffic Profiles (defaults, ranges, the reference table, a refused delete),
// Traffic Controls (policy, profile, targets), PON links with their two SLA
// controls, the PON Port's Multicast Link Table and the id auto-assignment,
// Protocol Filters with their capture limits and references, and the fixed
// table of Priority Maps.
// Everything lives in the personality's stores, so a reset drops what was
// made over the wire and keeps what the OLT has by itself (the default
// profiles, the priority maps); tables that name other objects are computed
// when read. Leaf numbers, ranges and value forms are written by hand from
// the attribute table, never taken from the library.
//
// OltObjectModel: any thread. Its hooks run on the emulator's receive thread
// under the personality's lock; the methods below take that lock (through
// the personality) and the model's own, never the other way round.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/emulator/olt_pon_port_model.h"
#include "testing/emulator/paxu_personality.h"

namespace testkit::emu {

// Branch and leaf numbers of the objects this model keeps.
namespace obj_leaf {
inline constexpr uint8_t kBranchPonLink = 0x01, kBranchTrafficProfile = 0x7F, kBranchTrafficControl = 0x7C;
inline constexpr uint8_t kBranchCfr = 0xCF, kBranchPriorityMap = 0x7A, kBranchMpcp = 0xCC, kBranchPloam = 0x10;
inline constexpr uint8_t kBranchPonPort = 0x07;  // Generic and Device: paxu::kBranchGeneric, kBranchDevice
inline constexpr uint16_t kName = 0x0003;  // Generic
// Traffic Profile
inline constexpr uint16_t kTpAdminState = 0x0001, kMaxGrantPeriod = 0x0002, kMinGrantPeriod = 0x0003;
inline constexpr uint16_t kServiceLimit = 0x0004, kFixedRate = 0x0005, kGuaranteedRate = 0x0006;
inline constexpr uint16_t kGuaranteedMbs = 0x0007, kBestEffortRate = 0x0008, kBestEffortMbs = 0x0009;
inline constexpr uint16_t kGuaranteedPriority = 0x000A, kWeight = 0x000B, kTpReferenceTable = 0x000C;
inline constexpr uint16_t kBestEffortPriority = 0x000D, kGrantLimit = 0x000E;
// Traffic Control
inline constexpr uint16_t kTcAdminState = 0x0001, kTcTrafficProfile = 0x0002, kTargetTable = 0x0003;
inline constexpr uint16_t kSchedulingPolicy = 0x0004, kAddTarget = 0x7001, kRemoveTarget = 0x7002;
// PON Link
inline constexpr uint16_t kUnicast = 0x0006, kPlReferenceTable = 0x0007;
inline constexpr uint16_t kLlid = 0x0007, kAutoAssignLlid = 0x7001;         // MPCP
inline constexpr uint16_t kXgemPortId = 0x0009, kAutoAssignXgem = 0x7004;   // PLOAM
// PON Port
inline constexpr uint16_t kPonLinkTable = 0x0007, kMulticastLinkTable = 0x000A;
// Device
inline constexpr uint16_t kTrafficProfileTable = 0x0020, kTrafficControlTable = 0x0021;
// Control Frame Redirect
inline constexpr uint16_t kFilterTable = 0x0001, kIngressPort = 0x0002, kCaptureProtocols = 0x0003;
inline constexpr uint16_t kFilter = 0x0010;
// Priority Map
inline constexpr uint16_t kPriorityMapTable = 0x0001, kClassifier = 0x0002, kLinkOffsets = 0x0003;
inline constexpr uint16_t kLinkPriorityMap = 0x0004;
}  // namespace obj_leaf

// Scheduling Policy values of a Traffic Control.
enum class SchedulingPolicy : uint8_t {
  None = 0, UpstreamSla = 1, DownstreamSla = 2, UsPolicer = 3, DsShaper = 4, UsShaper = 5, Cascading = 6
};

// One Traffic Profile field: its leaf (branch Traffic Profile, or Generic
// for the name), the range a Set must keep and the value of a new profile.
// Immutable.
struct ProfileFieldRow {
  const char* name;  // as the profile's field list names it
  uint8_t branch;
  uint16_t leaf;
  uint64_t min, max;  // for the name: its longest length
  bool zero_too;      // 0 is allowed below min ("disabled")
  const char* since;  // first release that has it ("" = all)
  uint64_t initial;   // of a profile made by Action Create (name: "")
};
// The 13 fields in the order of the profile's field list.
const std::vector<ProfileFieldRow>& traffic_profile_fields();

struct ObjectModelOptions {
  // nullopt: the Device "PON Mode" the personality holds (the PON port model
  // sets it), else EPON.
  std::optional<PonMode> mode{};
};

class OltObjectModel {
 public:
  // Adds the default profiles (0 and 1, and 2 outside EPON) and, from
  // R3.1.0, the 16 priority maps as the OLT's own objects, and installs the
  // hooks. The personality must outlive the model; the destructor removes
  // the hooks.
  explicit OltObjectModel(PaxuPersonality& p, ObjectModelOptions o = {});
  ~OltObjectModel();
  OltObjectModel(const OltObjectModel&) = delete;
  OltObjectModel& operator=(const OltObjectModel&) = delete;

  PonMode mode() const { return mode_; }

  // Traffic Profiles that exist, ascending; the fields of one (by field
  // name, numbers and the name as text; nullopt for a missing profile); the
  // Traffic Controls naming it, ascending.
  std::vector<uint32_t> profiles() const;
  // A profile made as by Action Create, with some fields (by field name)
  // given other values, unchecked; the id it got.
  uint32_t add_profile(const std::map<std::string, uint64_t>& numbers = {});
  struct ProfileValues {
    std::string name;
    std::map<std::string, uint64_t> numbers;  // the fields the release has
  };
  std::optional<ProfileValues> profile(uint32_t id) const;
  std::vector<uint32_t> profile_references(uint32_t id) const;

  // Traffic Controls: their policy, profile (nullopt: none named) and targets.
  struct Control {
    SchedulingPolicy policy = SchedulingPolicy::None;
    std::optional<uint32_t> profile{};
    std::vector<std::pair<uint16_t, uint32_t>> targets{};  // (type, instance)
  };
  std::vector<uint32_t> controls() const;
  std::optional<Control> control(uint32_t id) const;

  // PON links. add_pon_link makes one as the OLT does when an ONU's link
  // registers (with its two SLA controls); the id it got. unicast false: a
  // flooding link.
  uint32_t add_pon_link(bool unicast = true);
  std::vector<uint32_t> pon_links() const;
  // The link's Upstream / Downstream SLA control, nullopt when it has none.
  std::optional<uint32_t> sla_control(uint32_t link, SchedulingPolicy policy) const;
  // LLID (EPON) or XGEM Port ID (GPON); 0 while unassigned.
  std::optional<uint64_t> link_id_value(uint32_t link) const;
  // The PON Port "Multicast Link Table" as a Get answers it now.
  std::vector<uint32_t> multicast_links() const;
  // The table stops listing this link (it stays on the OLT), until a reset
  // or until the link is deleted.
  void drop_multicast_link(uint32_t link);
  // A link's "Filter" / "Priority Map" reference (0: none).
  void set_link_filter(uint32_t link, uint32_t filter);
  void set_link_priority_map(uint32_t link, uint32_t map);

  // Protocol Filters: direction from Ingress Port (nullopt: not set), the
  // (protocol, action) rows of Capture Protocols, and how many PON links and
  // L2 domains name the filter.
  enum class Direction { Upstream, Downstream };
  struct Filter {
    std::optional<Direction> direction{};
    std::vector<std::pair<uint64_t, uint64_t>> protocols{};
  };
  std::vector<uint32_t> filters() const;
  std::optional<Filter> filter(uint32_t id) const;
  int filter_references(uint32_t id) const;

  // Priority Maps (R3.1.0 and later): the eight offsets (nullopt: no such
  // map or an unreadable value), and a write as the OLT's own state.
  std::vector<uint32_t> priority_maps() const;
  std::optional<std::vector<uint64_t>> priority_map_offsets(uint32_t id) const;
  void set_priority_map_offsets(uint32_t id, const std::vector<uint64_t>& offsets);

  // From the personality's request record: Set requests carrying at least
  // one attribute of the object (Action Create and Delete of it included),
  // and Action Creates of a type (the request's count, one per Create VC).
  int sets_of(uint16_t type, uint32_t instance) const;
  int creates_of(uint16_t type) const;
  // Set requests that created an object of the type and wrote more
  // attributes of it in the same request ("created with its fields").
  int creates_with_fields(uint16_t type) const;

  // "Action Reset": objects made over the wire are gone, the defaults stay.
  void reset();
  // A reset of an OLT that brings its profiles, controls, PON links, filters
  // and priority maps back as they were (RAM values included); the rest of
  // the device resets as reset() does.
  void reset_keeping_objects();

 private:
  uint8_t profile_set(PaxuHookStores& st, PaxuSetCall& c, const ProfileFieldRow& row);
  std::optional<PaxuGetAnswer> profile_refs_get(PaxuHookStores& st, PaxuGetCall& c);
  uint8_t profile_create(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t profile_delete(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t control_create(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t control_profile_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t control_policy_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t control_target_set(PaxuHookStores& st, PaxuSetCall& c, bool add);
  uint8_t link_create(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t link_delete(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t link_unicast_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t link_auto_assign(PaxuHookStores& st, PaxuSetCall& c, bool llid);
  uint8_t link_filter_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t link_map_set(PaxuHookStores& st, PaxuSetCall& c);
  std::optional<PaxuGetAnswer> link_refs_get(PaxuHookStores& st, PaxuGetCall& c);
  std::optional<PaxuGetAnswer> multicast_get(PaxuHookStores& st, PaxuGetCall& c);
  uint8_t filter_create(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t filter_delete(PaxuHookStores& st, const PaxuObjectCall& c);
  uint8_t filter_ingress_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t filter_protocols_set(PaxuHookStores& st, PaxuSetCall& c);
  uint8_t map_offsets_set(PaxuHookStores& st, PaxuSetCall& c);

  uint32_t make_link(PaxuHookStores& st, uint32_t link, bool unicast);
  std::vector<uint32_t> multicast_links_in(const PaxuHookStores& st) const;
  void install();
  void uninstall();

  PaxuPersonality& p_;
  PonMode mode_ = PonMode::Epon;
  std::string release_;

  struct Shared {
    std::mutex m;                // guards hidden
    std::set<uint32_t> hidden;   // links the Multicast Link Table leaves out
  };
  // Shared with the personality's reset listener, which outlives the model.
  std::shared_ptr<Shared> shared_;
};

}  // namespace testkit::emu
