#include "wuro/lib/paxu/wuro_paxu_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "wuro/lib/frames.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"

namespace wuro::paxu {
namespace {

using json = nlohmann::ordered_json;

// One attribute a group operation reads, with the key its result uses.
struct GroupItem {
  const char* key;
  const char* branch;
  const char* leaf;
  const CodeToName* enumeration = nullptr;
  const char* min_release = "";
};

struct Ask {
  std::string key;
  PaxuGetItem item;
};

struct Answer {
  std::string key;
  PaxuGetItemResult result;
};

constexpr CodeName kAdminStateEntries[] = {{0, "Unknown"}, {1, "Enabled"}, {2, "Disabled"}};
constinit const CodeToName kAdminState{kAdminStateEntries};

bool wanted(const PaxuNames& names, const std::string& key) {
  return !names || std::find(names->begin(), names->end(), key) != names->end();
}

// One multi-attribute Get; each answer goes back to the key of the item it
// was asked for. Items that do not resolve are left out by get_attributes
// alone, so answers are matched by branch and leaf, not by position.
std::vector<Answer> ask(Paxu_Messages& m, const std::vector<Ask>& asks, std::string_view object, std::uint32_t instance,
                        PaxuStore config = PaxuStore::ram) {
  std::vector<Answer> out;
  if (asks.empty()) return out;
  std::vector<PaxuGetItem> items;
  items.reserve(asks.size());
  for (const auto& a : asks) items.push_back(a.item);
  auto results = m.get_attributes(items, std::string(object), instance, config);
  std::vector<bool> used(asks.size(), false);
  for (auto& r : results) {
    for (std::size_t i = 0; i < asks.size(); ++i) {
      if (used[i] || asks[i].item.branch != r.branch || asks[i].item.leaf != r.leaf) continue;
      used[i] = true;
      out.push_back({asks[i].key, std::move(r)});
      break;
    }
  }
  return out;
}

json values_of(const std::vector<Answer>& answers) {
  json out = json::object();
  for (const auto& a : answers)
    if (a.result.value.has_value()) out[a.key] = a.result.value.value();
  return out;
}

std::vector<Ask> select(const std::vector<GroupItem>& table, const PaxuNames& names) {
  std::vector<Ask> out;
  for (const auto& g : table)
    if (wanted(names, g.key)) out.push_back({g.key, PaxuGetItem{g.branch, g.leaf, g.enumeration, std::nullopt}});
  return out;
}

Ask counter_ask(const PaxuCounter& c, const std::string& branch, bool clear) {
  return {c.name, PaxuGetItem{branch, c.leaf, nullptr, clear}};
}

const PaxuCounter* find_counter(const std::vector<PaxuCounter>& map, const std::string& name) {
  for (const auto& c : map)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> all_names(const std::vector<PaxuCounter>& map) {
  std::vector<std::string> out;
  for (const auto& c : map) out.push_back(c.name);
  return out;
}

void trim(std::vector<PaxuCounter>& map, const std::vector<std::string>& names) {
  std::erase_if(map, [&](const PaxuCounter& c) { return std::find(names.begin(), names.end(), c.name) != names.end(); });
}

// The ONU serial as the OLT object keeps it: one 64-bit number.
void serial_to_number(json& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return;
  if (auto n = onu_serial_to_u64(it->get_ref<const std::string&>())) *it = *n;
}

const std::vector<GroupItem> kMpcpLinkFields{
    {"mac_address", "MPCP", "MAC Address"},
    {"llid", "MPCP", "LLID"},
    {"reg_status", "PON Link", "Registration Status"},
};

const std::vector<GroupItem> kL2domFields{
    {"Switching Mode", "L2 Switching Domain", "Switching Mode"},
    {"Learning Limit", "L2 Switching Domain", "Learning Limit"},
    {"Default Outlet", "L2 Switching Domain", "Default Outlet"},
    {"Inlet Table", "L2 Switching Domain", "Inlet Table"},
    {"Protocol Filter", "Control Frame Redirect", "Filter"},
    {"Name", "Generic", "Name"},
};

const std::vector<GroupItem> kFlashFields{
    {"Date of Manufacture", "Device", "Date of Manufacture"},
    {"Vendor Name", "Device", "Vendor Name"},
    {"Model Number", "Device", "Model Number"},
    {"Hardware Version", "Device", "Hardware Revision"},
    {"Vendor Serial Num", "Device", "Vendor Serial Number"},
    {"Orvik Vendor Name", "Device", "OrViK Vendor Name"},
    {"Orvik Part Num", "Device", "PCBA Part Number"},
    {"Orvik Hardware Revision", "Device", "PCBA Revision"},
    {"Orvik Date of Manufacture", "Device", "PCBA Date Of Manufacture"},
    {"Orvik Serial Num", "Device", "PCBA Serial Number"},
    {"BOSA Part Num", "Device", "Bosa P/N"},
    {"BOSA Serial Num", "Device", "Bosa S/N"},
};

const std::vector<GroupItem> kThresholdFields{
    {"xcvr_temp_threshold (C)", "Environment and Sensors", "Transceiver Temperature Thresholds"},
    {"vcc_threshold (mV)", "Environment and Sensors", "VCC Threshold"},
    {"tx_bias_threshold (uA)", "Environment and Sensors", "Transmit Bias Threshold"},
    {"rx_power_threshold (100 nW)", "Environment and Sensors", "Receive Power Threshold"},
    {"tx_power_threshold (100 nW)", "Environment and Sensors", "Transmit Power Threshold"},
    {"laser_temp_threshold (C)", "Environment and Sensors", "Laser Temperature Threshold"},
    {"tec_current_threshold (uA)", "Environment and Sensors", "TEC Current Threshold"},
};

const std::vector<GroupItem> kTempFields{
    {"asic", "Environment and Sensors", "ASIC Temperature"},
    {"transceiver", "Environment and Sensors", "Transceiver Temperature"},
    {"laser", "Environment and Sensors", "Laser Temperature"},
};

const std::vector<GroupItem> kPowerFields{
    {"rx power idle", "Environment and Sensors", "Receive Power"},
    {"tx power", "Environment and Sensors", "Transmit Power"},
};

const std::vector<GroupItem> kTrafProfileFields{
    {"Name", "Generic", "Name"},
    {"Admin State", "Traffic Profile", "Admin State", &kAdminState},
    {"Maximum Grant Period", "Traffic Profile", "Max Grant Period"},
    {"Minimum Grant Period", "Traffic Profile", "Min Grant Period"},
    {"Service Limit", "Traffic Profile", "Service Limit"},
    {"Fixed Rate", "Traffic Profile", "Fixed Rate"},
    {"Guaranteed Rate", "Traffic Profile", "Guaranteed Rate"},
    {"Guaranteed MBS", "Traffic Profile", "Guaranteed MBS"},
    {"Best Effort Rate", "Traffic Profile", "Best Effort Rate"},
    {"Best Effort MBS", "Traffic Profile", "Best Effort MBS"},
    {"Priority", "Traffic Profile", "Guaranteed Priority"},
    {"Service Weight", "Traffic Profile", "Weight"},
    {"Best Effort Priority", "Traffic Profile", "Best Effort Priority", nullptr, "R3.2.0"},
    {"Grant Limit", "Traffic Profile", "Grant Limit", nullptr, "R3.2.0"},
};

const std::vector<GroupItem> kLinkPloamFields{
    {"Alloc ID", "PLOAM", "Alloc ID"},
    {"XGEM Port ID", "PLOAM", "XGEM Port ID"},
    {"ONU Serial Number", "PLOAM", "ONU Serial Number (OSN)"},
    {"Granted Burst Profile Index", "PLOAM", "Granted Burst Profile Index"},
    {"Granting Link", "PON Link", "Granting Link"},
};

const std::vector<GroupItem> kBaseLinkPloamFields{
    {"Alloc ID", "PLOAM", "Alloc ID"},
    {"XGEM Port ID", "PLOAM", "XGEM Port ID"},
    {"ONU Serial Number", "PLOAM", "ONU Serial Number (OSN)"},
    {"Granted Burst Profile Index", "PLOAM", "Granted Burst Profile Index"},
    {"Registration Status", "PON Link", "Registration Status"},
    {"Deregistration Reason", "PON Link", "Deregistration Reason"},
    {"Registration Allowed", "PON Link", "Registration Allowed"},
    {"Dying Gasp", "PLOAM", "Dying Gasp Indication"},
    {"Registration ID", "PLOAM", "Registration ID"},
    {"Expected Registration ID", "PLOAM", "Expected Registration ID"},
    {"Equalization Delay", "PLOAM", "Equalization Delay"},
};

const std::vector<GroupItem> kBaseLinkMpcpFields{
    {"MAC Address", "MPCP", "MAC Address"},
    {"LLID", "MPCP", "LLID"},
    {"Round Trip Time", "MPCP", "Round Trip Time"},
    {"Remote Info TLV", "OAM", "HBTx Remote TLV"},
    {"HBTx State", "OAM", "HBTx State"},
    {"Registration Status", "PON Link", "Registration Status"},
    {"Deregistration Reason", "PON Link", "Deregistration Reason"},
    {"Registration Allowed", "PON Link", "Registration Allowed"},
    {"Granted Table", "PON Link", "Granted Link Table"},
};

// Field-write tables: value key (the attribute) and its branch.
using FieldTable = std::vector<std::pair<std::string, std::string>>;
const FieldTable kGponLinkFields{
    {"Base Link", "PON Link"},         {"Granting Link", "PON Link"}, {"ONU Serial Number (OSN)", "PLOAM"},
    {"Alloc ID", "PLOAM"},             {"Expected Registration ID", "PLOAM"}, {"XGEM Port ID", "PLOAM"},
};
const FieldTable kEponLinkFields{{"MAC Address", "MPCP"}, {"LLID", "MPCP"}};
const FieldTable kMcastLinkFields{{"Unicast", "PON Link"}};
const FieldTable kHbxLinkFields{{"HBTx Remote TLV", "OAM"}, {"HBTx State", "OAM"}, {"Stable HBRx Drop", "OAM"}};
const FieldTable kProtoFilterFields{{"Ingress Port", "Control Frame Redirect"},
                                    {"Capture Protocols", "Control Frame Redirect"}};

constexpr std::uint8_t kSlowProtocolsDst[] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};


void put_mac(Bytes& b, const Bytes& mac) { b.insert(b.end(), mac.begin(), mac.end()); }

}  // namespace

Wuro_Paxu_Messages::Wuro_Paxu_Messages(WuroPaxuMessagesOptions o)
    : Paxu_Messages(o), olt_mac_(o.olt_mac), pon_port_map_(pon_port_counters()), ploam_map_(ploam_counters()) {}

bool Wuro_Paxu_Messages::release_at_least(const std::string& release) const {
  if (release.empty()) return true;
  const std::string v = olt_version();
  const std::string word = v.substr(0, v.find(' '));
  // Before the version is known no gated attribute is asked.
  if (word.empty()) return false;
  return chkOltFwVersion(olt_mac_, word, release);
}

std::vector<PaxuCounter> Wuro_Paxu_Messages::gated(const std::vector<PaxuCounter>& map) const {
  std::vector<PaxuCounter> out;
  std::map<std::string, bool> at;  // one version check per release
  for (const auto& c : map) {
    auto it = at.find(c.min_release);
    if (it == at.end()) it = at.emplace(c.min_release, release_at_least(c.min_release)).first;
    if (it->second) out.push_back(c);
  }
  return out;
}

std::vector<PaxuCounter> Wuro_Paxu_Messages::pon_port_map() const {
  std::lock_guard g(maps_m_);
  return pon_port_map_;
}

std::vector<PaxuCounter> Wuro_Paxu_Messages::ploam_map() const {
  std::lock_guard g(maps_m_);
  return ploam_map_;
}

void Wuro_Paxu_Messages::trim_pon_port_stats(const std::vector<std::string>& names) {
  std::lock_guard g(maps_m_);
  trim(pon_port_map_, names);
}

void Wuro_Paxu_Messages::trim_pon_port_ploam_stats(const std::vector<std::string>& names) {
  std::lock_guard g(maps_m_);
  trim(ploam_map_, names);
}

namespace {
std::vector<Ask> counter_asks(const std::vector<PaxuCounter>& map, const PaxuNames& names, bool clear) {
  std::vector<Ask> out;
  const std::vector<std::string> list = names ? *names : all_names(map);
  for (const auto& n : list)
    if (const PaxuCounter* c = find_counter(map, n)) out.push_back(counter_ask(*c, c->branch, clear));
  return out;
}
}  // namespace

json Wuro_Paxu_Messages::get_nni_port_stats(const PaxuNames& names, bool clear) {
  return values_of(ask(*this, counter_asks(gated(nni_port_counters()), names, clear), "ETH Port", 0));
}

json Wuro_Paxu_Messages::get_eth_chan_stats(std::uint32_t instance, const PaxuNames& names, bool clear) {
  return values_of(ask(*this, counter_asks(gated(eth_chan_counters()), names, clear), "ETH Channel", instance));
}

json Wuro_Paxu_Messages::get_pon_port_stats(const PaxuNames& names, bool clear) {
  auto asks = counter_asks(pon_port_map(), names, clear);
  for (auto& a : asks)
    if (a.key == "PON FEC Seconds") a.item.clear = true;
  return values_of(ask(*this, asks, "PON Port", 0));
}

json Wuro_Paxu_Messages::get_pon_port_ploam_stats(bool clear) {
  static const std::vector<std::string> kNotPerPort{"Good Key Exchanges", "Bad Key Exchanges",
                                                    "TX PLOAM DS Ranging Time", "PLOAM Timeouts"};
  auto map = ploam_map();
  trim(map, kNotPerPort);
  return values_of(ask(*this, counter_asks(map, std::nullopt, clear), "PON Port", 0));
}

json Wuro_Paxu_Messages::get_pon_port_mpcp_stats(bool clear) {
  return values_of(ask(*this, counter_asks(mpcp_counters(), std::nullopt, clear), "PON Port", 0));
}

json Wuro_Paxu_Messages::get_pon_link_stats(std::uint32_t link_id, const PaxuNames& names, bool clear,
                                            std::string_view mode) {
  const bool epon = mode == "EPON";
  const auto pon_map = pon_port_map();
  const auto mode_map = epon ? mpcp_counters() : ploam_map();
  const std::string mode_branch = epon ? "MPCP" : "PLOAM";
  auto per_link = [](const std::string& n) { return n != "TX Idle Octets" && n != "RX Idle Octets"; };
  std::vector<std::string> list;
  if (names) {
    list = *names;
  } else {
    for (const auto& c : pon_map)
      if (c.name != "PON FEC Seconds") list.push_back(c.name);
    for (const auto& c : mode_map)
      if (per_link(c.name)) list.push_back(c.name);
  }
  std::vector<Ask> asks;
  for (const auto& n : list) {
    if (const PaxuCounter* c = find_counter(pon_map, n)) {
      // No per-link counter: named on Generic it fails to resolve, and
      // get_attributes drops it alone with the "Unrecognized Leaf" error.
      asks.push_back(counter_ask(*c, n == "PON FEC Seconds" ? "Generic" : c->branch, clear));
    } else if (const PaxuCounter* m = find_counter(mode_map, n); m && per_link(n)) {
      asks.push_back(counter_ask(*m, mode_branch, clear));
    }
  }
  return values_of(ask(*this, asks, "PON Link", link_id));
}

json Wuro_Paxu_Messages::get_mpcp_link_fields(std::uint32_t link_id) {
  return values_of(ask(*this, select(kMpcpLinkFields, std::nullopt), "PON Link", link_id));
}

json Wuro_Paxu_Messages::get_l2dom_vals(std::uint32_t domain_id, const PaxuNames& names) {
  return values_of(ask(*this, select(kL2domFields, names), "L2 Switching Domain", domain_id));
}

PaxuFlashFields Wuro_Paxu_Messages::get_flash_fields() {
  std::map<std::string, json> sorted;
  const json first = values_of(ask(*this, select(kFlashFields, std::nullopt), "Device", 0));
  for (auto it = first.begin(); it != first.end(); ++it) sorted[it.key()] = it.value();
  struct Single {
    const char* key;
    const char* branch;
    const char* object;
    PaxuStore config;
  };
  static const Single kSingles[] = {
      {"System Model Number", "Device", "Device", PaxuStore::syst},
      {"PON MAC Address", "PON Port", "PON Port", PaxuStore::ram},
      {"ETH MAC Address", "ETH Port", "ETH Port", PaxuStore::ram},
  };
  PaxuFlashFields out;
  for (const auto& s : kSingles) {
    const char* leaf = std::string_view(s.key) == "System Model Number" ? "Model Number" : "MAC Address";
    auto r = get_attribute(s.branch, leaf, s.object, 0, s.config);
    // Stored even without a value, so the record always names these three.
    sorted[s.key] = r.value().has_value() ? r.value().value() : json(nullptr);
    const auto rc = error_rc(r);
    out.rc = rc ? rc : (r.value().is_no_answer() ? std::nullopt : std::optional<int>(0x80));
  }
  for (auto& [k, v] : sorted) out.values[k] = std::move(v);
  return out;
}

json Wuro_Paxu_Messages::get_threshold_data() {
  return values_of(ask(*this, select(kThresholdFields, std::nullopt), "Device", 0));
}

json Wuro_Paxu_Messages::get_temp_data() { return values_of(ask(*this, select(kTempFields, std::nullopt), "Device", 0)); }

json Wuro_Paxu_Messages::get_olt_power_levels() {
  return values_of(ask(*this, select(kPowerFields, std::nullopt), "PON Port", 0));
}

json Wuro_Paxu_Messages::get_traf_profile_vals(std::uint32_t profile_id, const std::vector<std::string>& names) {
  std::vector<GroupItem> table;
  for (const auto& g : kTrafProfileFields)
    if (release_at_least(g.min_release)) table.push_back(g);
  return values_of(ask(*this, select(table, names), "Traffic Profile", profile_id));
}

json Wuro_Paxu_Messages::get_link_ploam_vals(std::uint32_t link_id, const PaxuNames& names) {
  json v = values_of(ask(*this, select(kLinkPloamFields, names), "PON Link", link_id));
  serial_to_number(v, "ONU Serial Number");
  return v;
}

PaxuValuesCodes Wuro_Paxu_Messages::get_base_link_ploam_vals(std::uint32_t link_id, const PaxuNames& names) {
  PaxuValuesCodes out;
  for (const auto& a : ask(*this, select(kBaseLinkPloamFields, names), "PON Link", link_id)) {
    if (a.result.value.has_value()) out.values[a.key] = a.result.value.value();
    else out.codes[a.key] = a.result.rc ? json(*a.result.rc) : json(nullptr);
  }
  serial_to_number(out.values, "ONU Serial Number");
  return out;
}

json Wuro_Paxu_Messages::get_base_link_mpcp_vals(std::uint32_t link_id, const PaxuNames& names) {
  return values_of(ask(*this, select(kBaseLinkMpcpFields, names), "PON Link", link_id));
}

std::optional<json> Wuro_Paxu_Messages::logGet() {
  auto r = get_attribute("Logging", "Log Table", "Device");
  if (r.value().is_no_answer()) return std::nullopt;
  json out = json::object();
  if (!r.value().has_value() || !r.value().value().is_array()) return out;
  std::map<std::uint64_t, json> by_index;
  for (const auto& row : r.value().value()) {
    if (!row.is_object()) continue;
    auto idx = row.find("Index");
    if (idx == row.end() || !idx->is_number_unsigned()) continue;
    json entry = json::object();
    for (auto it = row.begin(); it != row.end(); ++it)
      if (it.key() != "Index") entry[it.key()] = it.value();
    by_index[idx->get<std::uint64_t>()] = std::move(entry);
  }
  for (auto& [i, e] : by_index) out[std::to_string(i)] = std::move(e);
  return out;
}

DeviceReply Wuro_Paxu_Messages::write_fields(const FieldTable& table, std::string_view object,
                                             std::string_view parent, std::optional<std::uint32_t> id,
                                             const json& values) {
  json entries = json::array();
  if (values.is_object())
    for (const auto& [leaf, branch] : table)
      if (auto it = values.find(leaf); it != values.end())
        entries.push_back(json{{"branch", branch}, {"leaf", leaf}, {"value", *it}});
  if (!id) {
    if (entries.empty()) return DeviceReply::no_answer();
    return create_set_attributes(std::string(parent), 0, entries, std::string(object));
  }
  auto r = entries.empty() ? DeviceReply::no_answer() : set_attributes(entries, std::string(object), *id);
  return std::move(r).with_instance(*id);
}

DeviceReply Wuro_Paxu_Messages::set_gpon_link_fields(std::optional<std::uint32_t> id, const json& v) {
  return write_fields(kGponLinkFields, "PON Link", "PON Port", id, v);
}
DeviceReply Wuro_Paxu_Messages::set_epon_link_fields(std::optional<std::uint32_t> id, const json& v) {
  return write_fields(kEponLinkFields, "PON Link", "PON Port", id, v);
}
DeviceReply Wuro_Paxu_Messages::set_mcast_link_fields(std::optional<std::uint32_t> id, const json& v) {
  return write_fields(kMcastLinkFields, "PON Link", "PON Port", id, v);
}
DeviceReply Wuro_Paxu_Messages::set_hbx_link_fields(std::optional<std::uint32_t> id, const json& v) {
  return write_fields(kHbxLinkFields, "PON Link", "PON Port", id, v);
}
DeviceReply Wuro_Paxu_Messages::set_proto_filter_fields(std::optional<std::uint32_t> id, const json& v) {
  return write_fields(kProtoFilterFields, "Protocol Filter", "Device", id, v);
}

std::optional<std::uint32_t> Wuro_Paxu_Messages::create_mcast_pon_link(PaxuStore config) {
  auto c = create_pon_link(config);
  if (!c.instance()) {
    if (c.code()) ERROR("Failed to create Multicast Link - {}", response_code_name(*c.code()));
    return std::nullopt;
  }
  const std::uint32_t id = *c.instance();
  auto s = set_attribute("PON Link", "Unicast", 0, "PON Link", id, config);
  if (s.ok()) return id;
  std::string why;
  for (int code : s.codes())
    if (code != 0x80) why = response_code_name(code);
  ERROR("Failed to set Link {} to multicast - {}", id, why);
  auto d = delete_pon_link(id, true);
  if (!d.ok()) {
    std::string reason;
    for (int code : d.codes())
      if (code != 0x80) reason = response_code_name(code);
    ERROR("Failed to cleanup Link {} - {}", id, reason);
  }
  return 0;
}

Bytes info_template(std::string_view src_mac, ByteView body) {
  if (!is_valid_mac(src_mac)) {
    ERROR("Invalid source MAC in the INFO template: {}", src_mac);
    return {};
  }
  Bytes out(std::begin(kSlowProtocolsDst), std::end(kSlowProtocolsDst));
  put_mac(out, macAddrToHexString(src_mac));
  put_be(out, 0x8809, 2);
  out.push_back(0x03);
  put_be(out, 0x0050, 2);
  out.push_back(0x00);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes epon_laser_enable_frame(std::string_view olt_mac, std::string_view src_mac, std::string_view olt_pon_mac,
                              std::string_view onu_mac) {
  for (auto m : {olt_mac, src_mac, olt_pon_mac, onu_mac})
    if (!is_valid_mac(m)) {
      ERROR("Invalid MAC address for the laser enable frame: {}", m);
      return {};
    }
  Bytes f;
  put_mac(f, macAddrToHexString(olt_mac));
  put_mac(f, macAddrToHexString(src_mac));
  put_be(f, 0xA8C8, 2);
  f.push_back(236);
  put_be(f, 6, 2);       // header length
  put_be(f, 1, 2);       // version
  put_be(f, 0x7FFE, 2);  // the OLT's own channel
  put_be(f, 0xFFFF, 2);
  put_mac(f, macAddrToHexString(onu_mac));
  put_mac(f, macAddrToHexString(olt_pon_mac));
  put_be(f, 0x8809, 2);
  f.push_back(0x03);
  put_be(f, 0x0050, 2);
  f.push_back(0xFE);
  f.insert(f.end(), {0x00, 0x10, 0x00, 0x03});      // OUI, DPoE Set Request
  f.insert(f.end(), {0xD6, 0x00, 0x01, 0x01, 0x00});  // Network PON Port 0
  f.insert(f.end(), {0xD9, 0x06, 0x05, 0x02, 0x00, 0x00, 0x00});  // Laser Tx Power Off = 0, one closing byte
  pad_to_min_tx(f);
  return f;
}

bool Wuro_Paxu_Messages::send_epon_laser_enable(std::string_view olt_pon_mac, std::string_view onu_mac) {
  TransmitSocket* sock = send().socket();
  if (!sock) return false;
  Bytes f = epon_laser_enable_frame(olt_mac_, send().src(), olt_pon_mac, onu_mac);
  if (f.empty()) return false;
  return sock->send(f) > 0;
}

}  // namespace wuro::paxu
