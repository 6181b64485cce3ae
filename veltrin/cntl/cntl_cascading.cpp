#include "veltrin/cntl/cntl_cascading.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kTemplateKeys[] = {"Max Rate",         "Max Burst",       "Vlan",
                                         "Multicast MAC Address", "Response Timeout", "Request Period",
                                         "Inactivity Timeout"};

using common::lower;

// Text members, lower-cased, sorted, each once: a member listed twice must
// not take two port ids.
std::vector<std::string> sorted_members(const json& group) {
  std::set<std::string> out;
  if (group.is_object())
    if (auto it = group.find("Members"); it != group.end() && it->is_array())
      for (const auto& m : *it)
        if (m.is_string()) out.insert(lower(m.get<std::string>()));
  return {out.begin(), out.end()};
}

bool is_valid_port(int id) { return id >= PORT_ID_MIN && id <= PORT_ID_MAX; }

// Ports of the members that offer a cascading object, then the master's
// slave list.
void number_dynamic(CascadingMembers& members, const std::string& cntl_mac, const std::vector<std::string>& managed_members,
                    json& table) {
  struct Numbered {
    std::string mac;
    int port;
    bool master;
  };
  std::vector<Numbered> ms;
  for (const auto& mac : managed_members) {
    const CascadingMembers::Member m = members.read(mac);
    if (m.found != CascadingMembers::Found::Ready) {
      if (m.found == CascadingMembers::Found::Unknown)
        LOG_ERROR("CNTL {} OLT {}  Not being managed by Controller, so will not be configured for Cascading",
                  cntl_mac, mac);
      table[mac] = json::object();
      continue;
    }
    ms.push_back({mac, m.reading.port_id, !m.reading.slave_port_ids.empty()});
  }
  if (ms.empty()) return;

  int master = -1;
  for (size_t i = 0; i < ms.size(); ++i)
    if (ms[i].master) master = static_cast<int>(i);
  std::vector<int> used;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (master < 0 && !ms[i].master) master = static_cast<int>(i);
    int port = ms[i].port;
    // An id outside the range would only be refused again by the OLT.
    if (!is_valid_port(port) || std::find(used.begin(), used.end(), port) != used.end())
      port = _cntl_pick_casc_port_id(used);
    used.push_back(port);
    ms[i].port = port;
    table[ms[i].mac]["Port ID"] = port;
  }
  const int own = ms[static_cast<size_t>(master)].port;
  std::vector<int> slaves;
  for (int p : used)
    if (p != own) slaves.push_back(p);
  std::sort(slaves.begin(), slaves.end());
  json& slot = table[ms[static_cast<size_t>(master)].mac]["Slave Port IDs"];
  slot = slaves.empty() ? json("No Slaves") : json(slaves);
}

void number_static(const std::vector<std::string>& all_members, const std::vector<std::string>& managed_members,
                   json& table) {
  for (size_t pos = 0; pos < all_members.size(); ++pos) {
    const std::string& mac = all_members[pos];
    if (std::find(managed_members.begin(), managed_members.end(), mac) == managed_members.end()) continue;
    table[mac]["Port ID"] = pos;
    if (pos != 0) continue;
    json slaves = json::array();
    for (size_t s = 1; s < all_members.size(); ++s) slaves.push_back(s);
    table[mac]["Slave Port IDs"] = slaves.empty() ? json("No Slaves") : slaves;
  }
}

}  // namespace

CascadingMembers::Member ApiCascadingMembers::read(const std::string& olt_mac) {
  Member m;
  auto olt = api_.getOltByAddress(olt_mac);
  if (!olt) return m;
  m.found = Found::NoCascading;
  if (!olt->cascading() || !reader_) return m;
  std::optional<CascadingReading> r = reader_(*olt);
  if (!r) return m;
  m.found = Found::Ready;
  m.reading = std::move(*r);
  return m;
}

int _cntl_pick_casc_port_id(std::vector<int> used) {
  std::sort(used.begin(), used.end());
  int candidate = PORT_ID_MIN;
  for (int id : used) {
    if (candidate > PORT_ID_MAX) break;
    if (id < candidate) continue;  // below the gap searched, or a repeat
    if (id != candidate) break;
    ++candidate;
  }
  return candidate;
}

void cntl_check_cascading_groups(wuro::OrvikApi& api, ControllerAttrs& attrs, Collections& db, const json& cfg,
                                 json& state, const std::vector<std::string>& managed) {
  ApiCascadingMembers members(api);
  cntl_check_cascading_groups(members, attrs, db, cfg, state, managed);
}

void cntl_check_cascading_groups(CascadingMembers& members, ControllerAttrs& attrs, Collections& db,
                                 const json& cfg, json& state, const std::vector<std::string>& managed) {
  const std::string& cntl_mac = attrs.get_address();
  json table = json::object();
  for (const auto& mac : managed) table[mac] = json::object();
  attrs.clear_casc_status();
  if (!state.is_object()) state = json::object();
  json& casc_state = state["Cascading"];
  if (!casc_state.is_object()) casc_state = json::object();
  casc_state["Groups"] = json::object();

  const json casc_cfg = cfg.is_object() ? cfg.value("Cascading", json::object()) : json::object();
  const json mode_value = casc_cfg.is_object() ? casc_cfg.value("Mode Selection", json("Dynamic")) : json("Dynamic");
  const bool dynamic = mode_value == "Dynamic";
  if (mode_value == "Dynamic" || mode_value == "Static") casc_state["Mode Selection"] = mode_value;

  const json groups = casc_cfg.is_object() ? casc_cfg.value("Groups", json::object()) : json::object();
  if (groups.is_object()) {
    for (const auto& [name, group] : groups.items()) {
      const json tmpl = group.is_object() ? group.value("CASC-CFG", json("")) : json("");
      const json group_id = group.is_object() ? group.value("Group ID", json(NO_CASC_ID)) : json(NO_CASC_ID);
      const std::vector<std::string> all = sorted_members(group);

      json member_status = json::object();
      for (const auto& m : all) member_status[m] = "";
      casc_state["Groups"][name] = {{"CASC-CFG", tmpl}, {"Group ID", group_id}, {"Members", member_status}};

      const bool complete = tmpl.is_string() && !tmpl.get<std::string>().empty() && group_id.is_number_integer() &&
                            group_id != NO_CASC_ID && !all.empty();
      if (!complete) {
        LOG_ERROR("CNTL {}  Cascading Group {} is Incomplete or Invalid", cntl_mac, name);
        db.log_update("CNTL", "3-ERROR", cntl_mac, "ERROR-Cascading Group: " + name + " is Incomplete or Invalid");
        continue;
      }
      const std::string tmpl_name = tmpl.get<std::string>();
      const TemplateLookup found = db.db_get_casc_cfg(tmpl_name);
      if (found.missing) {
        LOG_ALERT("CNTL {}  Collection: CASC-CFG, Document {} Missing.  Referenced by Group {}", cntl_mac,
                  tmpl_name, name);
        db.log_update("CNTL", "3-ERROR", cntl_mac,
                      "ERROR-Collection CASC-CFG: " + tmpl_name + " not found.  Referenced by Group " + name);
        continue;
      }
      if (found.document.is_null()) {
        // The read failed: the template is not known to be missing or bad.
        LOG_ERROR("CNTL {}  Collection: CASC-CFG, Document {} could not be read.  Referenced by Group {}", cntl_mac,
                  tmpl_name, name);
        continue;
      }
      if (!found.valid) {
        LOG_ERROR("CNTL {}  Collection: CASC-CFG, Document {}, Invalid values", cntl_mac, tmpl_name);
        db.log_update("CNTL", "3-ERROR", cntl_mac, "ERROR-Collection CASC-CFG: " + tmpl_name + " has invalid values");
        continue;
      }

      const json casc = found.document.is_object() ? found.document.value("CASC", json::object()) : json::object();
      std::vector<std::string> managed_members;
      for (const auto& mac : all) {
        if (std::find(managed.begin(), managed.end(), mac) == managed.end()) {
          if (dynamic) LOG_ERROR("CNTL {}  Cascading Group {} member OLT {} not manageable", cntl_mac, name, mac);
          continue;
        }
        managed_members.push_back(mac);
        json c = {{"Group Name", name},
                  {"CASC-CFG", tmpl_name},
                  {"Group ID", group_id},
                  {"Port ID", NO_CASC_ID},
                  {"Slave Port IDs", json::array()}};
        if (casc.is_object())
          for (const char* k : kTemplateKeys)
            if (casc.contains(k)) c[k] = casc[k];
        table[mac] = std::move(c);
      }
      if (dynamic)
        number_dynamic(members, cntl_mac, managed_members, table);
      else
        number_static(all, managed_members, table);
    }
  }
  attrs.set_casc_config_all(std::move(table));
}

}  // namespace veltrin
