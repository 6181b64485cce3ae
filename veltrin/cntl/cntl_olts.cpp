#include "veltrin/cntl/cntl_olts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "common/dict_utils.h"
#include "common/text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "wuro/wuro3/orvik_api.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

constexpr int kNoLimit = 65535;
constexpr int kDefaultOltTimeout = 300;
constexpr int kDefaultDiscoveryTimeout = 2;

constexpr const char* kLists[] = {"Primary",        "Primary Missing",  "Primary Free",     "Secondary",
                                  "Secondary Missing", "Secondary Free", "Excluded Free",    "Excluded Missing",
                                  "Unspecified",    "Unspecified Free", "Disallowed"};
constexpr const char* kHolderMaps[] = {"Secondary Others", "Excluded Others", "Unspecified Others"};

using common::lower;

using common::section_or_empty;

// MACs of a configured list, lower-cased as discovery reports them.
std::vector<std::string> mac_list(const json& olts_cfg, const char* name) {
  std::vector<std::string> out;
  auto it = olts_cfg.find(name);
  if (it == olts_cfg.end() || !it->is_array()) return out;
  for (const auto& m : *it)
    if (m.is_string()) out.push_back(lower(m.get<std::string>()));
  return out;
}

int int_setting(const json& sec, const char* key, int dflt) {
  auto it = sec.find(key);
  return it != sec.end() && it->is_number_integer() ? it->get<int>() : dflt;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool take_out(std::vector<std::string>& v, const std::string& s) {
  auto it = std::find(v.begin(), v.end(), s);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

void append_once(json& list, const std::string& mac) {
  if (!list.is_array()) list = json::array();
  if (std::find(list.begin(), list.end(), mac) == list.end()) list.push_back(mac);
}

// OLT MAC -> controller holding it, in discovery order.
using Held = std::vector<std::pair<std::string, std::string>>;

Held::iterator find_held(Held& held, const std::string& mac) {
  return std::find_if(held.begin(), held.end(), [&](const auto& e) { return e.first == mac; });
}

// One pass's working set.
class Pass {
 public:
  Pass(wuro::OrvikApi& api, const std::string& cntl_mac, json& state, const json& active_last,
       ControllerAttrs& attrs, Collections& db)
      : api_(api), cntl_(cntl_mac), state_(state), active_last_(active_last), attrs_(attrs), db_(db) {}

  json& olts() { return state_["OLTs"]; }
  void list(const char* name, const std::string& mac) { append_once(olts()[name], mac); }

  void status(const std::string& mac, CntlOltState cls) {
    if (auto s = attrs_.get_system_status()) s->add_olt(mac, cls);
  }

  void records(const std::string& olt_mac, const std::string& text, const char* severity = "6-INFO") {
    db_.log_update("CNTL", severity, cntl_, text);
    db_.log_update("OLT", severity, olt_mac, text);
  }
  void added(const std::string& olt_mac, const char* reason) {
    records(olt_mac, "OLT " + olt_mac + " added to CNTL " + cntl_ + reason);
  }

  // Gives up the management lock.
  void release(wuro::Olt& olt, const char* reason) {
    const std::string mac = olt.address;
    olt.releaseOlt();
    records(mac, "OLT " + mac + " released from CNTL " + cntl_ + reason);
    attrs_.delete_olt_state(mac, "cntl_get_olts");
    forget_unless_kept(mac);
  }

  // An OLT whose management lock could not be set is not managed in this
  // pass: another controller took it first, or it did not answer.
  void not_claimed(const std::string& mac, const char* free_list) {
    LOG_NOTICE("CNTL {} OLT {}  Management Lock not set - not managed by this Controller", cntl_, mac);
    list(free_list, mac);
    forget_unless_kept(mac);
  }

  // The main loop forgets an OLT of the last pass that is no longer managed;
  // one adopted in this pass and not managed is forgotten here, so that the
  // API does not keep talking to it.
  void forget_unless_kept(const std::string& mac) {
    if (!active_last_.is_object() || !active_last_.contains(mac)) {
      if (auto o = api_.getOltByAddress(mac)) api_.delete_device(o, false);
    }
  }

  wuro::OrvikApi& api_;
  const std::string cntl_;
  json& state_;
  const json& active_last_;
  ControllerAttrs& attrs_;
  Collections& db_;
};

}  // namespace

std::optional<std::string> PrimaryTakeovers::previous(const std::string& olt_mac) const {
  auto it = previous_.find(olt_mac);
  if (it == previous_.end()) return std::nullopt;
  return it->second;
}

void PrimaryTakeovers::record(const std::string& olt_mac, const std::string& other_cntl) {
  current_[olt_mac] = other_cntl;
}

void PrimaryTakeovers::end_pass() {
  previous_ = std::move(current_);
  current_.clear();
}

std::shared_ptr<wuro::Olt> _cntl_get_olt_object(wuro::OrvikApi& api, const std::string& mac, bool take_over) {
  if (auto known = api.getOltByAddress(mac)) {
    // An object kept from earlier holds no lock the other controller left us.
    if (take_over && !known->takeExclusiveControl(known->host_timeout())) return nullptr;
    return known;
  }
  try {
    return api.Olt(mac, nullptr, std::nullopt, true, take_over);
  } catch (const std::exception& e) {
    LOG_ERROR("OLT {}  Unable to create OLT object - {}", mac, e.what());
    return nullptr;
  }
}

bool _cntl_control_olt(wuro::Olt& olt, CntlOltState cls, int mgmt_timeout, json& state, ControllerAttrs& attrs,
                       std::vector<std::string>& managed, std::vector<std::string>* new_olt_addrs,
                       const std::vector<std::string>& prev_disallowed) {
  const std::string mac = olt.address;
  // The lock is what makes this controller the OLT's manager. Two controllers
  // may both find a free OLT in the same moment; the OLT grants the lock to
  // the first and refuses the other.
  if (!olt.setManagementTimeout(mgmt_timeout)) return false;
  if (contains(prev_disallowed, mac)) cls = CntlOltState::Disallowed;
  const std::string name(cntl_olt_state_name(cls).value_or("Unspecified"));
  if (!state.is_object()) state = json::object();
  append_once(state["OLTs"][name], mac);
  if (auto s = attrs.get_system_status()) s->add_olt(mac, cls);
  if (!contains(managed, mac)) managed.push_back(mac);
  if (new_olt_addrs && !contains(*new_olt_addrs, mac)) {
    new_olt_addrs->push_back(mac);
    attrs.get_pri_devices().prioritize_olt(mac);
  }
  return true;
}

std::vector<std::string> cntl_get_olts(wuro::OrvikApi& api, const std::string& cntl_mac_in, const json& cfg,
                                       json& state, const json& active_system_last,
                                       std::vector<std::string>& new_olt_addrs, ControllerAttrs& attrs,
                                       Collections& db, PrimaryTakeovers* takeovers) {
  const std::string cntl_mac = lower(cntl_mac_in);
  if (!state.is_object()) state = json::object();
  Pass pass(api, cntl_mac, state, active_system_last, attrs, db);
  std::vector<std::string> managed;

  // 1-3: discovery.
  if (auto s = attrs.get_system_status()) s->clear();
  const json& lan_cfg = section_or_empty(cfg, "MGMT LAN");
  auto name_it = lan_cfg.find("Name");
  api.setUmtNetworkId(name_it != lan_cfg.end() && name_it->is_string() ? name_it->get<std::string>() : "Unnamed");
  const json& cntl_cfg = section_or_empty(cfg, "CNTL");
  json timeout = json(kDefaultDiscoveryTimeout);
  if (auto it = cntl_cfg.find("UMT Discovery Timeout"); it != cntl_cfg.end() && it->is_number() && *it >= 0)
    timeout = *it;
  json topology = api.getUmtTopology(std::nullopt, common::Clock::seconds(timeout.get<double>()));
  if (!topology.is_object()) topology = json::object();
  if (!state["CNTL"].is_object()) state["CNTL"] = json::object();
  state["CNTL"]["UMT Discovery Timeout"] = timeout;
  state["MGMT LAN Devices"] = topology;
  if (!state["MGMT LAN"].is_object()) state["MGMT LAN"] = json::object();
  state["MGMT LAN"]["Name"] = api.getUmtNetworkId();

  // 4: who holds what.
  std::vector<std::string> mine, free;
  Held others;
  for (const auto& [peer, rec] : topology.items()) {
    if (!rec.is_object() || rec.value("Device Type", json()) != "Orvik OLT") continue;
    const std::string mac = lower(peer);
    std::string holder;
    if (auto tl = rec.find("Tunnel List"); tl != rec.end() && tl->is_array() && !tl->empty()) {
      const json& first = tl->front();
      if (first.is_object() && first.value("Remote Address", json()).is_string())
        holder = lower(first["Remote Address"].get<std::string>());
    }
    if (holder.empty())
      free.push_back(mac);
    else if (holder == cntl_mac)
      mine.push_back(mac);
    else
      others.emplace_back(mac, holder);
  }

  // 5: OLTs of the last pass that this pass does not find held by us.
  if (active_system_last.is_object()) {
    for (const auto& [key, onus] : active_system_last.items()) {
      const std::string mac = lower(key);
      if (contains(mine, mac)) continue;
      auto olt = api.getOltByAddress(mac);
      if (!olt) continue;
      const char* reason = find_held(others, mac) != others.end() ? "Moved to another Controller"
                           : contains(free, mac)                  ? "No Controller reported"
                                                                  : "Did not respond to discovery";
      LOG_NOTICE("CNTL {} OLT {}  Lost lock between loops - {}", cntl_mac, mac, reason);
      pass.records(mac, "OLT " + mac + " has lost lock between loops of " + cntl_mac + " Controller - " + reason);
      api.delete_device(olt, false);
      attrs.delete_olt_state(mac, "cntl_get_olts");
    }
  }

  // 6: the lists are rebuilt from scratch.
  json& olts = pass.olts();
  if (!olts.is_object()) olts = json::object();
  std::vector<std::string> prev_disallowed;
  if (auto it = olts.find("Disallowed"); it != olts.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) prev_disallowed.push_back(m.get<std::string>());
  for (const char* l : kLists) olts[l] = json::array();
  for (const char* m : kHolderMaps) olts[m] = json::object();

  const json& olts_cfg = section_or_empty(cfg, "OLTs");
  const int mgmt_timeout = int_setting(cntl_cfg, "OLT Timeout", kDefaultOltTimeout);
  auto control = [&](wuro::Olt& olt, CntlOltState cls, std::vector<std::string>* new_list) {
    return _cntl_control_olt(olt, cls, mgmt_timeout, state, attrs, managed, new_list, prev_disallowed);
  };

  // 7: excluded OLTs.
  for (const auto& mac : mac_list(olts_cfg, "Excluded")) {
    if (take_out(mine, mac)) {
      // Never claimed, even when it cannot be released now.
      pass.list("Excluded Free", mac);
      pass.status(mac, CntlOltState::Excluded);
      if (auto olt = _cntl_get_olt_object(api, mac)) {
        LOG_NOTICE("CNTL {} OLT {}  Released and Excluded from Controller", cntl_mac, mac);
        pass.release(*olt, ": OLT Excluded from Controller");
      }
    } else if (auto h = find_held(others, mac); h != others.end()) {
      olts["Excluded Others"][mac] = h->second;
      pass.status(mac, CntlOltState::Others);
      others.erase(h);
    } else if (take_out(free, mac)) {
      pass.status(mac, CntlOltState::Excluded);
      pass.list("Excluded Free", mac);
    } else {
      pass.list("Excluded Missing", mac);
    }
  }

  // 8: primary OLTs, taken over from other controllers.
  for (const auto& mac : mac_list(olts_cfg, "Primary")) {
    auto h = find_held(others, mac);
    const bool from_other = h != others.end();
    const bool from_free = !from_other && contains(free, mac);
    if (!from_other && !from_free && !contains(mine, mac)) {
      pass.list("Primary Missing", mac);
      continue;
    }
    const std::string holder = from_other ? h->second : "";
    if (from_other)
      others.erase(h);
    else
      take_out(from_free ? free : mine, mac);
    auto olt = _cntl_get_olt_object(api, mac, from_other);
    if (!olt) {
      pass.list("Primary Free", mac);
      continue;
    }
    if (!control(*olt, CntlOltState::Primary, nullptr)) {
      pass.not_claimed(mac, "Primary Free");
      continue;
    }
    if (from_other) {
      pass.added(mac, ": Primary OLT Override");
      if (takeovers) {
        if (takeovers->previous(mac)) {
          LOG_ALERT("CNTL {} OLT {}  Primary OLT taken over again from CNTL {} - it is Primary on both Controllers",
                    cntl_mac, mac, holder);
          db.log_update("CNTL", "1-ALERT", cntl_mac,
                        "OLT " + mac + " taken over again from CNTL " + holder + ": Primary OLT of both Controllers");
        }
        takeovers->record(mac, holder);
      }
    } else if (from_free) {
      pass.added(mac, ": Primary OLT was Free");
      attrs.get_pri_devices().prioritize_olt(mac);
    }
  }

  // 9: secondary OLTs, up to their limit.
  const int secondary_limit = int_setting(olts_cfg, "Secondary Limit", kNoLimit);
  olts["Secondary Limit"] = secondary_limit;
  int secondaries = 0;
  for (const auto& mac : mac_list(olts_cfg, "Secondary")) {
    if (take_out(mine, mac)) {
      auto olt = _cntl_get_olt_object(api, mac);
      if (!olt) {
        pass.list("Secondary Free", mac);
      } else if (secondaries < secondary_limit) {
        if (!control(*olt, CntlOltState::Secondary, nullptr)) {
          pass.not_claimed(mac, "Secondary Free");
          continue;
        }
        ++secondaries;
      } else {
        pass.list("Secondary Free", mac);
        pass.release(*olt, ": Secondary OLT limit reached");
      }
    } else if (auto h = find_held(others, mac); h != others.end()) {
      olts["Secondary Others"][mac] = h->second;
      pass.status(mac, CntlOltState::Others);
      others.erase(h);
    } else if (take_out(free, mac)) {
      // Left free here it is not an Unspecified OLT either.
      std::shared_ptr<wuro::Olt> olt;
      if (secondaries < secondary_limit) olt = _cntl_get_olt_object(api, mac);
      if (!olt) {
        pass.list("Secondary Free", mac);
        continue;
      }
      if (!control(*olt, CntlOltState::Secondary, &new_olt_addrs)) {
        pass.not_claimed(mac, "Secondary Free");
        continue;
      }
      ++secondaries;
      pass.added(mac, ": Secondary OLT was Free");
    } else {
      pass.list("Secondary Missing", mac);
    }
  }

  // 10: every other OLT, up to its limit.
  const int unspecified_limit = int_setting(olts_cfg, "Unspecified Limit", kNoLimit);
  olts["Unspecified Limit"] = unspecified_limit;
  int unspecified = 0;
  for (const auto& mac : mine) {
    auto olt = _cntl_get_olt_object(api, mac);
    if (!olt) {
      pass.list("Unspecified Free", mac);
    } else if (unspecified < unspecified_limit) {
      if (!control(*olt, CntlOltState::Unspecified, nullptr)) {
        pass.not_claimed(mac, "Unspecified Free");
        continue;
      }
      ++unspecified;
    } else {
      pass.list("Unspecified Free", mac);
      pass.release(*olt, ": Unspecified OLT limit reached");
    }
  }
  for (const auto& [mac, holder] : others) {
    olts["Unspecified Others"][mac] = holder;
    pass.status(mac, CntlOltState::Others);
  }
  for (const auto& mac : free) {
    std::shared_ptr<wuro::Olt> olt;
    if (unspecified < unspecified_limit) olt = _cntl_get_olt_object(api, mac);
    if (!olt) {
      pass.list("Unspecified Free", mac);
      continue;
    }
    if (!control(*olt, CntlOltState::Unspecified, &new_olt_addrs)) {
      pass.not_claimed(mac, "Unspecified Free");
      continue;
    }
    ++unspecified;
    pass.added(mac, ": Unspecified OLT was added");
  }
  return managed;
}

}  // namespace veltrin
