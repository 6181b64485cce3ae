/*
 * Keeps the cascading state as encoded attributes inside the PAXU personality rather than in
 * members, so requests from the wire, the hooks and the test-side methods work on the same values.
 * The constructor preloads the leaves and then installs hooks: Set hooks check a new value against
 * what is stored, Get hooks hand out a fault report and reset it. The typed getters decode the
 * stored value at each call. The release read at construction decides whether any of this exists,
 * and the destructor uses it again to know whether there are hooks to remove.
 */
#include "testing/emulator/olt_cascading_model.h"

#include <algorithm>

#include "testing/emulator/paxu_ec_reader.h"

namespace testkit::emu {

namespace {

namespace cl = casc_leaf;
namespace cm_ot = paxu::obj;

PaxuAttrKey cm_key(uint16_t leaf) { return PaxuAttrKey{cm_ot::kEthPort, 0, cl::kBranchCascading, leaf}; }

// Takes exactly one number: a missing value, a failed read or a failed finish() all give nullopt,
// which the Set hooks turn into "Bad Parameters".
std::optional<uint64_t> cm_uint(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto n = r.next_uint();
  if (!n || !r.finish()) return std::nullopt;
  return n;
}

// A record or a list of unsigned ECs (the VC value of "a-{UI}, b-{UI}" or "-{UI}+").
std::optional<std::vector<uint64_t>> cm_uints(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  std::vector<uint64_t> out;
  // An empty value or a lone 0x80 is a valid empty list, which keeps "no slaves" apart from the
  // nullopt of an unreadable value.
  if (v->empty() || *v == Bytes{0x80}) return out;
  paxu::EcReader r(*v);
  while (!r.at_end()) {
    auto n = r.next_uint();
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

// The cleared forms of the fault reports.
// assumption: cleared "Slave Delays" is the OLT's empty table (one row of
// empty fields); a cleared "Duplicate Master" is 0.
// reading: "late" and "unexpected" name a slave's port id, so a cleared
// "Faulty Slaves" is an empty missed list and port id 65535 (none) twice.
Bytes cm_no_faulty_slaves() {
  // Encodes as 80 02 ff ff 02 ff ff.
  return paxu::ec::record({paxu::ec::empty(), paxu::ec::ui(65535), paxu::ec::ui(65535)});
}
Bytes cm_no_slave_delays() { return paxu::ec::sequence({paxu::ec::empty(), paxu::ec::empty(), paxu::ec::empty()}); }

// A report answered once as it stands, then cleared.
PaxuGetHook cm_clear_on_read(Bytes cleared) {
  // The cleared form is captured by value because the hook lives on long after this call.
  return [cleared](PaxuHookStores& st, PaxuGetCall& c) -> std::optional<PaxuGetAnswer> {
    auto v = st.get(PaxuStore::Ram, c.key);
    if (!v) return std::nullopt;
    // The old value is already in v, so this answer still carries it: a duplicate master of 1
    // reads as 01 01, and as 01 00 the next time.
    st.set(PaxuStore::Ram, c.key, cleared);
    return PaxuGetAnswer{*v, paxu::rc::kNoError};
  };
}

// The OLT never holds a response time-out above its request period.
uint8_t cm_response_timeout_set(PaxuHookStores& st, PaxuSetCall& c) {
  auto v = cm_uint(c.value);
  if (!v) return paxu::rc::kBadParameters;
  auto period = cm_uint(st.get(PaxuStore::Ram, cm_key(cl::kRequestPeriod)));
  // Equal times pass, and an unreadable period sets no limit. With a period of 25000, a time-out
  // of 40000 is refused and 20000 is accepted.
  if (period && *v > *period) return paxu::rc::kInvalidState;
  return paxu::rc::kNoError;
}

uint8_t cm_request_period_set(PaxuHookStores& st, PaxuSetCall& c) {
  auto v = cm_uint(c.value);
  if (!v) return paxu::rc::kBadParameters;
  auto resp = cm_uint(st.get(PaxuStore::Ram, cm_key(cl::kResponseTimeout)));
  // The mirror of the check above: a period of 22000 is refused while the time-out is 24000. To
  // lower both, a client must set the time-out first; to raise both, the period first.
  if (resp && *resp > *v) return paxu::rc::kInvalidState;
  return paxu::rc::kNoError;
}

// assumption: the operational role follows the configured one at once.
uint8_t cm_admin_set(PaxuHookStores& st, PaxuSetCall& c) {
  auto v = cm_uint(c.value);
  // The bounds are the values of CascadingState, Master (1) to Slave (3).
  if (!v || *v < 1 || *v > 3) return paxu::rc::kBadParameters;
  st.set(PaxuStore::Ram, cm_key(cl::kOperState), paxu::ec::ui(*v));
  return paxu::rc::kNoError;
}

// The destructor walks these two lists, so they must match the on_set and on_get calls in the
// constructor; a leaf missing here would keep its hook after the model is gone.
constexpr uint16_t kCmHookedSets[] = {cl::kResponseTimeout, cl::kRequestPeriod, cl::kAdminState};
constexpr uint16_t kCmHookedGets[] = {cl::kDuplicateMaster, cl::kFaultySlaves, cl::kSlaveDelays};

}  // namespace

OltCascadingModel::OltCascadingModel(PaxuPersonality& p, OltObjectModel* objects, CascadingModelOptions o)
    : p_(p), release_(p.running_firmware().release) {
  // Below R3.0.0 no leaf is stored and control_ stays empty, so a Get of a Cascading leaf is
  // answered "Unsupported".
  if (!release_at_least(release_, "R3.0.0")) return;
  using paxu::ec::ui;
  p_.set(cm_key(cl::kAdminState), ui(static_cast<uint8_t>(CascadingState::Disabled)));
  p_.set(cm_key(cl::kOperState), ui(static_cast<uint8_t>(CascadingState::Disabled)));
  // assumption: power-on VLAN 0x8100 / CoS 0 / VID 4000, the IEEE "nearest
  // bridge" group address and ids 0/0.
  p_.set(cm_key(cl::kVlan), paxu::ec::record({ui(0x8100), ui(0), ui(4000)}));
  p_.set(cm_key(cl::kMcastMac), paxu::ec::mac(Mac{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}));
  p_.set(cm_key(cl::kId), paxu::ec::record({ui(0), ui(0)}));
  // The options are stored without comparing them, so the caller should pass a time-out no higher
  // than the period to start from a state the hooks would accept.
  p_.set(cm_key(cl::kRequestPeriod), ui(o.request_period));
  p_.set(cm_key(cl::kResponseTimeout), ui(o.response_timeout));
  p_.set(cm_key(cl::kInactivityTimeout), ui(o.inactivity_timeout));
  p_.set(cm_key(cl::kSlaves), paxu::ec::empty());
  p_.set(cm_key(cl::kDuplicateMaster), ui(0));
  p_.set(cm_key(cl::kFaultySlaves), cm_no_faulty_slaves());
  p_.set(cm_key(cl::kSlaveDelays), cm_no_slave_delays());
  p_.set(cm_key(cl::kTrafficControlRefs), paxu::ec::empty());

  if (objects) {
    // The OLT's own cascading control and its profile: they survive a reset.
    const auto profiles = objects->profiles();
    // One above the last listed id, or 1 when there is none. This gives an unused id as long as
    // the list ends with its highest one.
    const uint32_t prof = profiles.empty() ? 1 : profiles.back() + 1;
    for (const auto& row : traffic_profile_fields()) {
      // Fields newer than the running release are left out, so the profile has no attribute this
      // release would not know.
      if (!release_at_least(release_, row.since)) continue;
      uint64_t v = row.initial;
      // Leaf numbers count within a branch, so the branch must match as well before an option
      // replaces the table's initial value.
      if (row.leaf == obj_leaf::kBestEffortRate && row.branch == obj_leaf::kBranchTrafficProfile) v = o.best_effort_rate;
      if (row.leaf == obj_leaf::kBestEffortMbs && row.branch == obj_leaf::kBranchTrafficProfile) v = o.best_effort_mbs;
      const bool name = row.branch == paxu::kBranchGeneric && row.leaf == obj_leaf::kName;
      // The name is text, so it starts as an empty text instead of the row's number.
      p_.set(PaxuAttrKey{cm_ot::kTrafficProfile, prof, row.branch, row.leaf}, name ? paxu::ec::text("") : ui(v));
    }
    const auto controls = objects->controls();
    const uint32_t ctl = controls.empty() ? 1 : controls.back() + 1;
    const uint8_t tc = obj_leaf::kBranchTrafficControl;
    p_.set(PaxuAttrKey{cm_ot::kTrafficControl, ctl, tc, obj_leaf::kSchedulingPolicy},
           ui(static_cast<uint8_t>(SchedulingPolicy::Cascading)));
    p_.set(PaxuAttrKey{cm_ot::kTrafficControl, ctl, tc, obj_leaf::kTcTrafficProfile},
           paxu::ec::oc(cm_ot::kTrafficProfile, prof));
    p_.set(PaxuAttrKey{cm_ot::kTrafficControl, ctl, tc, obj_leaf::kTargetTable}, paxu::ec::empty());
    // Replaces the empty table stored above with a reference to the new control.
    p_.set(cm_key(cl::kTrafficControlRefs), paxu::ec::oc(cm_ot::kTrafficControl, ctl));
    control_ = ctl;
  }

  // These hooks reach other leaves through the stores passed to them and hold no pointer to this
  // model.
  p_.on_set(cm_ot::kEthPort, cl::kBranchCascading, cl::kResponseTimeout, cm_response_timeout_set);
  p_.on_set(cm_ot::kEthPort, cl::kBranchCascading, cl::kRequestPeriod, cm_request_period_set);
  p_.on_set(cm_ot::kEthPort, cl::kBranchCascading, cl::kAdminState, cm_admin_set);
  p_.on_get(cm_ot::kEthPort, cl::kBranchCascading, cl::kDuplicateMaster, cm_clear_on_read(ui(0)));
  p_.on_get(cm_ot::kEthPort, cl::kBranchCascading, cl::kFaultySlaves, cm_clear_on_read(cm_no_faulty_slaves()));
  p_.on_get(cm_ot::kEthPort, cl::kBranchCascading, cl::kSlaveDelays, cm_clear_on_read(cm_no_slave_delays()));
}

OltCascadingModel::~OltCascadingModel() {
  if (!release_at_least(release_, "R3.0.0")) return;
  for (uint16_t l : kCmHookedSets) p_.on_set(cm_ot::kEthPort, cl::kBranchCascading, l, nullptr);
  for (uint16_t l : kCmHookedGets) p_.on_get(cm_ot::kEthPort, cl::kBranchCascading, l, nullptr);
}

std::optional<uint64_t> OltCascadingModel::request_period() const { return cm_uint(p_.get(cm_key(cl::kRequestPeriod))); }
std::optional<uint64_t> OltCascadingModel::response_timeout() const {
  return cm_uint(p_.get(cm_key(cl::kResponseTimeout)));
}
std::optional<uint64_t> OltCascadingModel::inactivity_timeout() const {
  return cm_uint(p_.get(cm_key(cl::kInactivityTimeout)));
}
std::optional<uint64_t> OltCascadingModel::admin_state() const { return cm_uint(p_.get(cm_key(cl::kAdminState))); }
std::optional<std::vector<uint64_t>> OltCascadingModel::vlan() const { return cm_uints(p_.get(cm_key(cl::kVlan))); }
std::optional<std::vector<uint64_t>> OltCascadingModel::id() const { return cm_uints(p_.get(cm_key(cl::kId))); }
std::optional<std::vector<uint64_t>> OltCascadingModel::slaves() const { return cm_uints(p_.get(cm_key(cl::kSlaves))); }

void OltCascadingModel::set_request_period(uint64_t ns) { p_.set(cm_key(cl::kRequestPeriod), paxu::ec::ui(ns)); }
// Goes past the Set hooks, so a test can create a state the wire would refuse, such as a time-out
// of 30000 over a period of 25000.
void OltCascadingModel::set_response_timeout(uint64_t ns) { p_.set(cm_key(cl::kResponseTimeout), paxu::ec::ui(ns)); }

void OltCascadingModel::set_duplicate_master(uint64_t v) { p_.set(cm_key(cl::kDuplicateMaster), paxu::ec::ui(v)); }

void OltCascadingModel::set_faulty_slaves(const std::vector<uint64_t>& missed, uint64_t late, uint64_t unexpected) {
  std::vector<Bytes> ids;
  for (uint64_t m : missed) ids.push_back(paxu::ec::ui(m));
  // "missed-{-{UI}+}, late-{UI}, unexpected-{UI}"
  p_.set(cm_key(cl::kFaultySlaves),
         paxu::ec::record({ids.empty() ? paxu::ec::empty() : paxu::ec::sequence(ids), paxu::ec::ui(late),
                           paxu::ec::ui(unexpected)}));
}

void OltCascadingModel::set_slave_delays(const std::vector<SlaveDelay>& rows) {
  // No rows means the same empty table that a read leaves behind, not an empty record.
  if (rows.empty()) {
    p_.set(cm_key(cl::kSlaveDelays), cm_no_slave_delays());
    return;
  }
  std::vector<Bytes> seqs;
  for (const auto& r : rows)
    seqs.push_back(paxu::ec::sequence(
        {paxu::ec::ui(r.slave_port_id), paxu::ec::ui(r.response_delay), paxu::ec::ui(r.network_delay)}));
  // Each row is a sequence of its own: slave 3 with delays 1200 and 800 gives 08 01 03 02 04 b0 02
  // 03 20.
  p_.set(cm_key(cl::kSlaveDelays), paxu::ec::record(seqs));
}

std::optional<uint32_t> OltCascadingModel::control_profile() const {
  if (!control_) return std::nullopt;
  // Read from the personality at each call, so a Set that points the control at another profile
  // shows here.
  auto v = p_.get(PaxuAttrKey{cm_ot::kTrafficControl, *control_, obj_leaf::kBranchTrafficControl,
                              obj_leaf::kTcTrafficProfile});
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto oc = r.next_oc();
  // A reference to any other object type is not a profile and gives nullopt.
  if (!oc || !r.finish() || oc->first != cm_ot::kTrafficProfile) return std::nullopt;
  return oc->second;
}

std::vector<std::pair<uint16_t, std::optional<uint64_t>>> OltCascadingModel::cascading_writes() const {
  std::vector<std::pair<uint16_t, std::optional<uint64_t>>> out;
  for (const auto& r : p_.requests()) {
    if (r.kind != PaxuRequestKind::Set) continue;
    // One Set may carry several attributes, and each matching one gets its own entry; a value that
    // is not a single number keeps its entry with nullopt.
    for (const auto& v : r.values)
      if (v.key.object_type == cm_ot::kEthPort && v.key.branch == cl::kBranchCascading)
        out.emplace_back(v.key.leaf, cm_uint(v.value));
  }
  return out;
}

}  // namespace testkit::emu
