// Type-B protection switching settings and the degraded-ONU thresholds of
// the PON port. Records are read, changed and written whole; a record that
// cannot be read is never written.

#include <fmt/format.h>

#include <cctype>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"
#include "wuro/wuro3/options.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

std::string enabled_text(bool b) { return b ? "Enabled" : "Disabled"; }

// Guards the later at() and get<int>() calls, which throw on a missing key or a wrong type.
bool holds_int(const json& rec, const char* key) {
  return rec.is_object() && rec.contains(key) && rec.at(key).is_number_integer();
}

// "Bip Error Ratio" -> "bip_error_ratio".
std::string lower_key(const std::string& k) {
  // Turns a record key into the form that callers of the threshold methods use; paxu_key has to be
  // able to undo it.
  std::string out;
  for (char c : k) out.push_back(c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// "min_hec_sample" -> "Min HEC Sample".
std::string paxu_key(const std::string& k) {
  // Reverses lower_key for the threshold names. "min_hec_sample" first becomes "Min Hec Sample",
  // and the final loop restores the capitals of HEC. "bip_error_ratio" becomes "Bip Error Ratio"
  // and needs no such step. A name with other inner capitals would not survive the round trip.
  std::string out;
  bool start = true;
  for (char c : k) {
    if (c == '_') {
      out.push_back(' ');
      start = true;
      continue;
    }
    out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    start = false;
  }
  // The search can resume at the same position because the replacement "HEC" no longer matches
  // "Hec", so the loop ends.
  for (std::size_t p = out.find("Hec"); p != std::string::npos; p = out.find("Hec", p)) out.replace(p, 3, "HEC");
  return out;
}

}  // namespace

std::optional<std::string> OltPonPort::getProtectionState(bool forceUpdate) {
  // On releases without the feature the getter answers with a fixed value and no read, while the
  // matching setter logs an error and fails. Most pairs below follow the same pattern.
  if (!fw("R2.2.0")) return "Disabled";
  return read_text("protectionState", forceUpdate);
}

bool OltPonPort::setProtectionState(const std::string& state) {
  if (!fw("R2.2.0")) {
    ERROR("{} Setting the Protection State is not supported on this OLT version", log_ctxt());
    return false;
  }
  return write("protectionState", state);
}

std::optional<std::string> OltPonPort::getProtectionMode(bool forceUpdate) {
  if (!fw("R2.2.0")) return "Standby";
  return read_text("protectionMode", forceUpdate);
}

// The mode is written to the RAM store. A caller that knows how long the switch may take can pass
// its own timeout; otherwise the enableTimeout option applies, in seconds.
bool OltPonPort::setProtectionMode(const std::string& mode, std::optional<common::Clock::duration> timeout) {
  if (!fw("R2.2.0")) {
    ERROR("{} Setting the Protection Mode is not supported on this OLT version", log_ctxt());
    return false;
  }
  // Becoming active can take seconds the first time after power-on.
  const common::Clock::duration t = timeout ? *timeout : std::chrono::seconds(options().enableTimeout);
  return write("protectionMode", mode, px::PaxuStore::ram, t);
}

std::optional<std::string> OltPonPort::getProtectionTrigger() {
  if (!fw("R2.3.0")) return "Disabled";
  // Asks for a fresh value. A failed read stays nullopt and is not turned into "Disabled", which
  // would look like a real answer.
  auto v = read_bool("protectTrigger", true);
  if (!v) return std::nullopt;
  return enabled_text(*v);
}

bool OltPonPort::setProtectionTrigger(const json& state) {
  if (!fw("R2.3.0")) {
    ERROR("{} Setting the Protection Trigger is not supported on this OLT version", log_ctxt());
    return false;
  }
  // The JSON value is handed on as it came; this method does not check its type.
  return write("protectTrigger", state);
}

std::optional<bool> OltPonPort::getProtectionHoldoverState(bool forceUpdate) {
  if (!fw("R5.0.0")) return false;
  return read_bool("protectionHoldover", forceUpdate);
}

bool OltPonPort::setProtectionHoldoverState(bool state) {
  if (!fw("R5.0.0")) {
    ERROR("{} Setting the Protection Holdover State is not supported on this OLT version", log_ctxt());
    return false;
  }
  return write("protectionHoldover", state);
}

std::optional<std::string> OltPonPort::getProtectionLogicState() {
  if (!fw("R2.3.0")) return "Disabled";
  auto v = read_bool("protectLogicState", true);
  if (!v) return std::nullopt;
  return enabled_text(*v);
}

std::optional<json> OltPonPort::getProtectionLogicPeriods(bool forceUpdate) {
  // An empty object means that the release has no such periods, nullopt that the record could not
  // be read as an object.
  if (!fw("R2.3.0")) return json::object();
  json v = read("protectLogicPeriods", forceUpdate);
  if (!v.is_object()) return std::nullopt;
  return v;
}

namespace {

// Changes one of the two periods and carries the other over, because both are written as one
// record. From active 100 and standby 50, setting active to 200 writes active 200 and standby 50.
// The names in field and other must be "active" and "standby", one each.
bool set_period(OltPonPort& port, PortAttribute& a, const char* field, const char* other, int period) {
  json rec = a.get_attr_val();
  // Only the period to be kept has to be a valid integer here. The one being changed may be
  // missing, since it is about to be replaced.
  if (!rec.is_object() || rec.empty() || !holds_int(rec, other)) {
    ERROR("{} Unable to get current Protection Detect Logic Period values", port.log_ctxt());
    return false;
  }
  // The value is already in place, so the call succeeds without a write.
  if (holds_int(rec, field) && rec.at(field).get<int>() == period) return true;
  // Rebuilt from scratch so that the record holds just these two keys, active first. at() is
  // reached only for the key named by other, which was checked above.
  json next = json::object();
  next["active"] = std::string(field) == "active" ? json(period) : rec.at("active");
  next["standby"] = std::string(field) == "standby" ? json(period) : rec.at("standby");
  return a.set_attr_val(next);
}

}  // namespace

bool OltPonPort::setProtectionLogicActivePeriod(int period) {
  if (!fw("R2.3.0")) {
    ERROR("{} Setting the Protection Detect Logic Periods is not supported on this OLT version", log_ctxt());
    return false;
  }
  // The active period has three legal values; the standby period also allows 10. The check comes
  // before the record is read, so a bad value causes no traffic.
  if (period != 50 && period != 100 && period != 200) {
    ERROR("{} Active Period of Protection Detect Logic ({}) must be 50, 100, or 200 msec", log_ctxt(), period);
    return false;
  }
  return set_period(*this, *attribute("protectLogicPeriods"), "active", "standby", period);
}

bool OltPonPort::setProtectionLogicStandbyPeriod(int period) {
  if (!fw("R2.3.0")) {
    ERROR("{} Setting the Protection Detect Logic Periods is not supported on this OLT version", log_ctxt());
    return false;
  }
  if (period != 10 && period != 50 && period != 100 && period != 200) {
    ERROR("{} Standby Period of Protection Detect Logic ({}) must be 10, 50, 100, or 200 msec", log_ctxt(),
          period);
    return false;
  }
  return set_period(*this, *attribute("protectLogicPeriods"), "standby", "active", period);
}

std::optional<std::string> OltPonPort::getProtectionInactivityAlarm() {
  // Unlike the getters with a fixed answer, this one logs an error and returns nothing on older
  // releases, so a caller cannot mistake a missing feature for a quiet alarm.
  if (!fw("R2.2.0")) {
    ERROR("{} Getting the Protection Inactivity Alarm state is not supported on this OLT version", log_ctxt());
    return std::nullopt;
  }
  return read_text("protectionAlarm", true);
}

std::optional<json> OltPonPort::getProtectionClusterFailure(bool forceUpdate) {
  if (!fw("R5.0.0")) return json::object();
  json v = read("clusterFail", forceUpdate);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Count and window share one record, so the current window is read first and written back with the
// new count. If it cannot be read, nothing is written.
bool OltPonPort::setProtectionClusterFailureCount(int onu_count) {
  if (!fw("R5.0.0")) {
    ERROR("{} Setting the Protection Cluster Failure values is not supported on this OLT version", log_ctxt());
    return false;
  }
  if (onu_count < 0 || onu_count > 8) {
    ERROR("{} Invalid Cluster Failure ONU Count ({}) - valid values are (0..8)", log_ctxt(), onu_count);
    return false;
  }
  PortAttribute& a = *attribute("clusterFail");
  const json rec = a.get_attr_val();
  if (!rec.is_object() || rec.empty() || !holds_int(rec, "time_window")) {
    ERROR("{} Unable to get current Protection Cluster Failure values", log_ctxt());
    return false;
  }
  // An unchanged count returns here, before the window is looked at, and the record stays as it
  // is.
  if (holds_int(rec, "onu_count") && rec.at("onu_count").get<int>() == onu_count) return true;
  // A count of 0 or 1 needs no window; a window set earlier is kept.
  const int current_window = rec.at("time_window").get<int>();
  // Setting the count to 3 with a stored window of 400 keeps 400; with a stored window of 0 it
  // takes the default timeframe. Setting the count to 1 writes 0 whatever was stored, so a later
  // rise to 3 starts from the default again.
  const int window = onu_count <= 1 ? 0 : (current_window != 0 ? current_window : DFLT_ONU_FAIL_LIMIT_TIMEFRAME_MSEC);
  return a.set_attr_val(json{{"onu_count", onu_count}, {"time_window", window}});
}

// The counterpart of setProtectionClusterFailureCount: it replaces the window and copies the
// stored count unchanged, so here the count is the field that must be readable.
bool OltPonPort::setProtectionClusterFailureWindow(int time_window) {
  if (!fw("R5.0.0")) {
    ERROR("{} Setting the Protection Cluster Failure values is not supported on this OLT version", log_ctxt());
    return false;
  }
  if (time_window < 0 || time_window > 1000) {
    ERROR("{} Invalid Cluster Failure Time Window ({}) - valid values are (0..1000)", log_ctxt(), time_window);
    return false;
  }
  PortAttribute& a = *attribute("clusterFail");
  const json rec = a.get_attr_val();
  if (!rec.is_object() || rec.empty() || !holds_int(rec, "onu_count")) {
    ERROR("{} Unable to get current Protection Cluster Failure values", log_ctxt());
    return false;
  }
  if (holds_int(rec, "time_window") && rec.at("time_window").get<int>() == time_window) return true;
  return a.set_attr_val(json{{"onu_count", rec.at("onu_count")}, {"time_window", time_window}});
}

// --- degraded-ONU thresholds ---

json OltPonPort::getDegradedOnuThresholdValues() {
  // Reads afresh on each call, which update_degraded needs as the base for its change. An
  // unreadable record gives an empty object, and update_degraded takes that as a failure.
  const json v = read("degThresh", true);
  json out = json::object();
  if (!v.is_object()) return out;
  for (const auto& [k, val] : v.items()) out[lower_key(k)] = val;
  return out;
}

// The thresholds form a single record, so changing one means reading all, replacing one and
// writing all back. The key is given in the lower-case form, and it must already be in the record:
// a threshold that the OLT does not report is refused rather than added.
bool OltPonPort::update_degraded(const std::string& key, int value) {
  if (!is_gpon()) return false;
  const json current = getDegradedOnuThresholdValues();
  if (current.empty() || !current.contains(key)) {
    ERROR("{} Unable to get current Degraded ONU threshold '{}' value", log_ctxt(), key);
    return false;
  }
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) return false;
  json rec = json::object();
  // Converts each key back to the OLT's spelling while copying. For "min_bip_sample" and 500, the
  // entry "Min Bip Sample" gets 500 and the others keep the values just read.
  for (const auto& [k, v] : current.items()) rec[paxu_key(k)] = k == key ? json(value) : v;
  const DeviceReply r = m->set_attribute("PLOAM", "Degraded ONU Threshold", rec, "PON Port", 0, px::PaxuStore::save,
                                         PortAttribute::kSetTimeout);
  if (!r.ok()) {
    ERROR("{} Failed to update Degraded ONU threshold values - {}", log_ctxt(), first_code_name(r));
    return false;
  }
  // The write went through the transport and not through the attribute, so the cache has to be
  // updated by hand. It happens only after success and with the OLT's spelling, the form in which
  // getDegradedOnuThresholdValues expects the record.
  attribute("degThresh")->set_cached(rec);
  return true;
}

bool OltPonPort::setDegradedOnuErrorRatio(int ratio) {
  // The range is checked before update_degraded reads the record, so a bad ratio costs no request.
  // Both 0 and 100 are allowed.
  if (ratio < 0 || ratio > 100) {
    ERROR("{} BIP Error Ratio ({}) must be in the range 0-100", log_ctxt(), ratio);
    return false;
  }
  return update_degraded("bip_error_ratio", ratio);
}

bool OltPonPort::setDegradedOnuMinSamples(int samples) {
  if (samples < 0 || samples > 1000) {
    ERROR("{} Minimum number of BIP samples ({}) must be in the range 0-1000", log_ctxt(), samples);
    return false;
  }
  return update_degraded("min_bip_sample", samples);
}

bool OltPonPort::setDegradedOnuHecErrorRatio(int ratio) {
  // The HEC thresholds need R3.1.1, whereas the BIP setters above have no release check of their
  // own.
  if (!fw("R3.1.1")) {
    ERROR("{} Setting the HEC Error Ratio for the Degraded ONU Threshold is not supported in this OLT version",
          log_ctxt());
    return false;
  }
  if (ratio < 0 || ratio > 100) {
    ERROR("{} HEC Error Ratio ({}) must be in the range 0-100", log_ctxt(), ratio);
    return false;
  }
  return update_degraded("hec_error_ratio", ratio);
}

bool OltPonPort::setDegradedOnuMinHecSamples(int samples) {
  if (!fw("R3.1.1")) {
    ERROR("{} Setting the Min HEC Samples for the Degraded ONU Threshold is not supported in this OLT version",
          log_ctxt());
    return false;
  }
  if (samples < 0 || samples > 1000) {
    ERROR("{} Minimum number of HEC samples ({}) must be in the range 0-1000", log_ctxt(), samples);
    return false;
  }
  // This key depends on the HEC step in paxu_key: without it the record would go out with "Min Hec
  // Sample" instead of the name that was read.
  return update_degraded("min_hec_sample", samples);
}

}  // namespace wuro
