#include "wuro/lib/dpoe/dpoe_messages.h"

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/dpoe/dpoe_rules.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::dpoe {

using nlohmann::ordered_json;

namespace {

// Requests of a statistics read hold at most this many leaves.
constexpr std::size_t kMaxLeavesPerGet = 100;

constexpr const char* kAutoNegBits[] = {"half_duplex",    "full_duplex",  "rate_10_mbps", "rate_100_mbps", "rate_1000_mbps",
                                        "rate_10_gbps",   "flow_control", "auto_mdi",     "unused"};

// Non-negative integers, signed or not: callers' documents hold either.
std::optional<std::uint64_t> as_count(const ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool is_zero(const ordered_json& v) { return v.is_number() && v == 0; }

// An answered attribute as a document value: an empty one is null.
ordered_json value_of(const common::ReadResult& r) { return r.has_value() ? r.value() : ordered_json(); }

const DpoeKeyLeaf* key_of(std::span<const DpoeKeyLeaf> keys, const ordered_json& branch, const ordered_json& leaf) {
  for (const auto& k : keys)
    if (branch == k.branch && leaf == k.leaf) return &k;
  return nullptr;
}

ordered_json tree_of(std::span<const DpoeKeyLeaf> keys) {
  ordered_json tree = ordered_json::array();
  for (const auto& k : keys) tree.push_back({{"branch", k.branch}, {"leaf", std::string(k.leaf)}});
  return tree;
}

ordered_json auto_neg_bits(const ordered_json& v) {
  ordered_json out = ordered_json::object();
  const std::uint64_t bits = as_count(v).value_or(0);
  for (unsigned i = 0; i < std::size(kAutoNegBits); ++i) out[kAutoNegBits[i]] = (bits >> i) & 1;
  return out;
}

std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) return std::nullopt;
  return out;
}

std::string to_hex(ByteView b, bool spaced) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (spaced && i) out += ' ';
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}

void add_numbered(ordered_json& list, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::find(list.begin(), list.end(), ordered_json(i)) == list.end()) list.push_back(i);
}

std::size_t count_or(const ordered_json& obj, const char* key, std::size_t dflt) {
  if (!obj.is_object() || !obj.contains(key)) return dflt;
  auto n = as_count(obj[key]);
  return n ? static_cast<std::size_t>(*n) : dflt;
}

void add_queue_pairs(ordered_json& list, const ordered_json& cfg, const char* key) {
  if (!cfg.is_object() || !cfg.contains(key) || !cfg[key].is_array()) return;
  std::size_t owner = 0;
  for (const auto& e : cfg[key]) {
    const std::size_t n = count_or(e, "num_queues", 0);
    for (std::size_t q = 0; q < n; ++q) list.push_back(ordered_json::array({owner, q}));
    ++owner;
  }
}

}  // namespace

std::optional<std::uint32_t> bulk_object_id(std::string_view type, const ordered_json& inst) {
  const bool queue = type == "Link Queue" || type == "Port Queue";
  if (queue) {
    if (!inst.is_array() || inst.size() != 2) return std::nullopt;
    const auto a = as_count(inst[0]), b = as_count(inst[1]);
    if (!a || !b || *a > 0xFF || *b > 0xFF) return std::nullopt;
    const std::uint32_t owner = type == "Link Queue" ? object_type::UNICAST_LOGICAL_LINK : object_type::USER_PORT;
    return owner << 16 | static_cast<std::uint32_t>(*a) << 8 | static_cast<std::uint32_t>(*b);
  }
  auto n = as_count(inst);
  if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string bulk_instance_key(const ordered_json& inst) {
  if (inst.is_array() && inst.size() == 2) return fmt::format("({}, {})", inst[0].dump(), inst[1].dump());
  return inst.dump();
}

std::vector<DpoeRawTlv> parse_raw_tlvs(ByteView b) {
  std::vector<DpoeRawTlv> out;
  std::size_t p = 0;
  while (p <= b.size() && b.size() - p >= 4) {
    DpoeRawTlv t;
    t.branch = b[p];
    if (t.branch == 0) break;
    t.leaf = static_cast<std::uint16_t>((b[p + 1] << 8 | b[p + 2]) & 0x7FFF);
    const std::uint8_t l = b[p + 3];
    p += 4;
    if (l >= 0x80) {
      t.code = l;
    } else {
      const std::size_t n = l == 0 ? MAX_VC_DATA_SIZE : l;
      if (b.size() - p < n) break;
      t.length = l;
      t.value.assign(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p + n));
      p += n;
    }
    if (t.branch != Dpoe_Branch_Obj_Ctxt) out.push_back(std::move(t));
  }
  return out;
}

// ---- counters ----

DpoeCounters Wuro_Dpoe_Messages::read_group(std::span<const DpoeKeyLeaf> group, const NameRef& oc_type,
                                            std::uint32_t oc_id, bool drop_zeroes, std::string_view op_name) {
  DpoeCounters out;
  auto r = get_attributes(tree_of(group), oc_type, oc_id);
  out.rc = r.rc;
  for (const auto& a : r.results) {
    if (a.value.is_no_answer() || (drop_zeroes && is_zero(a.value.value()))) continue;
    if (const DpoeKeyLeaf* k = key_of(group, a.branch, a.leaf)) out.counters[std::string(k->key)] = value_of(a.value);
  }
  if (out.counters.empty() && out.rc == RC_TIMED_OUT && !op_name.empty())
    WARNING("Timed out waiting for a response for {}()", op_name);
  return out;
}

DpoeCounters Wuro_Dpoe_Messages::get_uni_pkt_counters(std::uint32_t port) {
  return read_group(frame_size_counters(), "User Port", port, false, "get_uni_pkt_counters");
}
DpoeCounters Wuro_Dpoe_Messages::get_onu_pon_pkt_counters() {
  return read_group(frame_size_counters(), "Network PON Port", 0, false, "get_onu_pon_pkt_counters");
}
DpoeCounters Wuro_Dpoe_Messages::get_onu_link_pkt_counters(std::uint32_t lidx) {
  return read_group(frame_size_counters(), "Unicast Logical Link", lidx, false, "get_onu_link_pkt_counters");
}
DpoeCounters Wuro_Dpoe_Messages::get_uni_xcast_counters(std::uint32_t port) {
  return read_group(cast_counters(), "User Port", port, false, "get_uni_xcast_counters");
}
DpoeCounters Wuro_Dpoe_Messages::get_onu_pon_xcast_counters() {
  return read_group(cast_counters(), "Network PON Port", 0, false, "get_onu_pon_xcast_counters");
}

DpoeCounters Wuro_Dpoe_Messages::get_pon_counters(const NameRef& oc_type, std::uint32_t oc_id, bool suppress_zeroes) {
  DpoeCounters first = read_group(pon_counters_first(), oc_type, oc_id, suppress_zeroes, "");
  DpoeCounters second = read_group(pon_counters_second(), oc_type, oc_id, suppress_zeroes, "");
  for (auto& [k, v] : second.counters.items()) first.counters[k] = v;
  first.rc = second.rc;
  if (first.counters.empty() && first.rc == RC_TIMED_OUT)
    WARNING("Timed out waiting for a response for {}()", "get_pon_counters");
  return first;
}

DpoeCounters Wuro_Dpoe_Messages::get_onu_pon_counters(bool suppress_zeroes) {
  auto r = get_pon_counters("Network PON Port", 0, suppress_zeroes);
  if (r.counters.empty() && r.rc == RC_TIMED_OUT)
    WARNING("Timed out waiting for a response for {}()", "get_onu_pon_counters");
  return r;
}

DpoeCounters Wuro_Dpoe_Messages::get_onu_link_counters(std::uint32_t lidx, bool suppress_zeroes) {
  auto r = get_pon_counters("Unicast Logical Link", lidx, suppress_zeroes);
  if (r.counters.empty() && r.rc == RC_TIMED_OUT)
    WARNING("Timed out waiting for a response for {}()", "get_onu_link_counters");
  return r;
}

DpoeCounters Wuro_Dpoe_Messages::get_enet_counters(const NameRef& oc_type, std::uint32_t oc_id, bool suppress_zeroes) {
  return read_group(enet_counters(), oc_type, oc_id, suppress_zeroes, "get_enet_counters");
}

DpoeCounters Wuro_Dpoe_Messages::get_onu_uni_counters(std::uint32_t port, bool suppress_zeroes) {
  auto r = get_enet_counters("User Port", port, suppress_zeroes);
  if (r.counters.empty() && r.rc == RC_TIMED_OUT)
    WARNING("Timed out waiting for a response for {}()", "get_onu_uni_counters");
  return r;
}

// ---- passthrough ----

std::optional<Bytes> Wuro_Dpoe_Messages::sendOamRequestPassthru(ByteView msg, common::Clock::duration timeout) {
  if (msg.empty()) {
    ERROR("Missing message argument");
    return std::nullopt;
  }
  DpoeRequest q{DpoePdu::OamMessage, msg, "Passthru", timeout, timeout > common::Clock::duration::zero()};
  q.payload = ResponseType::VendSpecific;
  return request(q).payload;
}

std::optional<std::string> Wuro_Dpoe_Messages::sendOamRequestPassthru(std::string_view msg,
                                                                    common::Clock::duration timeout) {
  if (msg.empty()) {
    ERROR("Missing message argument");
    return std::nullopt;
  }
  auto bytes = parse_hex(msg);
  if (!bytes || bytes->empty()) {
    ERROR("Passthru message is not hexadecimal: {}", msg);
    return std::nullopt;
  }
  auto r = sendOamRequestPassthru(ByteView(*bytes), timeout);
  if (!r) return std::nullopt;
  return to_hex(*r, msg.find(' ') != std::string_view::npos);
}

std::optional<Bytes> Wuro_Dpoe_Messages::sendDpoeRequestPassthru(int req_type, ByteView tlvs,
                                                                 common::Clock::duration timeout) {
  if (tlvs.empty()) {
    ERROR("Missing tlvs argument");
    return std::nullopt;
  }
  if (req_type != opcode::GET_REQUEST && req_type != opcode::SET_REQUEST) {
    ERROR("Unsupported request type : {}", req_type);
    return std::nullopt;
  }
  const bool get = req_type == opcode::GET_REQUEST;
  DpoeRequest q{get ? DpoePdu::Get : DpoePdu::Set, tlvs, "Passthru", timeout,
                timeout > common::Clock::duration::zero()};
  q.payload = ResponseType::DpoeOpcode;
  q.expect.opcode = get ? opcode::GET_RESPONSE : opcode::SET_RESPONSE;
  if (tlvs[0] == Dpoe_Branch_Obj_Ctxt) q.expect.context = get_dpoe_obj_ctxt_vc(tlvs).context;
  auto r = request(q);
  if (!r.payload || r.payload->empty()) return std::nullopt;
  return Bytes(r.payload->begin() + 1, r.payload->end());
}

std::optional<std::string> Wuro_Dpoe_Messages::sendDpoeRequestPassthru(int req_type, std::string_view tlvs,
                                                                      common::Clock::duration timeout) {
  if (tlvs.empty()) {
    ERROR("Missing tlvs argument");
    return std::nullopt;
  }
  auto bytes = parse_hex(tlvs);
  if (!bytes) {
    ERROR("Passthru TLVs are not hexadecimal: {}", tlvs);
    return std::nullopt;
  }
  auto r = sendDpoeRequestPassthru(req_type, ByteView(*bytes), timeout);
  if (!r) return std::nullopt;
  return to_hex(*r, tlvs.find(' ') != std::string_view::npos);
}

// ---- bulk reads ----

ordered_json Wuro_Dpoe_Messages::read_keys(const DpoeBulkType& bt, std::span<const DpoeKeyLeaf> keys,
                                           const ordered_json& inst) {
  ordered_json out = ordered_json::object();
  const bool stats = keys.data() == bt.stats.data();
  auto id = bulk_object_id(bt.name, inst);
  if (!id) {
    ERROR("Invalid instance {} for DPoE OAM Object Type - {}", inst.dump(), bt.name);
    return out;
  }
  const int oc = static_cast<int>(ObjectContexts.at(bt.object_type));
  ordered_json values = ordered_json::object();
  ordered_json rule_parts = ordered_json::array();
  bool rules_broken = false;
  for (std::size_t start = 0; start < keys.size(); start += kMaxLeavesPerGet) {
    auto chunk = keys.subspan(start, std::min(kMaxLeavesPerGet, keys.size() - start));
    auto r = get_attributes(tree_of(chunk), oc, *id);
    for (const auto& a : r.results) {
      const DpoeKeyLeaf* k = key_of(chunk, a.branch, a.leaf);
      if (!k) continue;
      const std::string key(k->key);
      if (a.value.is_no_answer()) {
        if (stats) DEBUG("Stats value {} on '{}' found to be 'False'", k->leaf, bt.name);
        // Part of the rules unreadable: no rules rather than fewer.
        if (key == "PortIngressRule") rules_broken = true;
        continue;
      }
      const ordered_json v = value_of(a.value);
      if (key == "PortIngressRule") {
        rule_parts.push_back(v);
      } else if (key == "S1InterfacePortAutoNegotiation" && v.is_object()) {
        values[key] = {{"maximum_capabilities", auto_neg_bits(v.value("max_capab", ordered_json()))},
                       {"current_capabilities", auto_neg_bits(v.value("curr_capab", ordered_json()))}};
      } else {
        values[key] = v;
      }
    }
  }
  if (!rule_parts.empty() && !rules_broken) values["PortIngressRule"] = _xlate_rules(rule_parts);
  out[std::string(bt.name)][bulk_instance_key(inst)] = std::move(values);
  return out;
}

ordered_json Wuro_Dpoe_Messages::bulkObjGet(std::string_view objTypeStr, const ordered_json& inst) {
  const DpoeBulkType* bt = find_bulk_type(objTypeStr);
  if (!bt || bt->config.empty()) {
    ERROR("Unable to find DPoE OAM Object Type - {}", objTypeStr);
    return ordered_json::object();
  }
  return read_keys(*bt, bt->config, inst);
}

ordered_json Wuro_Dpoe_Messages::bulkObjStatsGet(std::string_view objTypeStr, const ordered_json& inst) {
  const DpoeBulkType* bt = find_bulk_type(objTypeStr);
  if (!bt || bt->stats.empty()) {
    ERROR("Unable to find DPoE OAM Object Type - {}", objTypeStr);
    return ordered_json::object();
  }
  return read_keys(*bt, bt->stats, inst);
}

ordered_json Wuro_Dpoe_Messages::getOnuInstanceDict() {
  const DpoeBulkType* bt = find_bulk_type("D-ONU");
  std::vector<DpoeKeyLeaf> keys;
  for (const auto& k : bt->config)
    if (k.key == "NumberOfS1Interfaces" || k.key == "NumberOfNetworkPorts" || k.key == "LlidAndQueueConfiguration" ||
        k.key == "OnuPortConfig" || k.key == "MulticastLLID")
      keys.push_back(k);
  // The subset is filed like a configuration read of the D-ONU.
  DpoeBulkType subset{bt->name, bt->object_type, keys, {}};
  return read_keys(subset, keys, 0);
}

ordered_json Wuro_Dpoe_Messages::getDefaultObjectInstances() {
  return {{"D-ONU", {0}},
          {"Network Port", {0}},
          {"User Port", {0}},
          {"Unicast Logical Link", {0}},
          {"Link Queue", ordered_json::array()},
          {"Port Queue", ordered_json::array()},
          {"Multicast Logical Link", ordered_json::array()}};
}

void Wuro_Dpoe_Messages::updateObjectInstances(ordered_json& inst, const ordered_json& answer) {
  if (!answer.is_object() || !answer.contains("D-ONU") || !answer["D-ONU"].is_object() || answer["D-ONU"].empty())
    return;
  const ordered_json& d = answer["D-ONU"].begin().value();
  if (!d.is_object()) return;
  for (const char* t : {"D-ONU", "Network Port", "User Port", "Unicast Logical Link", "Link Queue", "Port Queue",
                        "Multicast Logical Link"})
    if (!inst.contains(t) || !inst[t].is_array()) inst[t] = ordered_json::array();

  add_numbered(inst["User Port"], count_or(d, "NumberOfS1Interfaces", 1));
  add_numbered(inst["Network Port"], count_or(d, "NumberOfNetworkPorts", 1));
  add_numbered(inst["D-ONU"], 1);
  const ordered_json lq = d.contains("LlidAndQueueConfiguration") ? d["LlidAndQueueConfiguration"] : ordered_json();
  std::size_t links = 1;
  if (d.contains("LlidAndQueueConfiguration"))
    links = count_or(lq, "num_llids", 1);
  else if (d.contains("OnuPortConfig"))
    links = count_or(d["OnuPortConfig"], "llid_count", 1);
  add_numbered(inst["Unicast Logical Link"], links);
  add_queue_pairs(inst["Link Queue"], lq, "llid_queue_sizes");
  add_queue_pairs(inst["Port Queue"], lq, "port_queue_sizes");
  if (d.contains("MulticastLLID") && d["MulticastLLID"].is_array()) {
    for (const auto& m : d["MulticastLLID"]) {
      const ordered_json& v = m.is_object() && m.contains("mllid") ? m["mllid"] : m;
      if (as_count(v)) inst["Multicast Logical Link"].push_back(*as_count(v));
    }
  }
}

ordered_json Wuro_Dpoe_Messages::visit_all(const ordered_json& instances, bool stats, const ordered_json& objTypes) {
  ordered_json result = ordered_json::object();
  for (const auto& bt : dpoe_bulk_types()) {
    const std::string type(bt.name);
    if (objTypes.is_array() && std::find(objTypes.begin(), objTypes.end(), ordered_json(type)) == objTypes.end())
      continue;
    if (!instances.contains(type)) continue;
    for (const auto& i : instances[type]) {
      ordered_json a = stats ? bulkObjStatsGet(type, i) : bulkObjGet(type, i);
      if (!a.contains(type)) continue;
      for (auto& [k, v] : a[type].items()) {
        if (stats && v.empty()) continue;
        result[type][k] = v;
      }
    }
  }
  return result;
}

ordered_json Wuro_Dpoe_Messages::bulkInfoGet() {
  ordered_json inst = getDefaultObjectInstances();
  ordered_json result = ordered_json::object();
  for (const auto& bt : dpoe_bulk_types()) {
    const std::string type(bt.name);
    // Copied: widening after the D-ONU answer changes the lists.
    const ordered_json list = inst[type];
    for (const auto& i : list) {
      ordered_json a = bulkObjGet(type, i);
      if (!a.contains(type)) continue;
      for (auto& [k, v] : a[type].items()) result[type][k] = v;
      if (type == "D-ONU") updateObjectInstances(inst, a);
    }
  }
  return result;
}

ordered_json Wuro_Dpoe_Messages::bulkConfigGet(const ordered_json& instDict) {
  ordered_json inst = getDefaultObjectInstances();
  if (!instDict.is_null()) updateObjectInstances(inst, instDict);
  return visit_all(inst, false, nullptr);
}

ordered_json Wuro_Dpoe_Messages::bulkStatsGet(const ordered_json& instDict, const ordered_json& objTypes) {
  ordered_json inst = getDefaultObjectInstances();
  if (!instDict.is_null()) updateObjectInstances(inst, instDict);
  return visit_all(inst, true, objTypes);
}

ordered_json Wuro_Dpoe_Messages::bulkTlvsGet(std::string_view objTypeStr, const ordered_json& inst,
                                             const ordered_json& reqList, common::Clock::duration timeout) {
  ordered_json out = ordered_json::object();
  const DpoeBulkType* bt = find_bulk_type(objTypeStr);
  if (!bt || !reqList.is_array() || reqList.empty()) return out;
  auto id = bulk_object_id(bt->name, inst);
  if (!id) return out;
  Bytes pdu = build_dpoe_obj_ctxt_vc(static_cast<std::uint16_t>(ObjectContexts.at(bt->object_type)), *id);
  if (pdu.empty()) return out;

  auto upper_hex = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
  };
  struct Want {
    std::string entry;
    std::uint8_t branch;
    std::uint16_t leaf;
  };
  std::vector<Want> wants;
  for (const auto& e : reqList) {
    if (!e.is_string()) continue;
    const std::string s = e.get<std::string>();
    // BB/LLLL in upper-case hexadecimal; anything else is not asked for.
    if (s.size() != 7 || s[2] != '/' || !upper_hex(s.substr(0, 2)) || !upper_hex(s.substr(3))) continue;
    const auto branch = static_cast<std::uint8_t>(std::stoul(s.substr(0, 2), nullptr, 16));
    const auto leaf = static_cast<std::uint16_t>(std::stoul(s.substr(3), nullptr, 16));
    wants.push_back({s, branch, leaf});
    auto vd = build_dpoe_vd(branch, leaf);
    pdu.insert(pdu.end(), vd.begin(), vd.end());
  }
  if (wants.empty()) return out;
  auto answer = sendDpoeRequestPassthru(opcode::GET_REQUEST, ByteView(pdu), timeout);
  if (!answer) return out;
  const auto tlvs = parse_raw_tlvs(*answer);
  for (const auto& w : wants) {
    auto it = std::find_if(tlvs.begin(), tlvs.end(),
                           [&](const DpoeRawTlv& t) { return t.branch == w.branch && t.leaf == (w.leaf & 0x7FFF); });
    if (it == tlvs.end()) continue;
    if (it->code)
      out[w.entry] = {{"error", fmt::format("{:02X}", *it->code)}};
    else
      out[w.entry] = {{"length", fmt::format("{:02X}", it->length)}, {"value", to_hex(it->value, false)}};
  }
  return out;
}

}  // namespace wuro::dpoe
