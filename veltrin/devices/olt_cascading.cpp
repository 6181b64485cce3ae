/*
 * Compares one OLT's cascading configuration with what the device reports and writes the settings
 * that differ. CascadingStep lives for a single pass: run() fetches the cascading object, goes
 * through disable() for an empty configuration or configure() for any other, and reads the
 * resulting status back only if that went well. Its step methods return true on failure, so a
 * chain of them joined by || stops at the first one that fails. The helpers above the class turn
 * JSON and device reads into optional values, where "none" stands for unreadable or unset.
 * Whatever path is taken, the status text is handed to ControllerAttrs at the end of run().
 */
#include "veltrin/devices/olt_cascading.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/dict_utils.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// The OLT reports no late or unexpected slave as this port id.
constexpr std::int64_t kNoSlave = 65535;

// Booleans, floats and numeric strings all give none, so a configured 5.0 or "5" counts as not
// set.
std::optional<std::int64_t> casc_int(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<std::int64_t>();
}

// A failed read gives none, which is unequal to any configured value. Callers that compare the
// result directly therefore write the setting again instead of assuming it already matches.
std::optional<std::int64_t> casc_int(const common::ReadResult& r) {
  return r.has_value() ? casc_int(r.value()) : std::nullopt;
}

// A configured value: the key's integer, none when missing or no integer.
std::optional<std::int64_t> cfg_int(const json& cfg, std::string_view key) { return casc_int(common::member(cfg, key)); }

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char may hold.
std::string casc_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A failed read and a non-string value both give "". It matches no role or configured address, and
// refresh_status() takes it as an unreadable mode.
std::string casc_text(const common::ReadResult& r) {
  return r.has_value() && r.value().is_string() ? r.value().get<std::string>() : std::string();
}

// The configured slave table; "No Slaves" is an empty one.
std::vector<int> cfg_slaves(const json& cfg) {
  std::vector<int> out;
  const json& s = common::member(cfg, "Slave Port IDs");
  // Entries that are no integers are dropped one by one, while order and duplicates are kept;
  // role() sorts its own copy.
  if (s.is_array())
    for (const json& id : s)
      if (id.is_number_integer()) out.push_back(id.get<int>());
  return out;
}

// None means the table is unknown, which differs from an empty table. One entry that is no integer
// makes the whole table unknown, since a partial list could wrongly compare equal to the
// configured one.
std::optional<std::vector<int>> device_slaves(const common::ReadResult& r) {
  if (!r.has_value() || !r.value().is_array()) return std::nullopt;
  std::vector<int> out;
  for (const json& id : r.value()) {
    if (!id.is_number_integer()) return std::nullopt;
    out.push_back(id.get<int>());
  }
  return out;
}

std::string list_text(const std::vector<int>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// "missed"/"late"/"unexpected" as the state names them, with the OLT's
// none-markers where it sent nothing.
json errored_slaves_state(const json& v) {
  // Each field falls back on its own: with only "missed" sent as [2], the result is Missed [2],
  // Late 65535 and Unexpected 65535.
  const json& missed = common::member(v, "missed");
  const json& late = common::member(v, "late");
  const json& unexpected = common::member(v, "unexpected");
  return json{{"Missed", missed.is_array() ? missed : json::array()},
              {"Late", late.is_number_integer() ? late : json(kNoSlave)},
              {"Unexpected", unexpected.is_number_integer() ? unexpected : json(kNoSlave)}};
}

// The OLT's empty table is one row of empty fields: rows without a port id
// are no slave.
json slave_delays_state(const json& v) {
  json out = json::array();
  if (!v.is_array()) return out;
  for (const json& row : v) {
    const json& port = common::member(row, "slave_port_id");
    if (!port.is_number_integer()) continue;
    out.push_back(json{{"Port ID", port},
                       {"Response Delay", common::member(row, "response_delay")},
                       {"Network Delay", common::member(row, "network_delay")}});
  }
  return out;
}

// Holds references to the run and the configuration, so both must outlive it. In the bool methods
// true means failure, and fail() has then already set the status text.
class CascadingStep {
 public:
  CascadingStep(OltPassRun& run, const json& cfg) : run_(run), cfg_(cfg), role_(casc_role(cfg)) {}

  bool run() {
    casc_ = run_.olt->getCascading();
    bool failed = false;
    if (!casc_) {
      // The whole section is replaced, so group or slave entries from earlier passes go too. A
      // device without cascading support is no failure: the step still returns false.
      run_.olt_state["Cascading"] = json{{"Mode", "Disabled"}, {"Status", "Disabled"}};
      status_ = "Firmware does not support Cascading";
    } else {
      failed = cfg_.empty() ? disable() : configure();
      // Skipped after a failure, because refresh_status() would overwrite the text that names the
      // failed setting.
      if (!failed) refresh_status();
    }
    run_.attrs.set_casc_config_olt(run_.mac, status_);
    return failed;
  }

 private:
  json& state() { return common::section(run_.olt_state, "Cascading"); }
  void record(std::string_view severity, const std::string& message) {
    run_.attrs.get_db().log_update("OLT", severity, run_.mac, message);
  }
  void changed(const std::string& what, const std::string& value) {
    LOG_NOTICE("OLT {}  Changed Cascading {} to {}", run_.mac, what, value);
    record("6-INFO", "Changed Cascading " + what + " to " + value);
  }
  void change_failed(const std::string& what, const std::string& value) {
    LOG_ERROR("OLT {}  Changing Cascading {} to {} failed", run_.mac, what, value);
    record("1-ALERT", "OLT Cascading " + what + " failed to set to " + value);
  }
  // Returns true so that a step can set the text and report its failure in one return statement.
  bool fail(std::string status) {
    status_ = std::move(status);
    return true;
  }

  // Out of every group: the configured role goes to "Disabled" once.
  bool disable() {
    // Looks at the configured state, whereas role() compares the operating one. An OLT already
    // configured "Disabled" gets no write and no log record, so repeated passes stay quiet.
    const common::ReadResult mode = casc_->getConfigState();
    // With an unreadable mode nothing is written; the step fails here instead.
    if (!mode.has_value() || !mode.value().is_string()) return fail("Failed to obtain Mode");
    if (mode.value() == "Disabled") return false;
    if (!casc_->setConfigState("Disabled")) {
      change_failed("State", "Disabled");
      return fail("Failure to Disable");
    }
    // Drops everything recorded while the OLT was in a group. refresh_status() adds "Status" to
    // the new section afterwards.
    run_.olt_state["Cascading"] = json{{"Mode", "Disabled"}};
    changed("State", "Disabled");
    return false;
  }

  bool configure() {
    state()["Group Name"] = common::member(cfg_, "Group Name");
    state()["CASC-CFG"] = common::member(cfg_, "CASC-CFG");
    // Runs left to right and stops at the first failure. role() comes last, so when an id, time,
    // shaping, address or VLAN write fails, the role and slave table are not touched in this pass;
    // settings written before the failure stay written.
    if (ids() || (role_ == "Master" && master_settings()) || (role_ == "Slave" && slave_settings()) ||
        mcast_mac() || vlan() || role())
      return true;
    if (role_ == "Master") {
      state()["Slave Port IDs"] = cfg_slaves(cfg_);
    } else {
      // These entries describe a Master's slaves and may remain from a time when the OLT had that
      // role. Erasing a key that is absent does nothing.
      for (const char* k : {"Duplicate Master", "Errored Slaves", "Slave Port IDs", "Slave Delays"}) state().erase(k);
    }
    return false;
  }

  // Group and port go to the device in one call, so a change of either sends both. With the device
  // at group 5, port 2 and the configuration at 5 and 0, setId(5, 0) is called but only "Port ID
  // to 0" is logged. If the pair cannot be read or either configured id is missing, nothing is
  // written and the step goes on.
  bool ids() {
    const std::optional<std::int64_t> group = cfg_int(cfg_, "Group ID");
    const std::optional<std::int64_t> port = cfg_int(cfg_, "Port ID");
    const common::ReadResult dev = casc_->getId();
    if (group && port && dev.has_value()) {
      // Compares optionals: a field the device left out is none and so differs from the configured
      // id.
      const bool group_differs = casc_int(common::member(dev.value(), "group")) != group;
      const bool port_differs = casc_int(common::member(dev.value(), "port")) != port;
      if (group_differs || port_differs) {
        const bool ok = casc_->setId(static_cast<int>(*group), static_cast<int>(*port));
        for (const auto& [differs, what, id] :
             {std::tuple{group_differs, "Group ID", *group}, std::tuple{port_differs, "Port ID", *port}}) {
          if (!differs) continue;
          if (ok)
            changed(what, std::to_string(id));
          else
            change_failed(what, std::to_string(id));
        }
        if (!ok) return fail("Failed to change Group ID/Port ID");
      }
    }
    state()["Group ID"] = common::member(cfg_, "Group ID");
    state()["Port ID"] = common::member(cfg_, "Port ID");
    return false;
  }

  // Runs for the Master role only. The two times share one device call and are written together if
  // either differs, with a log record just for those that do; both must be configured. Rate and
  // burst are compared and written separately.
  bool master_settings() {
    const std::optional<std::int64_t> timeout = cfg_int(cfg_, "Response Timeout");
    const std::optional<std::int64_t> period = cfg_int(cfg_, "Request Period");
    if (timeout && period) {
      const bool timeout_differs = casc_int(casc_->getResponseTimeout()) != timeout;
      const bool period_differs = casc_int(casc_->getRequestPeriod()) != period;
      if (timeout_differs || period_differs) {
        const bool ok = casc_->setMasterTimes(*timeout, *period);
        for (const auto& [differs, what, v] : {std::tuple{timeout_differs, "Response Timeout", *timeout},
                                                std::tuple{period_differs, "Request Period", *period}}) {
          if (!differs) continue;
          if (ok)
            changed(what, std::to_string(v));
          else
            change_failed(what, std::to_string(v));
        }
        if (!ok) return fail("Failed to change Response Time/Request Period");
      }
    }
    const std::optional<std::int64_t> rate = cfg_int(cfg_, "Max Rate");
    // A Max Rate of 0, like a missing one, leaves the device's rate as it is. Max Burst follows
    // the same rule below.
    if (rate && *rate != 0 && casc_int(casc_->getMaxRate()) != rate) {
      if (!casc_->setMaxRate(*rate)) {
        change_failed("Max Rate", std::to_string(*rate));
        return fail("Failed to change Max Rate");
      }
      changed("Max Rate", std::to_string(*rate));
    }
    const std::optional<std::int64_t> burst = cfg_int(cfg_, "Max Burst");
    if (burst && *burst != 0 && casc_int(casc_->getMaxBurst()) != burst) {
      if (!casc_->setMaxBurst(*burst)) {
        change_failed("Max Burst", std::to_string(*burst));
        return fail("Failed to change Max Burst");
      }
      changed("Max Burst", std::to_string(*burst));
    }
    return false;
  }

  // The Slave counterpart of master_settings(). A missing timeout leaves the device's value alone;
  // an unreadable device value counts as different and is written.
  bool slave_settings() {
    const std::optional<std::int64_t> timeout = cfg_int(cfg_, "Inactivity Timeout");
    if (!timeout || casc_int(casc_->getInactivityTimeout()) == timeout) return false;
    if (!casc_->setInactivityTimeout(*timeout)) {
      change_failed("Inactivity Timeout", std::to_string(*timeout));
      return fail("Failed to change Inactivity Timeout");
    }
    changed("Inactivity Timeout", std::to_string(*timeout));
    return false;
  }

  bool mcast_mac() {
    const json& want = common::member(cfg_, "Multicast MAC Address");
    // An empty or non-string address means nothing is configured, so the device keeps its own.
    if (!want.is_string() || want.get<std::string>().empty()) return false;
    const std::string mac = want.get<std::string>();
    // The OLT answers lower case.
    if (casc_lower(casc_text(casc_->getMcastMacAddress())) == casc_lower(mac)) return false;
    if (!casc_->setMcastMacAddress(mac)) {
      change_failed("Multicast MAC Address", mac);
      return fail("Failed to change Multicast MAC Address");
    }
    changed("Multicast MAC Address", mac);
    return false;
  }

  // TPID, COS and VID form one setting: if any is missing from the configuration, none is written,
  // and if any differs on the device, all three are.
  bool vlan() {
    const json& want = common::member(cfg_, "Vlan");
    const std::optional<std::int64_t> tpid = casc_int(common::member(want, "TPID"));
    const std::optional<std::int64_t> cos = casc_int(common::member(want, "COS"));
    const std::optional<std::int64_t> vid = casc_int(common::member(want, "VID"));
    if (!tpid || !cos || !vid) return false;
    const json target{{"tpid", *tpid}, {"cos", *cos}, {"vid", *vid}};
    const common::ReadResult dev = casc_->getVlan();
    if (dev.has_value() && casc_int(common::member(dev.value(), "tpid")) == tpid &&
        casc_int(common::member(dev.value(), "cos")) == cos && casc_int(common::member(dev.value(), "vid")) == vid)
      return false;
    if (!casc_->setVlan(target)) {
      LOG_ERROR("OLT {}  Changing Cascading VLAN to TPID {}, COS {}, VID {} failed", run_.mac, *tpid, *cos, *vid);
      record("1-ALERT", fmt::format("OLT Cascading VLAN failed to set TPID {} COS {} VID {}", *tpid, *cos, *vid));
      return fail("Failed to change Vlan");
    }
    LOG_NOTICE("OLT {}  Changed Cascading VLAN to TPID {}, COS {}, VID {}", run_.mac, *tpid, *cos, *vid);
    record("6-INFO", fmt::format("Changed Cascading VLAN to TPID {} COS {} VID {}", *tpid, *cos, *vid));
    return false;
  }

  // Replaces the whole table rather than adding to it; an empty list clears it and is logged as
  // "[]".
  bool write_slaves(const std::vector<int>& ids) {
    const std::string text = list_text(ids);
    if (!casc_->setSlavePortIdTable(ids)) {
      change_failed("Slave Port IDs", text);
      return fail("Failed to change Slave Port IDs");
    }
    changed("Slave Port IDs", text);
    return false;
  }

  // Both lists are sorted before they are compared, so a device table of 3, 1 matches a configured
  // 1, 3 and is not rewritten. Duplicates do count: 1, 1 differs from 1.
  bool role() {
    std::vector<int> want = cfg_slaves(cfg_);
    std::sort(want.begin(), want.end());
    if (casc_text(casc_->getOperState()) != role_) {
      // For a new Master the table is written before the state, and if that write fails the state
      // is left unchanged.
      if (role_ == "Master" && write_slaves(want)) return true;
      if (!casc_->setConfigState(role_)) {
        change_failed("State", role_);
        return fail("Failed to change Mode to " + role_);
      }
      state()["Mode"] = role_;
      changed("State", role_);
      return false;
    }
    if (role_ != "Master") return false;
    std::optional<std::vector<int>> have = device_slaves(casc_->getSlavePortIdTable());
    if (have) std::sort(have->begin(), have->end());
    // An unreadable table is none, which is unequal even to an empty list, so it is written again.
    return have != want && write_slaves(want);
  }

  // Reads back what the OLT really runs as, for example "Operating as Master". An unreadable state
  // changes only the status text; the step itself still counts as successful.
  void refresh_status() {
    const std::string oper = casc_text(casc_->getOperState());
    if (oper.empty()) {
      status_ = "Failed to obtain Mode";
      return;
    }
    state()["Status"] = oper;
    status_ = "Operating as " + oper;
    // Tests the configured role, so the slave reports below are read even if the OLT has not yet
    // reached Master.
    if (role_ != "Master") return;
    // Each report is cleared by the reading; an unreadable one leaves the
    // state's value.
    const common::ReadResult dup = casc_->getDuplicateMasterDetect();
    if (dup.has_value() && dup.value().is_boolean()) state()["Duplicate Master"] = dup.value();
    const common::ReadResult errored = casc_->getErroredSlaves();
    if (errored.has_value() && errored.value().is_object())
      state()["Errored Slaves"] = errored_slaves_state(errored.value());
    const common::ReadResult delays = casc_->getSlaveResponseDelays();
    if (delays.has_value() && delays.value().is_array()) state()["Slave Delays"] = slave_delays_state(delays.value());
  }

  OltPassRun& run_;
  const json& cfg_;
  const std::string role_;
  // Set at the start of run(), and null when the OLT offers no cascading; the step methods use it
  // unchecked, so they may run only after that test.
  std::shared_ptr<DevCascading> casc_;
  std::string status_ = "Cascading Disabled";
};

}  // namespace

std::string casc_role(const json& casc_cfg) {
  const json& slaves = common::member(casc_cfg, "Slave Port IDs");
  // An empty list does not make a Master: a configuration with "Slave Port IDs" [] gives "Slave",
  // while the text "No Slaves" gives a Master without slaves.
  if ((slaves.is_array() && !slaves.empty()) || slaves == "No Slaves") return "Master";
  return casc_cfg.is_object() && !casc_cfg.empty() ? "Slave" : "Disabled";
}

bool olt_config_cascading(OltPassRun& run, const json& casc_cfg) {
  // Any non-object, such as null, becomes an empty object and so takes the disable() path. The
  // copy is a named local because CascadingStep keeps a reference to it while run() executes.
  const json cfg = casc_cfg.is_object() ? casc_cfg : json::object();
  return CascadingStep(run, cfg).run();
}

}  // namespace veltrin
