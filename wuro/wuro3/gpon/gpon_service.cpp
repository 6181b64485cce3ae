/*
 * Provisions user traffic on an ONU by building a list of OMCI managed entities, comparing each
 * with what the ONU reports, and creating or setting what differs. enableUserTraffic checks its
 * arguments, picks a T-CONT and UNIs, lets recipe build the entries and hands them to
 * serviceConfig; broadcast entries may follow by the same route. What went through is collected in
 * a JSON object that cleanupUserTraffic later walks backwards. The service fields double as a
 * cache of the traffic type and C-tag, filled from the ONU's VLAN rules when unknown or when a
 * refresh is forced.
 */
#include "wuro/wuro3/gpon/gpon_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "common/dict_utils.h"
#include "wuro/lib/omci/omci_entity.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_omci_image.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace om = wuro::omci;

namespace {

// These instance numbers tie the entities together: one entry names another by its number. The
// recipe, the broadcast setup and its removal must therefore use the same constants.
constexpr int kGalProfileId = 3;
constexpr int kBridgeId = 513;
constexpr int kDefaultUsQueueId = 256;
constexpr int kGemCtpId = 256;
constexpr int kGemIwTpId = 32769;
constexpr int kAniBridgePortId = 8449;
// First of a run: the UNI at index i gets bridge port 517 + i and extended VLAN entity 516 + i, so
// the third UNI has 519 and 518.
constexpr int kFirstUniBridgePortId = 517;
constexpr int kFirstExtVlanId = 516;
constexpr int kBcastGemCtpId = 266;
constexpr int kBcastGemIwTpId = 6;
constexpr int kBcastBridgePortId = 9000;
constexpr int kVidAny = 4096;  // a filter VID that matches any

const char* const kExtVlan = "ExtendedVlanTaggingOperationConfigurationData";
const char* const kRuleTable = "received_frame_vlan_tagging_operation_table";

// The f_ members are what a frame is matched on and the t_ members what is done to it. Rules are
// written as plain brace lists, so the order of the members here is part of their meaning.
struct SvcRule {
  int f_outer_prio, f_outer_vid, f_inner_prio, f_inner_vid, remove, t_outer_prio, t_outer_vid, t_inner_prio,
      t_inner_vid, t_inner_tpid_de;
};

// Every field of the row codec, so rows compare whole with those read back.
json svc_rule_row(const SvcRule& r) {
  return json{{"filter_outer_priority", r.f_outer_prio},
              {"filter_outer_vid", r.f_outer_vid},
              {"filter_outer_tpid_de", 0},
              {"pad1", 0},
              {"filter_inner_priority", r.f_inner_prio},
              {"filter_inner_vid", r.f_inner_vid},
              {"filter_inner_tpid_de", 0},
              {"pad2", 0},
              {"filter_ether_type", 0},
              {"treatment_tags_to_remove", r.remove},
              {"pad3", 0},
              {"treatment_outer_priority", r.t_outer_prio},
              {"treatment_outer_vid", r.t_outer_vid},
              {"treatment_outer_tpid_de", 0},
              {"pad4", 0},
              {"treatment_inner_priority", r.t_inner_prio},
              {"treatment_inner_vid", r.t_inner_vid},
              {"treatment_inner_tpid_de", r.t_inner_tpid_de}};
}

// Turns the OLT's encryption mode name into the key ring code of the GEM port. A missing or
// unknown name gives 0, the same as Disabled.
int svc_key_ring_of(const std::optional<std::string>& mode) {
  if (!mode) return 0;
  static const std::pair<const char*, int> kModes[] = {
      {"Disabled", 0}, {"Bidirectional", 1}, {"Broadcast", 2}, {"Downstream", 3}, {"Integrity", 4}};
  for (const auto& [name, code] : kModes)
    if (*mode == name) return code;
  return 0;
}

// A missing or non-integer field reads as 0, so a caller cannot tell the two apart. getTrafficType
// relies on this when it scans rows that may lack a field.
int svc_int_field(const json& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Booleans and numbers read back compare by value: the ONU answers 0/1 for
// an indicator the recipe writes as false/true.
bool svc_same_value(const json& a, const json& b) {
  // Writes the numeric value to out and returns whether there was one; the comma expression does
  // both in a single return.
  const auto num = [](const json& v, double& out) {
    if (v.is_boolean()) return out = v.get<bool>() ? 1 : 0, true;
    if (v.is_number()) return out = v.get<double>(), true;
    return false;
  };
  double x = 0, y = 0;
  // When either side is not a number or boolean, plain JSON equality decides, so a string never
  // equals a number.
  if (num(a, x) && num(b, y)) return x == y;
  return a == b;
}

// A wanted row matches a read row when every field it names is equal (a
// field the read row lacks counts as 0).
bool svc_same_rows(const json& wanted, const json& got) {
  // Row count and row order both matter. The same rules in another order count as different, which
  // makes the caller send the table again.
  if (!wanted.is_array() || !got.is_array() || wanted.size() != got.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!wanted[i].is_object() || !got[i].is_object()) return false;
    for (const auto& [k, v] : wanted[i].items())
      if (!svc_same_value(v, got[i].contains(k) ? got[i][k] : json(0))) return false;
  }
  return true;
}

// Serves as the test for whether a read entity exists: one nonzero number or a true flag is
// enough. A reply of {"alloc_id": 0} counts as absent, and strings and arrays are ignored.
bool svc_nonzero_integer(const json& attrs) {
  for (const auto& [k, v] : attrs.items()) {
    if (v.is_boolean() && v.get<bool>()) return true;
    if (v.is_number_integer() && v.get<long long>() != 0) return true;
    if (v.is_number_unsigned() && v.get<unsigned long long>() != 0) return true;
  }
  return false;
}

std::optional<int> svc_instance_of(const std::string& key) {
  // At most five decimal digits are let through, so stoi cannot overflow or throw. Signs and
  // blanks are refused.
  if (key.empty() || key.size() > 5 || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int v = std::stoi(key);
  // Instance numbers are 16 bits wide: "65535" is accepted and "65536" gives nothing.
  return v <= 0xFFFF ? std::optional<int>(v) : std::nullopt;
}

// Notes an entry under class name, then instance number, the shape cleanupUserTraffic walks. A
// null target means the caller keeps no list, and a target that is not an object is replaced by an
// empty one first.
void svc_record(json* applied, const std::string& me, const std::string& key, const json& attrs) {
  if (!applied) return;
  if (!applied->is_object()) *applied = json::object();
  common::merge(*applied, json{{me, {{key, attrs}}}});
}

}  // namespace

// Matching is exact, including case and hyphens. An unknown name gives no value, so callers can
// refuse it instead of falling back to a default.
std::optional<TrafficTypeEnum> trafficTypeFromName(std::string_view name) {
  if (name == "Disabled") return TrafficTypeEnum::Disabled;
  if (name == "Unmodified") return TrafficTypeEnum::Unmodified;
  if (name == "Add C-Tag") return TrafficTypeEnum::AddCTag;
  return std::nullopt;
}

std::string trafficTypeName(TrafficTypeEnum t) {
  switch (t) {
    case TrafficTypeEnum::Disabled: return "Disabled";
    case TrafficTypeEnum::Unmodified: return "Unmodified";
    case TrafficTypeEnum::AddCTag: return "Add C-Tag";
  }
  // Reached just for a value outside the enumerators, for instance from a cast.
  return "Disabled";
}

// ---- applying ME entries ----

bool serviceConfig(const std::string& log_ctxt, GponOmciImage& onu, const json& newConfig, UpdatePolicy updatePolicy,
                   json* applied) {
  // A single object is wrapped so the loop below has one shape to handle. Entries are applied in
  // array order, which matters because later ones point at earlier ones.
  const json entries = newConfig.is_array() ? newConfig : json::array({newConfig});
  json supported;
  // Disallow checks the whole list before anything is written, so an unsupported entity leaves the
  // ONU as it was. BestEffort fetches the supported set and drops classes one by one, and NoCheck
  // goes straight to the writes.
  if (updatePolicy == UpdatePolicy::Disallow) {
    if (!onu.isConfigSupported(entries)) {
      ERROR("{} OMCI MEs are not supported by the ONU - aborting configuration update", log_ctxt);
      return false;
    }
  } else if (updatePolicy == UpdatePolicy::BestEffort) {
    supported = onu.getSupportedOmciMEs();
  }
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    for (const auto& [me, instances] : entry.items()) {
      if (updatePolicy == UpdatePolicy::BestEffort && !supported.contains(me)) {
        WARNING("{} OMCI ME: {} is not supported by the ONU - skipping it", log_ctxt, me);
        continue;
      }
      const om::EntityClass* cls = om::getClassFromClassName(me);
      if (!cls || !instances.is_object()) {
        ERROR("{} Create of ME: {}  IE: {} failed - aborting configuration update", log_ctxt, me, instances.dump());
        // Leaving here does not undo entries handled earlier. The applied object tells the caller
        // which ones those are.
        return false;
      }
      const auto tables = om::getTableAttrNames(cls);
      // Table attributes are kept out of the normal read, because they are fetched one at a time
      // further down.
      std::vector<std::string> plain;
      for (const auto& a : cls->get_attrs())
        if (std::find(tables.begin(), tables.end(), a) == tables.end()) plain.push_back(a);
      // Entities of classes without Create are brought into being by the ONU itself, so for those
      // the path is compare and Set.
      const bool creatable = om::classSupportsCreate(cls);
      for (const auto& [key, attrs] : instances.items()) {
        const auto entity = svc_instance_of(key);
        if (!entity || !attrs.is_object()) {
          ERROR("{} Create of ME: {}  IE: {} failed - aborting configuration update", log_ctxt, me, key);
          return false;
        }
        const common::ReadResult got = onu.getOmciObject(me, *entity, false, plain);
        // An answer with nothing but zeros is taken as an entity that does not exist yet, which
        // sends a creatable class to Create.
        const bool present = got.has_value() && svc_nonzero_integer(got.value());
        // This comes before the no-answer test, so for a creatable class a silent read still leads
        // to a Create, and the result of that Create decides.
        if (creatable && !present) {
          if (!onu.createOmciObject(me, *entity, attrs)) {
            ERROR("{} Create of ME: {}  IE: {} failed - aborting configuration update", log_ctxt, me, key);
            return false;
          }
          // The Create was given the whole attribute set, so the comparison and Set below are
          // skipped for this instance.
          svc_record(applied, me, key, attrs);
          continue;
        }
        // Without any answer there is nothing to compare against: the ONU is
        // not talking, and a Set would not fare better.
        if (got.is_no_answer()) {
          ERROR("{} Get of ME: {}  IE: {} failed - aborting configuration update", log_ctxt, me, key);
          return false;
        }
        // An answer that carries no values becomes an empty object, which makes each plain
        // attribute count as changed and be written.
        const json have = got.has_value() ? got.value() : json::object();
        json changes = json::object();
        for (const auto& [name, value] : attrs.items()) {
          if (std::find(tables.begin(), tables.end(), name) != tables.end()) {
            // A table is compared as a whole and sent as a whole: one differing row puts the full
            // wanted list into the Set.
            if (!svc_same_rows(value, onu.getOmciTableAttribute(me, *entity, name))) changes[name] = value;
          } else if (!have.contains(name) || !svc_same_value(value, have[name])) {
            changes[name] = value;
          }
        }
        // An entity that already matches costs no Set, so applying the same configuration twice
        // writes little the second time.
        if (!changes.empty()) {
          if (!onu.setOmciObject(me, *entity, changes)) {
            ERROR("{} Set of ME: {}  IE: {} failed - aborting configuration update", log_ctxt, me, key);
            return false;
          }
        }
        // Recorded even when nothing had to change. The list thus describes what is in force for
        // this configuration, and a cleanup also covers entities that were already right.
        svc_record(applied, me, key, attrs);
      }
    }
  }
  return true;
}

// ---- broadcast MEs ----

bool setupBcastTraffic(GponOmciImage& onu, int bcastXgemPortId, json* meChanges, bool useDefaultBridge,
                       std::optional<int> datalinkAllocId, int basePortNum) {
  // The offset picks the bridge that goes with the data link's T-CONT. With a base of 256 and a
  // T-CONT of 258 it is 2, giving bridge 515. An unknown T-CONT, or one not above the base, keeps
  // the offset at 0 and so bridge 513.
  int offset = 0;
  if (!useDefaultBridge && datalinkAllocId) {
    const int base = onu.getBaseTcontId();
    if (auto tcont = onu.getTcontByAllocId(*datalinkAllocId); tcont && *tcont > base) offset = *tcont - base;
  }
  // Each entry points at the one before it: the interworking point names the GEM port, and the
  // bridge port names the interworking point. The bridge is not created here; the unicast recipe
  // makes number 513, so it has to run first.
  const json config = json::array(
      {json{{"GemPortNetworkCtp", {{std::to_string(kBcastGemCtpId), {{"port_id", bcastXgemPortId}, {"direction", 2}}}}}},
       json{{"GemInterworkingTp",
             {{std::to_string(kBcastGemIwTpId),
               {{"gem_port_network_ctp_pointer", kBcastGemCtpId}, {"interworking_option", 6}}}}}},
       json{{"MacBridgePortConfigurationData",
             {{std::to_string(kBcastBridgePortId),
               {{"bridge_id_pointer", kBridgeId + offset},
                {"port_num", basePortNum},
                {"port_path_cost", 1},
                {"tp_pointer", kBcastGemIwTpId},
                {"tp_type", 5}}}}}}});
  json applied = json::object();
  const bool ok = serviceConfig(onu.facts().log_ctxt, onu, config, UpdatePolicy::NoCheck, &applied);
  // Merged before the result is looked at, so a partial setup still reaches the caller's cleanup
  // list.
  if (meChanges && !applied.empty()) {
    if (!meChanges->is_object()) *meChanges = json::object();
    common::merge(*meChanges, applied);
  }
  if (!ok) ERROR("{} Error setting up broadcast traffic on XGEM Port-ID {:#x}", onu.facts().log_ctxt, bcastXgemPortId);
  return ok;
}

bool disableBcastTraffic(GponOmciImage& onu, std::optional<int>) {
  // The reverse of the setup order: an entity goes away before the one it points at. The first
  // failed delete ends the run and leaves the remaining ones in place.
  static const std::pair<const char*, int> kOrder[] = {{"MacBridgePortConfigurationData", kBcastBridgePortId},
                                                       {"GemInterworkingTp", kBcastGemIwTpId},
                                                       {"GemPortNetworkCtp", kBcastGemCtpId}};
  for (const auto& [me, id] : kOrder) {
    if (!onu.deleteOmciObject(me, id)) {
      ERROR("{} Error disabling broadcast traffic", onu.facts().log_ctxt);
      return false;
    }
  }
  return true;
}

// ---- the service ----

GponService::GponService(GponLink& link) : link_(link) {}

// Builds the VLAN rows from trafficType, ctag and ctag_pcp, so those fields must hold the new
// values before recipe calls this.
json GponService::ruleTable() const {
  if (trafficType == TrafficTypeEnum::AddCTag) {
    const int vid = ctag.value_or(0);
    // The first row removes one tag and writes the C-tag in its place; the second removes nothing
    // and adds the C-tag. With C-tag 100 both carry inner VID 100, and the first is the one
    // getTrafficType recognises on read-back. A PCP of MAX_PCP means not set and is written as
    // priority 0.
    return json::array({svc_rule_row({15, kVidAny, 8, 0, 1, 15, 0, 8, vid, 4}),
                        svc_rule_row({15, kVidAny, 15, kVidAny, 0, 15, 0, ctag_pcp == MAX_PCP ? 0 : ctag_pcp, vid, 4})});
  }
  // These rows remove no tag and write no VID, so on read-back none of them passes for the C-tag
  // rule and the type comes out as Unmodified.
  return json::array({svc_rule_row({15, kVidAny, 15, kVidAny, 0, 15, 0, 15, 0, 0}),
                      svc_rule_row({15, kVidAny, 14, kVidAny, 0, 15, 0, 15, 0, 0}),
                      svc_rule_row({14, kVidAny, 14, kVidAny, 0, 15, 0, 15, 0, 0})});
}

std::optional<json> GponService::recipe(int alloc, int tcont, int queue, int scheduler,
                                        const std::vector<int>& unis) const {
  // Nothing is sent from here. The array runs from the entities that are pointed at to those that
  // point at them, so no entry refers to one that comes later. A value is always returned, which
  // the caller relies on when it dereferences the result.
  json r = json::array();
  const auto me = [&](const char* cls, int id, json attrs) { r.push_back(json{{cls, {{std::to_string(id), attrs}}}}); };
  me("GalEthernetProfile", kGalProfileId, {{"max_gem_payload_size", 48}});
  me("Tcont", tcont, {{"alloc_id", alloc}});
  me("MacBridgeServiceProfile", kBridgeId,
     {{"spanning_tree_ind", false},
      {"learning_ind", true},
      {"priority", 32768},
      {"max_age", 5120},
      {"hello_time", 512},
      {"forward_delay", 3840},
      {"unknown_mac_address_discard", false}});
  // The queue is written just when it shares its number with the T-CONT. With the default queue
  // 256, T-CONT 256 adds this entry, while T-CONT 257 leaves the queue as the ONU has it.
  if (queue == tcont) me("PriorityQueue", queue, {{"traffic_scheduler_pointer", scheduler}, {"weight", 1}});
  // The unicast GEM port takes the Alloc ID as its port number, so one value identifies both.
  me("GemPortNetworkCtp", kGemCtpId,
     {{"port_id", alloc},
      {"tcont_pointer", tcont},
      {"direction", 3},
      {"traffic_management_pointer_upstream", queue},
      {"encryption_key_ring", keyRing}});
  me("GemInterworkingTp", kGemIwTpId,
     {{"gem_port_network_ctp_pointer", kGemCtpId},
      {"interworking_option", 1},
      {"service_profile_pointer", kBridgeId},
      {"interworking_tp_pointer", 0},
      {"gal_profile_pointer", kGalProfileId}});
  // Ports are gathered under one class entry: the network side has port number 2, and the user
  // side follows.
  json ports = json::object();
  ports[std::to_string(kAniBridgePortId)] = {
      {"bridge_id_pointer", kBridgeId}, {"port_num", 2}, {"tp_type", 5}, {"tp_pointer", kGemIwTpId}, {"port_path_cost", 1}};
  // A VEIP stands in for the whole UNI list: it gets the single user-side port, and the UNIs are
  // not bridged.
  if (veip_me_id) {
    ports[std::to_string(kFirstUniBridgePortId)] = {{"bridge_id_pointer", kBridgeId},
                                                    {"port_num", 7},
                                                    {"tp_type", 11},
                                                    {"tp_pointer", *veip_me_id},
                                                    {"port_path_cost", 1}};
  } else {
    // Entity number and port number both grow with the index: two UNIs give 517 with port 3 and
    // 518 with port 4.
    for (std::size_t i = 0; i < unis.size(); ++i)
      ports[std::to_string(kFirstUniBridgePortId + static_cast<int>(i))] = {{"bridge_id_pointer", kBridgeId},
                                                                           {"port_num", 3 + static_cast<int>(i)},
                                                                           {"tp_type", 1},
                                                                           {"tp_pointer", unis[i]},
                                                                           {"port_path_cost", 1}};
  }
  r.push_back(json{{"MacBridgePortConfigurationData", ports}});
  // The filter shares its instance number with the network-side bridge port, which is how the two
  // belong together. Unmodified traffic gets no filter entry.
  if (trafficType == TrafficTypeEnum::AddCTag)
    me("VlanTaggingFilterData", kAniBridgePortId,
       {{"vlan_filter_list", json::array({ctag.value_or(0)})}, {"forward_operation", 16}, {"number_of_entries", 1}});
  json vlans = json::object();
  // Each user-side port gets the same rule table; what differs is the entity it is attached to and
  // how that association is typed.
  const auto ext = [&](int id, int association, int pointer) {
    vlans[std::to_string(id)] = {{"association_type", association},
                                 {"associated_me_pointer", pointer},
                                 {"input_tpid", SERVICE_TPID},
                                 {"output_tpid", SERVICE_TPID},
                                 {"downstream_mode", 0},
                                 {kRuleTable, ruleTable()}};
  };
  // Numbering follows the place in the list, not the UNI's own number. extVlanInstance depends on
  // that when it looks the rules up again.
  if (veip_me_id)
    ext(kFirstExtVlanId, 10, *veip_me_id);
  else
    for (std::size_t i = 0; i < unis.size(); ++i) ext(kFirstExtVlanId + static_cast<int>(i), 2, unis[i]);
  r.push_back(json{{kExtVlan, vlans}});
  return r;
}

std::vector<int> GponService::resolveUnis(const std::vector<int>& given, GponOnu& onu) {
  // Used when the ONU lists no ports or its last entry is null.
  int last = 5;
  const auto ports = onu.getUniPorts();
  if (!ports.empty() && ports.back()) last = ports.back()->number;
  std::vector<int> out;
  // Small ids are port numbers and get the base added; others are taken as entity ids and kept.
  // With a last port of 5, port 1 becomes the base plus 1, while an id already at or above the
  // base stays as given.
  for (int id : given) out.push_back(id <= last && id < BASE_PPTP_ETHERNET_UNI_ID ? BASE_PPTP_ETHERNET_UNI_ID + id : id);
  // With no UNI requested, the ONU's last port is used, so the result is never empty.
  if (out.empty()) out.push_back(BASE_PPTP_ETHERNET_UNI_ID + last);
  return out;
}

// The checks up to the Disabled test run before any field or ONU entity is changed, so a refusal
// there leaves both as they were. Keep new argument checks above that point.
bool GponService::enableUserTraffic(const ServiceTrafficArgs& a) {
  const auto type = trafficTypeFromName(a.traffic_type);
  if (!type) {
    ERROR("{} Unknown Traffic Type {}", link_.log_ctxt, a.traffic_type);
    return false;
  }
  if (a.ctag && (*a.ctag < 0 || *a.ctag > MAX_VLAN_ID)) {
    ERROR("{} Illegal C-Tag value : {} - valid VLAN ID range is ({} - {})", link_.log_ctxt, *a.ctag, 0, MAX_VLAN_ID);
    return false;
  }
  // A C-tag stored earlier, for example by setCtag, satisfies this as well.
  if (*type == TrafficTypeEnum::AddCTag && !a.ctag && !ctag) {
    ERROR("{} Must specify a C-Tag value for the Add C-Tag service", link_.log_ctxt);
    return false;
  }
  auto onu = link_.getGponOnu();
  if (!onu) {
    ERROR("{} No ONU for this link", link_.log_ctxt);
    return false;
  }
  GponOmciImage& image = onu->omciImage();

  // The caller's choice wins. Next comes the T-CONT that already carries the Alloc ID of the last
  // successful run, so provisioning again reuses it, and then a free one. A stored Alloc ID of 0
  // means there was no such run.
  std::optional<int> tcont = a.tcontId;
  if (!tcont && allocId != 0) tcont = image.getTcontByAllocId(allocId);
  if (!tcont) tcont = image.getFreeTcont();
  if (!tcont) {
    ERROR("{} No available TCONT-ID", link_.log_ctxt);
    return false;
  }
  const std::vector<int> unis = resolveUnis(a.uniPorts, *onu);

  INFO("{} Setting up data passing", link_.log_ctxt);
  // Disabled is a valid name but cannot be provisioned; turning traffic off is the job of
  // disableUserTraffic.
  if (*type == TrafficTypeEnum::Disabled) {
    ERROR("{} Unknown Traffic Type: {}", link_.log_ctxt, a.traffic_type);
    return false;
  }
  const int alloc = link_.getAllocId().value_or(0);
  INFO("{} Using TCONT {:#x} for Alloc ID {:#x}", link_.log_ctxt, *tcont, alloc);
  auto olt = link_.getOlt();
  // Without an OLT there is no mode to ask for, and the ring code becomes 0.
  const int ring = svc_key_ring_of(olt ? olt->getGponEncryptionMode() : std::nullopt);
  const int queue = upstream_priority_queue_id.value_or(kDefaultUsQueueId);
  // Unless one was set, the scheduler has the same number as the T-CONT.
  const int scheduler = traffic_scheduler_id.value_or(*tcont);

  // The recipe is built from the values this provisioning takes; they are
  // kept only once it has been applied.
  const auto before = std::make_tuple(trafficType, ctag, ctag_pcp, tpid, keyRing);
  // recipe and ruleTable read these fields directly, so they have to be assigned before the recipe
  // is built.
  trafficType = *type;
  keyRing = ring;
  if (*type == TrafficTypeEnum::AddCTag) {
    tpid = SERVICE_TPID;
    // When the call names no C-tag, the stored one stays in use.
    if (a.ctag) ctag = a.ctag;
  } else {
    ctag = 0;
    ctag_pcp = MAX_PCP;
    tpid = 0;
  }
  // Each failure exit from here to the end of the unicast part has to call this, or the cached
  // type would claim a service that was not set up. The Alloc ID, T-CONT and UNI list are not part
  // of it, as they are assigned after success.
  const auto restore = [&] { std::tie(trafficType, ctag, ctag_pcp, tpid, keyRing) = before; };
  const json config = *recipe(alloc, *tcont, queue, scheduler, unis);

  // The reset has to come before the entries are written, since it returns the ONU's MIB to its
  // defaults and would wipe them. On failure nothing from the recipe has been sent yet.
  if (a.resetMib && !image.sendMibReset()) {
    INFO("{} Unable to reset MIB", link_.log_ctxt);
    restore();
    return false;
  }
  json applied = json::object();
  const bool ok = serviceConfig(link_.log_ctxt, image, config, UpdatePolicy::NoCheck, &applied);
  // What was applied stays on the ONU even when a later ME failed: it is
  // listed so that cleanupUserTraffic can remove it.
  if (a.meChanges && !applied.empty()) {
    if (!a.meChanges->is_object()) *a.meChanges = json::object();
    common::merge(*a.meChanges, applied);
  }
  if (!ok) {
    restore();
    return false;
  }
  // Kept for later calls: the Alloc ID finds the same T-CONT next time, and the UNI list tells
  // extVlanInstance which entity holds a port's rules.
  allocId = alloc;
  tcontId = *tcont;
  uniPorts = veip_me_id ? std::vector<int>{*veip_me_id} : unis;
  if (*type == TrafficTypeEnum::AddCTag)
    INFO("{} OMCI C-tagged ({}) unicast provisioning is complete", link_.log_ctxt, ctag.value_or(0));
  else
    INFO("{} OMCI Unmodified unicast provisioning is complete", link_.log_ctxt);
  if (!a.createBcast) return true;
  // A broadcast failure makes the whole call return false, but the unicast service stays
  // provisioned and its fields are kept.
  return provisionBcast(alloc, a.meChanges);
}

bool GponService::provisionBcast(int alloc, json* meChanges) {
  std::optional<int> bcast;
  // With no network attached a fixed broadcast id is used; otherwise the first network's flooding
  // link supplies it. A null first network or one without a flooding link leaves the id empty.
  if (link_.networkList.empty()) {
    bcast = NO_NETWORK_BCAST_ID;
  } else if (const auto& net = link_.networkList.front()) {
    if (auto f = net->getFloodingLink()) bcast = static_cast<int>(*f);
  }
  // These cases count as success, because there is nothing to set up: no id, an id equal to the
  // unicast port, or one below the flooding range. Equal ids would put two GEM port entities on
  // the same port number.
  if (!bcast || *bcast == alloc || *bcast < static_cast<int>(MIN_XGS_FLOOD_ID)) {
    INFO("{} OMCI broadcast provisioning not required", link_.log_ctxt);
    return true;
  }
  auto onu = link_.getGponOnu();
  if (!onu) return false;
  const bool evpl = evpl_vids && *evpl_vids != std::vector<int>{0};
  const bool ok = setupBcastTraffic(onu->omciImage(), *bcast, meChanges, evpl, alloc);
  if (ok) INFO("{} OMCI broadcast provisioning for Bcast ID: {:#x} is complete", link_.log_ctxt, *bcast);
  return ok;
}

bool GponService::setUntaggedTraffic(std::vector<int> unis, json* meChanges, bool createBcast) {
  ServiceTrafficArgs a;
  a.traffic_type = "Unmodified";
  a.uniPorts = std::move(unis);
  a.meChanges = meChanges;
  a.createBcast = createBcast;
  return enableUserTraffic(a);
}

bool GponService::setCtaggedTraffic(std::optional<int> c, std::vector<int> unis, json* meChanges, bool createBcast) {
  ServiceTrafficArgs a;
  a.traffic_type = "Add C-Tag";
  // Falls back to the stored C-tag. With neither present, enableUserTraffic refuses the request.
  a.ctag = c ? c : ctag;
  a.uniPorts = std::move(unis);
  a.meChanges = meChanges;
  a.createBcast = createBcast;
  return enableUserTraffic(a);
}

bool GponService::disableUserTraffic() {
  auto onu = link_.getGponOnu();
  // Traffic is stopped by resetting the ONU's whole MIB, so other provisioning on that ONU goes
  // with it, not just this service.
  if (!onu || !onu->omciImage().sendMibReset()) {
    ERROR("{} Unable to disable data passing", link_.log_ctxt);
    return false;
  }
  // Changed just after the reset went through, so a failed attempt leaves the cached service as it
  // was. The Alloc ID is kept, and a later enable tries to find its T-CONT first.
  ctag = 0;
  ctag_pcp = MAX_PCP;
  tpid = 0;
  trafficType = TrafficTypeEnum::Disabled;
  INFO("{} Data passing has been disabled", link_.log_ctxt);
  return true;
}

bool GponService::cleanupUserTraffic(const json& meChanges) {
  // Expects the object that enableUserTraffic filled. An empty one is an error rather than a
  // finished cleanup, as it more likely means the list was never collected.
  if (!meChanges.is_object() || meChanges.empty()) {
    ERROR("{} No OMCI objects have been specified", link_.log_ctxt);
    return false;
  }
  auto onu = link_.getGponOnu();
  if (!onu) return false;
  GponOmciImage& image = onu->omciImage();
  // The names come out in insertion order because the JSON type keeps it. Walking them backwards
  // removes an entity before those it points at; a type with sorted keys would lose that order.
  const std::vector<std::string> names = [&] {
    std::vector<std::string> v;
    for (const auto& [me, _] : meChanges.items()) v.push_back(me);
    return v;
  }();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const json& instances = meChanges[*it];
    if (!instances.is_object()) continue;
    // Entities of a class without Delete are passed over and count as done.
    const bool deletable = om::classSupportsDelete(*it);
    for (const auto& [key, _] : instances.items()) {
      const auto entity = svc_instance_of(key);
      bool ok = true;
      // A key that is not a valid instance number stops the cleanup, just as a refused delete
      // does. Entities not yet reached stay on the ONU.
      if (!entity)
        ok = false;
      else if (*it == "Tcont")
        ok = image.setOmciObject(*it, *entity, json{{"alloc_id", RELEASED_ALLOC_ID}});
      else if (deletable)
        ok = image.deleteOmciObject(*it, *entity);
      if (!ok) {
        ERROR("{} Error deleting objects for user traffic", link_.log_ctxt);
        return false;
      }
    }
  }
  return true;
}

bool GponService::setCtag(std::optional<int> c) {
  if (!c) {
    ERROR("{} Must specify a C-Tag value", link_.log_ctxt);
    return false;
  }
  if (*c < 0 || *c > MAX_VLAN_ID) {
    ERROR("{} Illegal C-Tag value : {} - valid VLAN ID range is ({} - {})", link_.log_ctxt, *c, 0, MAX_VLAN_ID);
    return false;
  }
  // Only the stored value changes here; the ONU sees it at the next Add C-Tag provisioning. Both
  // ends of the VLAN range, 0 and MAX_VLAN_ID, are accepted.
  ctag = c;
  tpid = SERVICE_TPID;
  return true;
}

int GponService::getCtag(bool forceUpdate) {
  // The ONU is asked when the type is still unknown or a refresh is forced. The call is made for
  // its side effect: it fills ctag along with the type.
  if (!trafficType || forceUpdate) getTrafficType(true);
  return ctag.value_or(0);
}

bool GponService::setCtagPcp(std::optional<int> pcp) {
  if (!pcp) {
    ERROR("{} Must specify a C-Tag PCP value", link_.log_ctxt);
    return false;
  }
  // 8..14 are treatment codes of the VLAN rule (copy, derive from DSCP),
  // not priorities: only a priority or "not set" is taken.
  if (*pcp < 0 || (*pcp > MAX_PRIORITY && *pcp != MAX_PCP)) {
    ERROR("{} Illegal PCP value : {} - valid range is ({} - {}) or {}", link_.log_ctxt, *pcp, 0, MAX_PRIORITY, MAX_PCP);
    return false;
  }
  // Takes effect when the rules are next built, where it goes into the row that tags untagged
  // frames.
  ctag_pcp = *pcp;
  return true;
}

int GponService::getCtagPcp(bool forceUpdate, std::optional<int> uniPort) {
  // The UNI matters just when a read takes place; with a known type and no forced refresh the
  // cached PCP is returned whichever port is named.
  if (!trafficType || forceUpdate) getTrafficType(true, uniPort);
  return ctag_pcp;
}

bool GponService::setEvplVids(const json& vids) {
  // A single number becomes a list of one, so 5 is stored as {5}.
  if (vids.is_number_integer()) {
    evpl_vids = std::vector<int>{vids.get<int>()};
    return true;
  }
  // The elements are checked before the conversion, so a string or fraction in the list is refused
  // as a whole and the old list stays. An empty array passes.
  if (vids.is_array() && std::all_of(vids.begin(), vids.end(), [](const json& v) { return v.is_number_integer(); })) {
    evpl_vids = vids.get<std::vector<int>>();
    return true;
  }
  ERROR("{} Invalid EVPL VLAN ids {}", link_.log_ctxt, vids.dump());
  return false;
}

// The argument has no effect: this returns the stored list and does not ask the ONU.
std::optional<std::vector<int>> GponService::getEvplVids(bool) const { return evpl_vids; }

bool GponService::setVeipMeId(std::optional<int> id) {
  // An empty value goes back to bridging the UNI list at the next provisioning.
  veip_me_id = id;
  return true;
}

bool GponService::setUsPriorityQueueId(std::optional<int> id) {
  // An empty value restores the default queue 256.
  upstream_priority_queue_id = id;
  return true;
}

bool GponService::setTrafficSchedulerId(std::optional<int> id) {
  // An empty value makes the scheduler follow the T-CONT number again.
  traffic_scheduler_id = id;
  return true;
}

int GponService::extVlanInstance(std::optional<int> uniPort) const {
  if (!uniPort) return kFirstExtVlanId;
  // Port numbers and entity ids are both accepted and brought to entity ids, the form in which
  // uniPorts is kept.
  const int me = *uniPort < BASE_PPTP_ETHERNET_UNI_ID ? BASE_PPTP_ETHERNET_UNI_ID + *uniPort : *uniPort;
  // Provisioning numbers the extended VLAN MEs by the UNI's place in its
  // list, so that is where a UNI's rules are found.
  auto it = std::find(uniPorts.begin(), uniPorts.end(), me);
  // If the list holds ports 3 and 5, port 5 is at index 1 and its rules are in entity 517.
  if (it != uniPorts.end()) return kFirstExtVlanId + static_cast<int>(it - uniPorts.begin());
  // For a UNI not in the list the port number itself is the offset, so port 5 gives 521. This
  // covers a service that was not provisioned through this object.
  return kFirstExtVlanId + (me - BASE_PPTP_ETHERNET_UNI_ID);
}

TrafficTypeEnum GponService::getTrafficType(bool forceUpdate, std::optional<int> uniPort) {
  // A cached type is returned whatever UNI is asked for; naming another port needs a forced
  // refresh.
  if (trafficType && !forceUpdate) return *trafficType;
  auto onu = link_.getGponOnu();
  // Nothing is stored in this case, so a type that was unknown stays unknown and the next call
  // tries again.
  if (!onu) return trafficType.value_or(TrafficTypeEnum::Disabled);
  const json rules = onu->omciImage().getOmciTableAttribute(kExtVlan, extVlanInstance(uniPort), kRuleTable);
  // No rules means no service, and the cache is set to match.
  if (rules.empty()) {
    trafficType = TrafficTypeEnum::Disabled;
    ctag = 0;
    ctag_pcp = MAX_PCP;
    return *trafficType;
  }
  for (const auto& r : rules) {
    // Looks for the row that swaps one tag for a C-tag, the first one ruleTable writes for Add
    // C-Tag. The first match settles the type and the cached tag values.
    if (svc_int_field(r, "treatment_tags_to_remove") == 1 && svc_int_field(r, "treatment_inner_vid") != 0) {
      trafficType = TrafficTypeEnum::AddCTag;
      ctag = svc_int_field(r, "treatment_inner_vid");
      ctag_pcp = svc_int_field(r, "treatment_inner_priority");
      tpid = SERVICE_TPID;
      return *trafficType;
    }
  }
  // Rules exist but none of them retags a frame, so traffic passes as it is and the cached tag
  // values are cleared.
  trafficType = TrafficTypeEnum::Unmodified;
  ctag = 0;
  ctag_pcp = MAX_PCP;
  tpid = 0;
  return *trafficType;
}

}  // namespace wuro
