/*
 * Emulates the managed objects of an OLT: traffic profiles, traffic controls, PON links, protocol
 * filters and priority maps. The constructor seeds the power-on objects and then registers hooks,
 * which check requests on these objects, fill in start values and carry out actions. Attributes
 * live in the personality's stores, and the reference tables are worked out from them at each
 * read, so there is no second copy to keep in step. Kept beside them are the mode, the release and
 * a set of hidden multicast links under its own mutex. The public methods give tests direct access
 * to the same stores, in part without the checks a request meets.
 */
#include "testing/emulator/olt_object_model.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "testing/emulator/paxu_ec_reader.h"

namespace testkit::emu {

namespace {

namespace ol = obj_leaf;
namespace om_ot = paxu::obj;

constexpr uint64_t kOmU32 = 0xFFFFFFFFull;

// assumption: a profile made by Action Create starts with the values of the
// library's default upstream SLA, which also lie inside every range.
const std::vector<ProfileFieldRow> kOmProfileRows = {
    {"Name", paxu::kBranchGeneric, ol::kName, 0, 32, false, "", 0},
    {"Guaranteed Rate", ol::kBranchTrafficProfile, ol::kGuaranteedRate, 128, 10000000, true, "", 128},
    {"Best Effort Rate", ol::kBranchTrafficProfile, ol::kBestEffortRate, 128, 63962160, true, "", 10000000},
    {"Fixed Rate", ol::kBranchTrafficProfile, ol::kFixedRate, 0, 8000000, false, "", 0},
    {"Guaranteed MBS", ol::kBranchTrafficProfile, ol::kGuaranteedMbs, 16000, 1000000, false, "", 409600},
    {"Best Effort MBS", ol::kBranchTrafficProfile, ol::kBestEffortMbs, 16000, 1073725440, false, "", 409600},
    {"Maximum Grant Period", ol::kBranchTrafficProfile, ol::kMaxGrantPeriod, 1, 200, false, "", 10},
    {"Minimum Grant Period", ol::kBranchTrafficProfile, ol::kMinGrantPeriod, 0, 100, false, "", 0},
    {"Service Limit", ol::kBranchTrafficProfile, ol::kServiceLimit, 2, 150, false, "", 128},
    {"Service Weight", ol::kBranchTrafficProfile, ol::kWeight, 0, kOmU32, false, "", 0},
    {"Priority", ol::kBranchTrafficProfile, ol::kGuaranteedPriority, 1, 8, false, "", 1},
    {"Best Effort Priority", ol::kBranchTrafficProfile, ol::kBestEffortPriority, 1, 8, false, "R3.2.0", 1},
    {"Grant Limit", ol::kBranchTrafficProfile, ol::kGrantLimit, 1, 15, false, "R3.2.0", 8},
};

// The Generic transmit statistics a PON link carries.
// assumption: a link has the Generic Tx counters its flooding-link reads
// name, seeded per link so a value names its link and counter.
constexpr uint16_t kOmLinkCounters[] = {0x500B, 0x5011, 0x5013, 0x5015, 0x501B, 0x501D, 0x501F, 0x5021,
                                      0x5023, 0x5025, 0x5027, 0x5029, 0x502B, 0x502D, 0x502F};

// assumption: the OLT's fixed priority maps are instances 1..16.
constexpr uint32_t kOmPriorityMaps = 16;
constexpr size_t kOmOffsets = 8;

// assumption: XGS-PON unicast links draw XGEM ids from 1024..1918 and
// flooding links from 1919..2046; EPON links draw LLIDs from 1 upward.
constexpr uint64_t kOmXgemUnicastFirst = 1024, kOmXgemUnicastLast = 1918;
constexpr uint64_t kOmXgemFloodFirst = 1919, kOmXgemFloodLast = 2046;
constexpr uint64_t kOmLlidFirst = 1, kOmLlidLast = 0x7FFD;

PaxuAttrKey om_key(uint16_t type, uint32_t inst, uint8_t branch, uint16_t leaf) {
  return PaxuAttrKey{type, inst, branch, leaf};
}

// Takes exactly one unsigned value with nothing behind it. Missing, malformed and overlong values
// become nullopt, so an equality test against a number fails for them, while an inequality test
// succeeds.
std::optional<uint64_t> om_uint(const std::optional<Bytes>& v) {
  if (!v) return std::nullopt;
  paxu::EcReader r(*v);
  auto n = r.next_uint();
  if (!n || !r.finish()) return std::nullopt;
  return n;
}

using OmRef = std::pair<uint16_t, uint32_t>;

// A "-{OC}" value: the reference, or nullopt for the empty EC. false: not an
// object context at all.
bool om_ref(const Bytes& v, std::optional<OmRef>& out) {
  // Cleared first, so a false return or an empty EC cannot leave an old reference in the caller's
  // variable.
  out.reset();
  paxu::EcReader r(v);
  auto first = r.next();
  if (!first) return false;
  if (first->empty) return r.finish();
  // The first reader has already consumed the EC, so a fresh one decodes the same bytes as an
  // object context.
  paxu::EcReader again(v);
  auto oc = again.next_oc();
  if (!oc || !again.finish()) return false;
  out = *oc;
  return true;
}

// A missing, malformed or empty reference gives nullopt; the callers treat all three as pointing
// nowhere.
std::optional<OmRef> om_stored_ref(const PaxuHookStores& st, const PaxuAttrKey& k) {
  auto v = st.get(PaxuStore::Ram, k);
  std::optional<OmRef> r;
  if (!v || !om_ref(*v, r)) return std::nullopt;
  return r;
}

// A "-{OC}+" value; a lone empty EC (or nothing) is the empty list.
std::optional<std::vector<OmRef>> om_ref_list(const Bytes& v) {
  std::vector<OmRef> out;
  if (v.empty() || v == Bytes{0x80}) return out;
  paxu::EcReader r(v);
  while (!r.at_end()) {
    auto oc = r.next_oc();
    // One bad entry discards the whole list, so a caller does not work on part of it.
    if (!oc) return std::nullopt;
    out.push_back(*oc);
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

Bytes om_ref_list_value(const std::vector<OmRef>& refs) {
  std::vector<Bytes> ocs;
  for (const auto& [t, i] : refs) ocs.push_back(paxu::ec::oc(t, i));
  return paxu::ec::record(ocs);
}

// Turns the instance numbers found by a scan into the list of references that a reference-table
// Get answers.
Bytes om_instances_value(uint16_t type, const std::vector<uint32_t>& ids) {
  std::vector<OmRef> refs;
  for (uint32_t i : ids) refs.emplace_back(type, i);
  return om_ref_list_value(refs);
}

// "Capture Protocols": one sequence EC {Protocol, Action} per row.
// assumption: each row is a sequence of two unsigned ECs, as the other
// record tables are sent. The empty table is a lone empty EC or the one row
// whose fields are all empty.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> om_capture_rows(const Bytes& v) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // The row of empty fields is matched as a whole. A row with just one empty field goes on to the
  // parser below.
  if (v.empty() || v == Bytes{0x80} || v == Bytes{0x02, 0x80, 0x80}) return out;
  paxu::EcReader r(v);
  while (!r.at_end()) {
    auto row = r.next_record();
    if (!row) return std::nullopt;
    auto proto = row->next_uint();
    auto action = row->next_uint();
    // A row has exactly two numbers; the row's own finish() catches a third.
    if (!proto || !action || !row->finish()) return std::nullopt;
    out.emplace_back(*proto, *action);
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

// "Link Offsets": one sequence EC of eight unsigned ECs.
std::optional<std::vector<uint64_t>> om_offsets(const Bytes& v) {
  paxu::EcReader r(v);
  auto seq = r.next_record();
  if (!seq || !r.finish()) return std::nullopt;
  std::vector<uint64_t> out;
  while (!seq->at_end()) {
    auto n = seq->next_uint();
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  // Exactly eight numbers are needed, so a sequence of seven or nine is refused like a malformed
  // one.
  if (!seq->finish() || out.size() != kOmOffsets) return std::nullopt;
  return out;
}

Bytes om_offsets_value(const std::vector<uint64_t>& offs) {
  std::vector<Bytes> items;
  for (uint64_t o : offs) items.push_back(paxu::ec::ui(o));
  return paxu::ec::sequence(items);
}

// Both filter hooks ask here, so the limit applies whether the port or the protocol table changes.
size_t om_capture_limit(OltObjectModel::Direction d) { return d == OltObjectModel::Direction::Upstream ? 4 : 2; }

// A filter's direction is not stored but follows from its ingress port: PON port 0 is upstream and
// Ethernet port 0 downstream. A new filter has an empty reference and so no direction yet.
std::optional<OltObjectModel::Direction> om_direction(const PaxuHookStores& st, uint32_t filter) {
  auto r = om_stored_ref(st, om_key(om_ot::kProtocolFilter, filter, ol::kBranchCfr, ol::kIngressPort));
  if (!r) return std::nullopt;
  if (*r == OmRef{om_ot::kPonPort, 0}) return OltObjectModel::Direction::Upstream;
  if (*r == OmRef{om_ot::kEthPort, 0}) return OltObjectModel::Direction::Downstream;
  return std::nullopt;
}

// A control without a table, or with one that cannot be read, counts as having no targets.
std::vector<OmRef> om_targets(const PaxuHookStores& st, uint32_t control) {
  auto v = st.get(PaxuStore::Ram, om_key(om_ot::kTrafficControl, control, ol::kBranchTrafficControl, ol::kTargetTable));
  if (!v) return {};
  return om_ref_list(*v).value_or(std::vector<OmRef>{});
}

// A link does not record its controls; the relation is stored in the controls' target tables, so
// each control has to be searched.
std::vector<uint32_t> om_controls_of_link(const PaxuHookStores& st, uint32_t link) {
  std::vector<uint32_t> out;
  for (uint32_t c : st.instances(om_ot::kTrafficControl)) {
    auto t = om_targets(st, c);
    if (std::find(t.begin(), t.end(), OmRef{om_ot::kPonLink, link}) != t.end()) out.push_back(c);
  }
  return out;
}

// The reference is stored on the control, so finding the users of a profile means looking at each
// control. profile_delete relies on this to keep a used profile in place.
std::vector<uint32_t> om_profile_refs(const PaxuHookStores& st, uint32_t profile) {
  std::vector<uint32_t> out;
  for (uint32_t c : st.instances(om_ot::kTrafficControl)) {
    auto r = om_stored_ref(st, om_key(om_ot::kTrafficControl, c, ol::kBranchTrafficControl, ol::kTcTrafficProfile));
    if (r && *r == OmRef{om_ot::kTrafficProfile, profile}) out.push_back(c);
  }
  return out;
}

// Links and layer-2 domains can both name a filter, so both are counted: a filter on two links and
// one domain gives 3.
int om_filter_refs(const PaxuHookStores& st, uint32_t filter) {
  int n = 0;
  for (uint16_t type : {om_ot::kPonLink, om_ot::kL2Domain})
    for (uint32_t i : st.instances(type)) {
      auto r = om_stored_ref(st, om_key(type, i, ol::kBranchCfr, ol::kFilter));
      if (r && *r == OmRef{om_ot::kProtocolFilter, filter}) ++n;
    }
  return n;
}

// PON links are the one type searched, and the first match settles the answer.
bool om_map_referenced(const PaxuHookStores& st, uint32_t map) {
  for (uint32_t i : st.instances(om_ot::kPonLink)) {
    auto r = om_stored_ref(st, om_key(om_ot::kPonLink, i, ol::kBranchPriorityMap, ol::kLinkPriorityMap));
    if (r && *r == OmRef{om_ot::kPriorityMap, map}) return true;
  }
  return false;
}

// A reference Set naming an object of `type` that exists, or the empty EC.
uint8_t om_check_ref(const PaxuHookStores& st, const Bytes& v, uint16_t type) {
  std::optional<OmRef> r;
  if (!om_ref(v, r)) return paxu::rc::kBadParameters;
  // An empty EC leaves r unset and passes, which lets a Set clear the reference. Otherwise the
  // type must fit and the object must exist, so that a Set cannot leave a reference to nothing.
  if (r && (r->first != type || !st.has_object(r->first, r->second))) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// A cleared reference is stored as the empty EC rather than removed, so a value remains for a Get
// to find.
void om_set_ref(PaxuHookStores& st, const PaxuAttrKey& k, std::optional<OmRef> r) {
  st.set(PaxuStore::Ram, k, r ? paxu::ec::oc(r->first, r->second) : paxu::ec::empty());
}

}  // namespace

const std::vector<ProfileFieldRow>& traffic_profile_fields() { return kOmProfileRows; }

// Mode and release are settled first because the seeding depends on them: the mode decides whether
// default profile 2 exists, the release which fields and maps do. The hooks go in last, once the
// start values are in place.
OltObjectModel::OltObjectModel(PaxuPersonality& p, ObjectModelOptions o)
    : p_(p), release_(p.running_firmware().release), shared_(std::make_shared<Shared>()) {
  if (o.mode) {
    mode_ = *o.mode;
  } else {
    // Without a mode in the options the device's own attribute decides. The value 2 means GPON;
    // anything else, a missing value included, is taken as EPON.
    const auto m = om_uint(p.get(PaxuStore::Ram, om_key(om_ot::kDevice, 0, paxu::kBranchDevice, 0x0002)));
    mode_ = m == 2u ? PonMode::Gpon : PonMode::Epon;
  }
  // Default profiles: 0 upstream, 1 downstream, 2 the OMCC's outside EPON.
  // assumption: profile 1 holds the library's default downstream bursts.
  std::vector<uint32_t> defaults{0, 1};
  if (mode_ != PonMode::Epon) defaults.push_back(2);
  for (uint32_t id : defaults) {
    for (const auto& row : kOmProfileRows) {
      // The two rows marked R3.2.0 are skipped on older firmware, so a profile there has 11 of the
      // 13 fields.
      if (!release_at_least(release_, row.since)) continue;
      const PaxuAttrKey k = om_key(om_ot::kTrafficProfile, id, row.branch, row.leaf);
      uint64_t v = row.initial;
      // Profile 1 departs from the table in its two burst sizes, 256000 instead of 409600.
      if (id == 1 && (row.leaf == ol::kGuaranteedMbs || row.leaf == ol::kBestEffortMbs)) v = 256000;
      p.set(PaxuStore::Ram, k, row.leaf == ol::kName && row.branch == paxu::kBranchGeneric ? paxu::ec::text("") : paxu::ec::ui(v));
    }
  }
  // make_link tests for the same release before it gives a link its map reference; the two checks
  // must agree.
  if (release_at_least(release_, "R3.1.0")) {
    for (uint32_t id = 1; id <= kOmPriorityMaps; ++id) {
      // assumption: classifier 0 and all offsets 0 at power-on.
      p.set(PaxuStore::Ram, om_key(om_ot::kPriorityMap, id, ol::kBranchPriorityMap, ol::kClassifier), paxu::ec::ui(0));
      p.set(PaxuStore::Ram, om_key(om_ot::kPriorityMap, id, ol::kBranchPriorityMap, ol::kLinkOffsets),
            om_offsets_value(std::vector<uint64_t>(kOmOffsets, 0)));
    }
  }
  // assumption: firmware before R2.2.0 cannot address an object created in
  // the same request, so its creates come alone.
  p.set_last_created_since("R2.2.0");
  // uninstall() does not take this listener out, so it may run after the model is gone. It
  // therefore holds a weak pointer: lock() then gives null and nothing is touched. While the model
  // lives, a reset makes hidden links visible again.
  p.add_reset_listener([w = std::weak_ptr<Shared>(shared_)] {
    if (auto s = w.lock()) {
      std::lock_guard g(s->m);
      s->hidden.clear();
    }
  });
  install();
}

OltObjectModel::~OltObjectModel() { uninstall(); }

void OltObjectModel::install() {
  // The lambda keeps a reference to the row. That holds because the table is a constant at
  // namespace scope and is not tied to this object.
  for (const auto& row : kOmProfileRows)
    p_.on_set(om_ot::kTrafficProfile, row.branch, row.leaf,
              [this, &row](PaxuHookStores& st, PaxuSetCall& c) { return profile_set(st, c, row); });
  // The reference tables are computed by Get hooks from what the controls store, so no Set or
  // Delete has to update them.
  p_.on_get(om_ot::kTrafficProfile, ol::kBranchTrafficProfile, ol::kTpReferenceTable,
            [this](PaxuHookStores& st, PaxuGetCall& c) { return profile_refs_get(st, c); });
  p_.on_create(om_ot::kTrafficProfile, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return profile_create(st, c); });
  p_.on_delete(om_ot::kTrafficProfile, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return profile_delete(st, c); });

  p_.on_create(om_ot::kTrafficControl, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return control_create(st, c); });
  p_.on_set(om_ot::kTrafficControl, ol::kBranchTrafficControl, ol::kTcTrafficProfile,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return control_profile_set(st, c); });
  p_.on_set(om_ot::kTrafficControl, ol::kBranchTrafficControl, ol::kSchedulingPolicy,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return control_policy_set(st, c); });
  p_.on_set(om_ot::kTrafficControl, ol::kBranchTrafficControl, ol::kAddTarget,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return control_target_set(st, c, true); });
  p_.on_set(om_ot::kTrafficControl, ol::kBranchTrafficControl, ol::kRemoveTarget,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return control_target_set(st, c, false); });

  p_.on_create(om_ot::kPonLink, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return link_create(st, c); });
  p_.on_delete(om_ot::kPonLink, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return link_delete(st, c); });
  p_.on_set(om_ot::kPonLink, ol::kBranchPonLink, ol::kUnicast,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return link_unicast_set(st, c); });
  // Both assign actions share one handler; the flag tells it whether an LLID or an XGEM id was
  // asked for.
  p_.on_set(om_ot::kPonLink, ol::kBranchMpcp, ol::kAutoAssignLlid,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return link_auto_assign(st, c, true); });
  p_.on_set(om_ot::kPonLink, ol::kBranchPloam, ol::kAutoAssignXgem,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return link_auto_assign(st, c, false); });
  p_.on_get(om_ot::kPonLink, ol::kBranchPonLink, ol::kPlReferenceTable,
            [this](PaxuHookStores& st, PaxuGetCall& c) { return link_refs_get(st, c); });
  p_.on_get(om_ot::kPonPort, ol::kBranchPonPort, ol::kMulticastLinkTable,
            [this](PaxuHookStores& st, PaxuGetCall& c) { return multicast_get(st, c); });
  p_.on_set(om_ot::kPonLink, ol::kBranchCfr, ol::kFilter, [this](PaxuHookStores& st, PaxuSetCall& c) { return link_filter_set(st, c); });
  // A layer-2 domain takes a filter under the same rule as a link, so the link's handler serves
  // both.
  p_.on_set(om_ot::kL2Domain, ol::kBranchCfr, ol::kFilter, [this](PaxuHookStores& st, PaxuSetCall& c) { return link_filter_set(st, c); });
  p_.on_set(om_ot::kPonLink, ol::kBranchPriorityMap, ol::kLinkPriorityMap,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return link_map_set(st, c); });

  p_.on_create(om_ot::kProtocolFilter, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return filter_create(st, c); });
  p_.on_delete(om_ot::kProtocolFilter, [this](PaxuHookStores& st, const PaxuObjectCall& c) { return filter_delete(st, c); });
  p_.on_set(om_ot::kProtocolFilter, ol::kBranchCfr, ol::kIngressPort,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return filter_ingress_set(st, c); });
  p_.on_set(om_ot::kProtocolFilter, ol::kBranchCfr, ol::kCaptureProtocols,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return filter_protocols_set(st, c); });

  p_.on_set(om_ot::kPriorityMap, ol::kBranchPriorityMap, ol::kLinkOffsets,
            [this](PaxuHookStores& st, PaxuSetCall& c) { return map_offsets_set(st, c); });
}

// Mirrors install(): a hook added there needs its removal here, or the personality would call into
// a destroyed model.
void OltObjectModel::uninstall() {
  // Each removal waits for a running hook: the personality's lock is held while it runs.
  for (const auto& row : kOmProfileRows) p_.on_set(om_ot::kTrafficProfile, row.branch, row.leaf, nullptr);
  p_.on_get(om_ot::kTrafficProfile, ol::kBranchTrafficProfile, ol::kTpReferenceTable, nullptr);
  for (uint16_t t : {om_ot::kTrafficProfile, om_ot::kTrafficControl, om_ot::kPonLink, om_ot::kProtocolFilter}) p_.on_create(t, nullptr);
  // Traffic controls have a Create hook but no Delete hook, so they are missing from this list.
  for (uint16_t t : {om_ot::kTrafficProfile, om_ot::kPonLink, om_ot::kProtocolFilter}) p_.on_delete(t, nullptr);
  for (uint16_t l : {ol::kTcTrafficProfile, ol::kSchedulingPolicy, ol::kAddTarget, ol::kRemoveTarget})
    p_.on_set(om_ot::kTrafficControl, ol::kBranchTrafficControl, l, nullptr);
  p_.on_set(om_ot::kPonLink, ol::kBranchPonLink, ol::kUnicast, nullptr);
  p_.on_set(om_ot::kPonLink, ol::kBranchMpcp, ol::kAutoAssignLlid, nullptr);
  p_.on_set(om_ot::kPonLink, ol::kBranchPloam, ol::kAutoAssignXgem, nullptr);
  p_.on_get(om_ot::kPonLink, ol::kBranchPonLink, ol::kPlReferenceTable, nullptr);
  p_.on_get(om_ot::kPonPort, ol::kBranchPonPort, ol::kMulticastLinkTable, nullptr);
  p_.on_set(om_ot::kPonLink, ol::kBranchCfr, ol::kFilter, nullptr);
  p_.on_set(om_ot::kL2Domain, ol::kBranchCfr, ol::kFilter, nullptr);
  p_.on_set(om_ot::kPonLink, ol::kBranchPriorityMap, ol::kLinkPriorityMap, nullptr);
  p_.on_set(om_ot::kProtocolFilter, ol::kBranchCfr, ol::kIngressPort, nullptr);
  p_.on_set(om_ot::kProtocolFilter, ol::kBranchCfr, ol::kCaptureProtocols, nullptr);
  p_.on_set(om_ot::kPriorityMap, ol::kBranchPriorityMap, ol::kLinkOffsets, nullptr);
}

// ---- Traffic Profiles

uint8_t OltObjectModel::profile_set(PaxuHookStores& st, PaxuSetCall& c, const ProfileFieldRow& row) {
  // The release comes before the value, so a field the firmware does not know is Unsupported
  // whatever was sent.
  if (!release_at_least(st.release(), row.since)) return paxu::rc::kUnsupported;
  paxu::EcReader r(c.value);
  if (row.branch == paxu::kBranchGeneric) {
    auto text = r.next_text();
    // For the name, max is a length: 32 bytes pass and 33 do not.
    if (!text || !r.finish() || text->size() > row.max) return paxu::rc::kBadParameters;
    return paxu::rc::kNoError;
  }
  auto v = r.next_uint();
  if (!v || !r.finish()) return paxu::rc::kBadParameters;
  // A field with zero_too accepts 0 besides its range. Guaranteed Rate takes 0 and 128 to 10000000
  // but refuses 1 to 127, while Service Limit, which lacks the flag, refuses 0.
  if ((*v < row.min || *v > row.max) && !(row.zero_too && *v == 0)) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

std::optional<PaxuGetAnswer> OltObjectModel::profile_refs_get(PaxuHookStores& st, PaxuGetCall& c) {
  // The table is computed for the RAM store; a Get on another store is left to the personality.
  if (c.store != PaxuStore::Ram) return std::nullopt;
  return PaxuGetAnswer{om_instances_value(om_ot::kTrafficControl, om_profile_refs(st, c.key.instance)), paxu::rc::kNoError};
}

// Fills in the start values of each field the release knows, so a Get straight after the Create
// finds them. add_profile calls it as well, which gives a test's profiles the same start.
uint8_t OltObjectModel::profile_create(PaxuHookStores& st, const PaxuObjectCall& c) {
  if (c.parent_type != om_ot::kDevice) return paxu::rc::kBadParameters;
  for (const auto& row : kOmProfileRows) {
    if (!release_at_least(st.release(), row.since)) continue;
    const PaxuAttrKey k = om_key(om_ot::kTrafficProfile, c.instance, row.branch, row.leaf);
    st.set(PaxuStore::Ram, k, row.branch == paxu::kBranchGeneric ? paxu::ec::text("") : paxu::ec::ui(row.initial));
  }
  return paxu::rc::kNoError;
}

uint8_t OltObjectModel::profile_delete(PaxuHookStores& st, const PaxuObjectCall& c) {
  // assumption: a default profile is refused as a referenced one is.
  const bool is_default = c.instance <= 1 || (c.instance == 2 && mode_ != PonMode::Epon);
  // In EPON mode profile 2 is not a default and can be deleted like a later one. Refusing a
  // profile that a control still names keeps that control from pointing at nothing.
  if (is_default || !om_profile_refs(st, c.instance).empty()) return paxu::rc::kInvalidState;
  return paxu::rc::kNoError;
}

// ---- Traffic Controls

uint8_t OltObjectModel::control_create(PaxuHookStores& st, const PaxuObjectCall& c) {
  if (c.parent_type != om_ot::kDevice) return paxu::rc::kBadParameters;
  // assumption: a new control is enabled, has no policy, no profile and no targets.
  st.set(PaxuStore::Ram, om_key(om_ot::kTrafficControl, c.instance, ol::kBranchTrafficControl, ol::kTcAdminState), paxu::ec::ui(1));
  // Policy 0 marks a control that has none yet. A Set cannot bring it back, as control_policy_set
  // takes 1 to 6.
  st.set(PaxuStore::Ram, om_key(om_ot::kTrafficControl, c.instance, ol::kBranchTrafficControl, ol::kSchedulingPolicy), paxu::ec::ui(0));
  om_set_ref(st, om_key(om_ot::kTrafficControl, c.instance, ol::kBranchTrafficControl, ol::kTcTrafficProfile), std::nullopt);
  // An empty byte string reads as an empty list in om_ref_list.
  st.set(PaxuStore::Ram, om_key(om_ot::kTrafficControl, c.instance, ol::kBranchTrafficControl, ol::kTargetTable), Bytes{});
  return paxu::rc::kNoError;
}

uint8_t OltObjectModel::control_profile_set(PaxuHookStores& st, PaxuSetCall& c) {
  return om_check_ref(st, c.value, om_ot::kTrafficProfile);
}

uint8_t OltObjectModel::control_policy_set(PaxuHookStores&, PaxuSetCall& c) {
  const auto v = om_uint(c.value);
  if (!v || *v < 1 || *v > 6) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

uint8_t OltObjectModel::control_target_set(PaxuHookStores& st, PaxuSetCall& c, bool add) {
  // Add and remove are actions, so their own value is not stored; what changes is the target
  // table.
  c.store_value = false;
  std::optional<OmRef> r;
  // Unlike the other reference Sets, an empty value is refused here, since it names no target to
  // act on.
  if (!om_ref(c.value, r) || !r) return paxu::rc::kBadParameters;
  const PaxuAttrKey k = om_key(om_ot::kTrafficControl, c.key.instance, ol::kBranchTrafficControl, ol::kTargetTable);
  auto targets = om_targets(st, c.key.instance);
  auto it = std::find(targets.begin(), targets.end(), *r);
  if (add) {
    // Existence matters just for an add, so a target whose object has gone can still be removed.
    if (!st.has_object(r->first, r->second)) return paxu::rc::kBadParameters;
    // Adding a target twice keeps one entry and still succeeds.
    if (it == targets.end()) targets.push_back(*r);
  } else {
    // assumption: removing a target the control does not have is "Not Found".
    if (it == targets.end()) return paxu::rc::kNotFound;
    targets.erase(it);
  }
  st.set(PaxuStore::Ram, k, om_ref_list_value(targets));
  return paxu::rc::kNoError;
}

// ---- PON links

uint32_t OltObjectModel::make_link(PaxuHookStores& st, uint32_t link, bool unicast) {
  // Serves both the Create hook and add_pon_link, so links from either source start alike. The
  // caller has already created the object and passes its number.
  st.set(PaxuStore::Ram, om_key(om_ot::kPonLink, link, ol::kBranchPonLink, ol::kUnicast), paxu::ec::ui(unicast ? 1 : 0));
  // An id of 0 means none assigned yet, and link_auto_assign looks for it. Just the leaf that fits
  // the mode is written.
  if (mode_ == PonMode::Epon) st.set(PaxuStore::Ram, om_key(om_ot::kPonLink, link, ol::kBranchMpcp, ol::kLlid), paxu::ec::ui(0));
  else st.set(PaxuStore::Ram, om_key(om_ot::kPonLink, link, ol::kBranchPloam, ol::kXgemPortId), paxu::ec::ui(0));
  om_set_ref(st, om_key(om_ot::kPonLink, link, ol::kBranchCfr, ol::kFilter), std::nullopt);
  if (release_at_least(st.release(), "R3.1.0"))
    om_set_ref(st, om_key(om_ot::kPonLink, link, ol::kBranchPriorityMap, ol::kLinkPriorityMap), std::nullopt);
  // The counters of link 2 run from 3201 to 3215. With 15 counters and a step of 100 between
  // links, no two links share a start value.
  uint64_t seed = 3000 + static_cast<uint64_t>(link) * 100;
  for (uint16_t leaf : kOmLinkCounters) st.set(PaxuStore::Ram, om_key(om_ot::kPonLink, link, paxu::kBranchGeneric, leaf), paxu::ec::ui(++seed));
  // Every link gets its two SLA controls on the default profiles.
  for (auto [policy, profile] : {std::pair{SchedulingPolicy::UpstreamSla, 0u}, std::pair{SchedulingPolicy::DownstreamSla, 1u}}) {
    // The fields control_create would leave empty are filled here, so the control has a policy, a
    // profile and the link as its target from the start.
    const uint32_t ctl = st.create_object(om_ot::kTrafficControl);
    st.set(PaxuStore::Ram, om_key(om_ot::kTrafficControl, ctl, ol::kBranchTrafficControl, ol::kTcAdminState), paxu::ec::ui(1));
    st.set(PaxuStore::Ram, om_key(om_ot::kTrafficControl, ctl, ol::kBranchTrafficControl, ol::kSchedulingPolicy),
           paxu::ec::ui(static_cast<uint64_t>(policy)));
    om_set_ref(st, om_key(om_ot::kTrafficControl, ctl, ol::kBranchTrafficControl, ol::kTcTrafficProfile), OmRef{om_ot::kTrafficProfile, profile});
    st.set(PaxuStore::Ram, om_key(om_ot::kTrafficControl, ctl, ol::kBranchTrafficControl, ol::kTargetTable),
           om_ref_list_value({OmRef{om_ot::kPonLink, link}}));
  }
  return link;
}

uint8_t OltObjectModel::link_create(PaxuHookStores& st, const PaxuObjectCall& c) {
  // A link can be created under PON port 0 and nowhere else.
  if (c.parent_type != om_ot::kPonPort || c.parent_instance != 0) return paxu::rc::kBadParameters;
  // assumption: a link made by a Create is unicast until told otherwise.
  make_link(st, c.instance, true);
  return paxu::rc::kNoError;
}

uint8_t OltObjectModel::link_delete(PaxuHookStores& st, const PaxuObjectCall& c) {
  // assumption: the link leaves the targets of its controls, and an SLA
  // control left without targets goes with it.
  for (uint32_t ctl : om_controls_of_link(st, c.instance)) {
    // The loop runs over a list gathered beforehand, so removing a control inside it does not
    // disturb the iteration.
    auto targets = om_targets(st, ctl);
    std::erase(targets, OmRef{om_ot::kPonLink, c.instance});
    const auto policy = om_uint(st.get(PaxuStore::Ram, om_key(om_ot::kTrafficControl, ctl, ol::kBranchTrafficControl, ol::kSchedulingPolicy)));
    const bool sla = policy == static_cast<uint64_t>(SchedulingPolicy::UpstreamSla) ||
                     policy == static_cast<uint64_t>(SchedulingPolicy::DownstreamSla);
    // A control is removed if it has an SLA policy and this link was its last target. An SLA
    // control shared with another link stays with a shorter table, and a control with a different
    // policy stays even when its table becomes empty.
    if (targets.empty() && sla) st.remove_object(om_ot::kTrafficControl, ctl);
    else st.set(PaxuStore::Ram, om_key(om_ot::kTrafficControl, ctl, ol::kBranchTrafficControl, ol::kTargetTable), om_ref_list_value(targets));
  }
  // Dropping the mark here keeps a later link with the same number from starting out hidden.
  std::lock_guard g(shared_->m);
  shared_->hidden.erase(c.instance);
  return paxu::rc::kNoError;
}

uint8_t OltObjectModel::link_unicast_set(PaxuHookStores&, PaxuSetCall& c) {
  const auto v = om_uint(c.value);
  return v && *v <= 1 ? paxu::rc::kNoError : paxu::rc::kBadParameters;
}

uint8_t OltObjectModel::link_auto_assign(PaxuHookStores& st, PaxuSetCall& c, bool llid) {
  // The Set triggers an assignment; its value is neither stored nor looked at.
  c.store_value = false;
  // LLIDs belong to EPON and XGEM ids to the other mode, so the requested kind has to match the
  // mode.
  if (llid != (mode_ == PonMode::Epon)) return paxu::rc::kUnsupported;
  const uint8_t branch = llid ? ol::kBranchMpcp : ol::kBranchPloam;
  const uint16_t leaf = llid ? ol::kLlid : ol::kXgemPortId;
  const PaxuAttrKey own = om_key(om_ot::kPonLink, c.key.instance, branch, leaf);
  // assumption: a link that already has an id keeps it.
  if (auto cur = om_uint(st.get(PaxuStore::Ram, own)); cur && *cur != 0) return paxu::rc::kNoError;
  // A missing flag counts as unicast, because nullopt is unequal to 0.
  const bool unicast = om_uint(st.get(PaxuStore::Ram, om_key(om_ot::kPonLink, c.key.instance, ol::kBranchPonLink, ol::kUnicast))) != 0u;
  uint64_t first = kOmLlidFirst, last = kOmLlidLast;
  if (!llid) {
    first = unicast ? kOmXgemUnicastFirst : kOmXgemFloodFirst;
    last = unicast ? kOmXgemUnicastLast : kOmXgemFloodLast;
  }
  // Collects the ids in use on the existing links, so the id of a deleted link becomes free again.
  // The lowest free one in the range wins: with 1024 and 1025 taken, the next unicast link gets
  // 1026. The 0 of unassigned links does no harm, as each range starts above it.
  std::set<uint64_t> used;
  for (uint32_t l : st.instances(om_ot::kPonLink))
    if (auto v = om_uint(st.get(PaxuStore::Ram, om_key(om_ot::kPonLink, l, branch, leaf)))) used.insert(*v);
  for (uint64_t id = first; id <= last; ++id) {
    if (used.count(id)) continue;
    st.set(PaxuStore::Ram, own, paxu::ec::ui(id));
    return paxu::rc::kNoError;
  }
  // Reached when the range is used up, which takes 895 unicast or 128 flooding links with XGEM
  // ids.
  return paxu::rc::kNoResources;
}

uint8_t OltObjectModel::link_filter_set(PaxuHookStores& st, PaxuSetCall& c) {
  return om_check_ref(st, c.value, om_ot::kProtocolFilter);
}

uint8_t OltObjectModel::link_map_set(PaxuHookStores& st, PaxuSetCall& c) {
  return om_check_ref(st, c.value, om_ot::kPriorityMap);
}

std::optional<PaxuGetAnswer> OltObjectModel::link_refs_get(PaxuHookStores& st, PaxuGetCall& c) {
  if (c.store != PaxuStore::Ram) return std::nullopt;
  return PaxuGetAnswer{om_instances_value(om_ot::kTrafficControl, om_controls_of_link(st, c.key.instance)), paxu::rc::kNoError};
}

std::vector<uint32_t> OltObjectModel::multicast_links_in(const PaxuHookStores& st) const {
  std::vector<uint32_t> out;
  // The caller already holds the stores, so the shared mutex is taken second, as in link_delete.
  // Code holding this mutex must not start waiting for the personality, or the two could block
  // each other.
  std::lock_guard g(shared_->m);
  for (uint32_t l : st.instances(om_ot::kPonLink)) {
    if (shared_->hidden.count(l)) continue;
    // Just a stored 0 makes a link multicast; one without the flag is left out, in line with
    // link_auto_assign, which treats it as unicast.
    if (om_uint(st.get(PaxuStore::Ram, om_key(om_ot::kPonLink, l, ol::kBranchPonLink, ol::kUnicast))) == 0u) out.push_back(l);
  }
  return out;
}

std::optional<PaxuGetAnswer> OltObjectModel::multicast_get(PaxuHookStores& st, PaxuGetCall& c) {
  if (c.store != PaxuStore::Ram) return std::nullopt;
  // Uses the same helper as multicast_links(), so a request and a test see the same table, with
  // hidden links left out of both.
  return PaxuGetAnswer{om_instances_value(om_ot::kPonLink, multicast_links_in(st)), paxu::rc::kNoError};
}

// ---- Protocol filters

uint8_t OltObjectModel::filter_create(PaxuHookStores& st, const PaxuObjectCall& c) {
  if (c.parent_type != om_ot::kDevice) return paxu::rc::kBadParameters;
  // assumption: a new filter has neither an ingress port nor protocols.
  om_set_ref(st, om_key(om_ot::kProtocolFilter, c.instance, ol::kBranchCfr, ol::kIngressPort), std::nullopt);
  // om_capture_rows reads the empty byte string as a table without rows.
  st.set(PaxuStore::Ram, om_key(om_ot::kProtocolFilter, c.instance, ol::kBranchCfr, ol::kCaptureProtocols), Bytes{});
  return paxu::rc::kNoError;
}

uint8_t OltObjectModel::filter_delete(PaxuHookStores& st, const PaxuObjectCall& c) {
  // A filter stays as long as a link or a domain names it, so references to it remain valid.
  return om_filter_refs(st, c.instance) > 0 ? paxu::rc::kInvalidState : paxu::rc::kNoError;
}

uint8_t OltObjectModel::filter_ingress_set(PaxuHookStores& st, PaxuSetCall& c) {
  std::optional<OmRef> r;
  // An empty reference is refused, so a Set can change the port but not clear it.
  if (!om_ref(c.value, r) || !r) return paxu::rc::kBadParameters;
  Direction d;
  if (*r == OmRef{om_ot::kPonPort, 0}) d = Direction::Upstream;
  else if (*r == OmRef{om_ot::kEthPort, 0}) d = Direction::Downstream;
  else return paxu::rc::kBadParameters;
  // The protocols held must fit the new direction.
  auto v = st.get(PaxuStore::Ram, om_key(om_ot::kProtocolFilter, c.key.instance, ol::kBranchCfr, ol::kCaptureProtocols));
  auto rows = v ? om_capture_rows(*v) : std::nullopt;
  // A filter with three or four upstream rows cannot turn downstream, where the limit is two; its
  // table has to be shortened first. A stored table that cannot be read does not block the change.
  if (rows && rows->size() > om_capture_limit(d)) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

uint8_t OltObjectModel::filter_protocols_set(PaxuHookStores& st, PaxuSetCall& c) {
  // assumption: the limit follows the ingress port, which must come first.
  const auto d = om_direction(st, c.key.instance);
  // Without a port there is no limit to check against, so the order is wrong rather than the
  // value, and the code is Invalid State.
  if (!d) return paxu::rc::kInvalidState;
  auto rows = om_capture_rows(c.value);
  if (!rows || rows->size() > om_capture_limit(*d)) return paxu::rc::kBadParameters;
  // One row outside protocols 0 to 6 or actions 0 to 1 refuses the whole table, and the stored one
  // stays as it was.
  for (const auto& [proto, action] : *rows)
    if (proto > 6 || action > 1) return paxu::rc::kBadParameters;
  return paxu::rc::kNoError;
}

// ---- Priority maps

uint8_t OltObjectModel::map_offsets_set(PaxuHookStores& st, PaxuSetCall& c) {
  // The form is judged first, so a malformed table sent to a map in use gives Bad Parameters and
  // not Invalid State.
  if (!om_offsets(c.value)) return paxu::rc::kBadParameters;
  // A map cannot change while a link uses it; the links have to drop their references first.
  if (om_map_referenced(st, c.key.instance)) return paxu::rc::kInvalidState;
  return paxu::rc::kNoError;
}

// ---- The test's view

std::vector<uint32_t> OltObjectModel::profiles() const {
  std::vector<uint32_t> out;
  // The list is copied out of the stores, so the result does not follow later changes. The other
  // list accessors work the same way.
  p_.with_stores([&](PaxuHookStores& st) { out = st.instances(om_ot::kTrafficProfile); });
  return out;
}

std::optional<OltObjectModel::ProfileValues> OltObjectModel::profile(uint32_t id) const {
  std::optional<ProfileValues> out;
  p_.with_stores([&](PaxuHookStores& st) {
    // Leaving early keeps out unset, so an unknown profile gives nullopt and not an empty set of
    // values.
    if (!st.has_object(om_ot::kTrafficProfile, id)) return;
    ProfileValues pv;
    for (const auto& row : kOmProfileRows) {
      auto v = st.get(PaxuStore::Ram, om_key(om_ot::kTrafficProfile, id, row.branch, row.leaf));
      // Fields the firmware does not know were not stored, so they are absent from the numbers
      // instead of showing up as 0.
      if (!v) continue;
      if (row.branch == paxu::kBranchGeneric) {
        paxu::EcReader r(*v);
        pv.name = r.next_text().value_or("");
      } else if (auto n = om_uint(v)) {
        pv.numbers[row.name] = *n;
      }
    }
    out = std::move(pv);
  });
  return out;
}

std::vector<uint32_t> OltObjectModel::profile_references(uint32_t id) const {
  std::vector<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) { out = om_profile_refs(st, id); });
  return out;
}

std::vector<uint32_t> OltObjectModel::controls() const {
  std::vector<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) { out = st.instances(om_ot::kTrafficControl); });
  return out;
}

std::optional<OltObjectModel::Control> OltObjectModel::control(uint32_t id) const {
  std::optional<Control> out;
  p_.with_stores([&](PaxuHookStores& st) {
    if (!st.has_object(om_ot::kTrafficControl, id)) return;
    Control c;
    // A policy that is missing or cannot be read shows as 0, the same as on a control just
    // created.
    c.policy = static_cast<SchedulingPolicy>(
        om_uint(st.get(PaxuStore::Ram, om_key(om_ot::kTrafficControl, id, ol::kBranchTrafficControl, ol::kSchedulingPolicy))).value_or(0));
    if (auto r = om_stored_ref(st, om_key(om_ot::kTrafficControl, id, ol::kBranchTrafficControl, ol::kTcTrafficProfile)))
      c.profile = r->second;
    c.targets = om_targets(st, id);
    out = std::move(c);
  });
  return out;
}

// Gives a test a profile without a request. The start values go in first and the given numbers
// replace them by field name. No range is checked, so a value that a Set would refuse can be
// stored; unknown names, the "Name" field and fields newer than the release are skipped.
uint32_t OltObjectModel::add_profile(const std::map<std::string, uint64_t>& numbers) {
  uint32_t id = 0;
  p_.with_stores([&](PaxuHookStores& st) {
    id = st.create_object(om_ot::kTrafficProfile);
    // Called by hand to fill in the start values. The device is passed as the parent because the
    // hook refuses any other.
    profile_create(st, PaxuObjectCall{om_ot::kTrafficProfile, id, om_ot::kDevice, 0});
    for (const auto& row : kOmProfileRows) {
      auto it = numbers.find(row.name);
      if (it == numbers.end() || row.branch == paxu::kBranchGeneric || !release_at_least(st.release(), row.since)) continue;
      st.set(PaxuStore::Ram, om_key(om_ot::kTrafficProfile, id, row.branch, row.leaf), paxu::ec::ui(it->second));
    }
  });
  return id;
}

uint32_t OltObjectModel::add_pon_link(bool unicast) {
  uint32_t id = 0;
  // The object has to be created first, since make_link needs its number for the keys and for the
  // targets of the two controls.
  p_.with_stores([&](PaxuHookStores& st) { id = make_link(st, st.create_object(om_ot::kPonLink), unicast); });
  return id;
}

std::vector<uint32_t> OltObjectModel::pon_links() const {
  std::vector<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) { out = st.instances(om_ot::kPonLink); });
  return out;
}

std::optional<uint32_t> OltObjectModel::sla_control(uint32_t link, SchedulingPolicy policy) const {
  std::optional<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) {
    // Returns the first control that targets the link and has the policy. A link fresh from
    // make_link has one control for each SLA policy.
    for (uint32_t ctl : om_controls_of_link(st, link)) {
      const auto v = om_uint(st.get(PaxuStore::Ram, om_key(om_ot::kTrafficControl, ctl, ol::kBranchTrafficControl, ol::kSchedulingPolicy)));
      if (v == static_cast<uint64_t>(policy)) {
        out = ctl;
        return;
      }
    }
  });
  return out;
}

// 0 means that the link has no id yet, while nullopt means that no readable id is stored, as for a
// link that does not exist.
std::optional<uint64_t> OltObjectModel::link_id_value(uint32_t link) const {
  return mode_ == PonMode::Epon ? om_uint(p_.get(PaxuStore::Ram, om_key(om_ot::kPonLink, link, ol::kBranchMpcp, ol::kLlid)))
                                : om_uint(p_.get(PaxuStore::Ram, om_key(om_ot::kPonLink, link, ol::kBranchPloam, ol::kXgemPortId)));
}

std::vector<uint32_t> OltObjectModel::multicast_links() const {
  std::vector<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) { out = multicast_links_in(st); });
  return out;
}

// Hides the link from the multicast table and does nothing else: the link keeps its attributes,
// and pon_links() still lists it. The mark lasts until the link is deleted or the personality is
// reset.
void OltObjectModel::drop_multicast_link(uint32_t link) {
  std::lock_guard g(shared_->m);
  shared_->hidden.insert(link);
}

// Filter 0 clears the reference, so a filter numbered 0 cannot be named here. Unlike the Set hook,
// it does not check that the filter exists.
void OltObjectModel::set_link_filter(uint32_t link, uint32_t filter) {
  p_.with_stores([&](PaxuHookStores& st) {
    om_set_ref(st, om_key(om_ot::kPonLink, link, ol::kBranchCfr, ol::kFilter),
               filter ? std::optional(OmRef{om_ot::kProtocolFilter, filter}) : std::nullopt);
  });
}

// Map 0 clears the reference, which is free for that use because the fixed maps are numbered from
// 1. The map's existence is not checked.
void OltObjectModel::set_link_priority_map(uint32_t link, uint32_t map) {
  p_.with_stores([&](PaxuHookStores& st) {
    om_set_ref(st, om_key(om_ot::kPonLink, link, ol::kBranchPriorityMap, ol::kLinkPriorityMap),
               map ? std::optional(OmRef{om_ot::kPriorityMap, map}) : std::nullopt);
  });
}

std::vector<uint32_t> OltObjectModel::filters() const {
  std::vector<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) { out = st.instances(om_ot::kProtocolFilter); });
  return out;
}

std::optional<OltObjectModel::Filter> OltObjectModel::filter(uint32_t id) const {
  std::optional<Filter> out;
  p_.with_stores([&](PaxuHookStores& st) {
    if (!st.has_object(om_ot::kProtocolFilter, id)) return;
    Filter f;
    // Decoded with the same helper as in the hooks. It stays nullopt until the filter has an
    // ingress port.
    f.direction = om_direction(st, id);
    if (auto v = st.get(PaxuStore::Ram, om_key(om_ot::kProtocolFilter, id, ol::kBranchCfr, ol::kCaptureProtocols)))
      f.protocols = om_capture_rows(*v).value_or(std::vector<std::pair<uint64_t, uint64_t>>{});
    out = std::move(f);
  });
  return out;
}

int OltObjectModel::filter_references(uint32_t id) const {
  int n = 0;
  p_.with_stores([&](PaxuHookStores& st) { n = om_filter_refs(st, id); });
  return n;
}

std::vector<uint32_t> OltObjectModel::priority_maps() const {
  std::vector<uint32_t> out;
  p_.with_stores([&](PaxuHookStores& st) { out = st.instances(om_ot::kPriorityMap); });
  return out;
}

// A map that does not exist and a stored table without exactly eight numbers both give nullopt.
std::optional<std::vector<uint64_t>> OltObjectModel::priority_map_offsets(uint32_t id) const {
  auto v = p_.get(PaxuStore::Ram, om_key(om_ot::kPriorityMap, id, ol::kBranchPriorityMap, ol::kLinkOffsets));
  if (!v) return std::nullopt;
  return om_offsets(*v);
}

// Bypasses the checks of map_offsets_set: a map in use can be changed, and a list of another
// length than eight is stored as given and then reads back as nullopt.
void OltObjectModel::set_priority_map_offsets(uint32_t id, const std::vector<uint64_t>& offsets) {
  p_.set(PaxuStore::Ram, om_key(om_ot::kPriorityMap, id, ol::kBranchPriorityMap, ol::kLinkOffsets), om_offsets_value(offsets));
}

namespace {

// The object type an Action Create value names, or nullopt.
std::optional<uint16_t> om_created_type(const PaxuSetValue& v) {
  if (v.key.branch != paxu::kBranchGeneric || v.key.leaf != paxu::kLeafActionCreate) return std::nullopt;
  paxu::EcReader r(v.value);
  auto vd = r.next();
  // The value has to be a branch byte and two type bytes, three in all; a descriptor of another
  // size or branch is not taken for a Create.
  if (!vd || vd->empty || vd->data.size() != 3 || vd->data[0] != paxu::kBranchObjectContext) return std::nullopt;
  // The type is sent high byte first: 0x12 and 0x34 give 0x1234.
  return static_cast<uint16_t>(vd->data[1] << 8 | vd->data[2]);
}

}  // namespace

// Counts requests, not values: the break after the first match makes a Set with three fields of
// one object count once.
int OltObjectModel::sets_of(uint16_t type, uint32_t instance) const {
  int n = 0;
  for (const auto& r : p_.requests()) {
    if (r.kind != PaxuRequestKind::Set) continue;
    for (const auto& v : r.values)
      if (v.key.object_type == type && v.key.instance == instance) {
        ++n;
        break;
      }
  }
  return n;
}

// Counts the Create values themselves, so a request that creates two objects of the type adds 2.
int OltObjectModel::creates_of(uint16_t type) const {
  int n = 0;
  for (const auto& r : p_.requests()) {
    if (r.kind != PaxuRequestKind::Set) continue;
    for (const auto& v : r.values)
      if (om_created_type(v) == type) ++n;
  }
  return n;
}

int OltObjectModel::creates_with_fields(uint16_t type) const {
  int n = 0;
  for (const auto& r : p_.requests()) {
    if (r.kind != PaxuRequestKind::Set) continue;
    // The order inside the request matters. A field counts if it follows the Create and is
    // addressed to the last created instance, because the sender does not know the real number
    // yet. A request counts once, however many fields it has.
    bool created = false, fields = false;
    for (const auto& v : r.values) {
      if (om_created_type(v) == type) created = true;
      else if (created && v.key.object_type == type && v.key.instance == paxu::kLastCreatedInstance) fields = true;
    }
    if (created && fields) ++n;
  }
  return n;
}

void OltObjectModel::reset() { p_.reset(); }

// Copies the RAM attributes of the five object types before the reset and writes them back
// afterwards. Layer-2 domains are not among them, and hidden multicast links become visible again,
// because the reset listener clears that set.
void OltObjectModel::reset_keeping_objects() {
  std::vector<std::map<PaxuAttrKey, Bytes>> kept;  // per object
  p_.with_stores([&](PaxuHookStores& st) {
    for (uint16_t t : {om_ot::kTrafficProfile, om_ot::kTrafficControl, om_ot::kPonLink, om_ot::kProtocolFilter, om_ot::kPriorityMap})
      for (uint32_t i : st.instances(t)) kept.push_back(st.object_values(PaxuStore::Ram, t, i));
  });
  p_.reset();
  // The quiet time after the reset drops frames, so none sees the objects missing.
  p_.with_stores([&](PaxuHookStores& st) {
    // The saved values go over whatever the reset has put in place, so a changed default profile
    // keeps its changes.
    for (const auto& values : kept)
      for (const auto& [key, v] : values) st.set(PaxuStore::Ram, key, v);
  });
}

}  // namespace testkit::emu
