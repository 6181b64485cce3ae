// The GPON ONU's software images, time, optical levels, performance-
// monitoring MEs, self tests, alarm reads and OMCI statistics.

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "wuro/lib/omci/omci_common.h"
#include "wuro/lib/omci/omci_entity.h"
#include "wuro/lib/omci/omci_message.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/gpon/gpon_onu.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace om = wuro::omci;

namespace {

// Turns calls on the ONU object into OMCI requests and shapes the answers into JSON, optionals or
// booleans. Where the engine is fetched here and there is none, the caller gets an empty, false or
// cached result. Version reads share the cached _fw_version, which an accepted activation clears
// so that the next read asks the ONU again. PM creation works on a MIB image held as JSON, from
// class name to instance number to attributes: it compares what the ONU supports with what the
// image holds, creates what is lacking and records each addition in the image.
constexpr int kExtendedPmParentClass = 47;  // MacBridgePortConfigurationData
// Written as the whole control_fields value: the two MEs of a pair carry 0 and 2, one for each
// direction.
constexpr int kExtendedPmDirectionBit = 2;
// Bridge ports with another tp_type get no frame or extended PM.
constexpr int kUniTpType = 1;

// Without a NUL, find gives npos and substr returns the whole string.
std::string pm_cut_at_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

// Gives a shared empty object when the class is absent or malformed, so lookups never add a key to
// the image. The reference points into the image, and adding a class can move its members, so
// don't hold it across an insertion.
const json& pm_section_of(const json& image, const char* cls) {
  static const json empty = json::object();
  auto it = image.find(cls);
  return it != image.end() && it->is_object() ? *it : empty;
}

bool pm_holds(const json& image, const char* cls, const std::string& key) { return pm_section_of(image, cls).contains(key); }

bool pm_holds_any(const json& image, const char* cls) { return !pm_section_of(image, cls).empty(); }

// Whether an extended PM ME of the section already counts this bridge port.
bool pm_serves_port(const json& section, int port) {
  for (const auto& [key, attrs] : section.items()) {
    if (!attrs.is_object()) continue;
    auto cb = attrs.find("control_block");
    if (cb != attrs.end() && cb->is_object() && cb->value("parent_me_instance", -1) == port) return true;
  }
  return false;
}

// -1 stands for absent or not an integer. That works because the levels and counts read here are
// held as unsigned raw values: a level of -0.4 dBm arrives as 65336, not as a negative number.
int pm_int_attr(const json& attrs, const char* name) {
  auto it = attrs.find(name);
  return it != attrs.end() && it->is_number_integer() ? it->get<int>() : -1;
}

}  // namespace

const json& getOmciAlarmNames() { return om::getAllAlarmNames(); }

std::vector<std::string> convertAlarmBitmapToAlarms(int me_class, std::uint64_t bit_mask) {
  return om::alarmBitmapToAlarms(me_class, bit_mask);
}

// ---- software images ----

std::string GponOnu::firmware_version() {
  // Empty also means "not read yet", so after a failed read the next call asks the ONU again.
  if (_fw_version.empty()) {
    DEBUG("{} Getting FW Version", log_ctxt);
    getSoftwareImageVersion();
  }
  return _fw_version;
}

void GponOnu::set_firmware_version(std::string v) {
  DEBUG("{} Setting FW Version to {}", log_ctxt, v);
  _fw_version = std::move(v);
}

// Takes the version of the active image, and asks for image 1 only when image 0 answers and is not
// active. If a read fails or neither is active, the cached string stays, so even a forced update
// can return the earlier version.
std::string GponOnu::getSoftwareImageVersion(bool forceUpdate) {
  if (!_fw_version.empty() && !forceUpdate) return _fw_version;
  auto* engine = _getOmciCommon();
  if (!engine) return _fw_version;
  const auto img0 = engine->get_version(0);
  if (!img0) return _fw_version;
  if (img0->is_active) {
    _fw_version = pm_cut_at_nul(img0->version);
  } else if (const auto img1 = engine->get_version(1); img1 && img1->is_active) {
    _fw_version = pm_cut_at_nul(img1->version);
  }
  return _fw_version;
}

json GponOnu::getSoftwareImageInfo() {
  json out = json::array();
  auto* engine = _getOmciCommon();
  if (!engine) return out;
  for (int id = 0; id < 2; ++id) {
    const auto v = engine->get_version(static_cast<std::uint16_t>(id));
    // Stops at the first image that gives no answer, so the array may hold fewer than two entries.
    if (!v) break;
    out.push_back(json{{"entity_id", id},
                       {"version", pm_cut_at_nul(v->version)},
                       {"is_committed", v->is_committed},
                       {"is_active", v->is_active},
                       {"is_valid", v->is_valid}});
  }
  return out;
}

bool GponOnu::activateImage(int entity_id, int flags, bool noDelay, bool disableTraffic) {
  if (disableTraffic) disableUserTraffic();
  auto* engine = _getOmciCommon();
  // Checked before the narrowing casts below, where 65536 would otherwise wrap to entity 0.
  if (!engine || entity_id < 0 || entity_id > 0xFFFF || flags < 0 || flags > 0xFF) return false;
  if (!engine->send_activate_image(static_cast<std::uint16_t>(entity_id), static_cast<std::uint8_t>(flags)))
    return false;
  // The state changes only once the ONU has accepted the request. The cached version is dropped
  // because another image may be running after the reset.
  isDereg = true;
  _fw_version.clear();
  if (!noDelay) {
    INFO("{} Waiting {} seconds for the ONU to reset. Stand by...", full_log_ctxt,
         std::chrono::duration_cast<std::chrono::seconds>(kGponOnuResetWait).count());
    // Waiting through sleeper() lets a manual clock replace the real delay. With noDelay the
    // caller has to allow for the reset itself.
    sleeper().sleep_for(kGponOnuResetWait);
  }
  return true;
}

bool GponOnu::commitImage(int entity_id) {
  auto* engine = _getOmciCommon();
  return engine && entity_id >= 0 && entity_id <= 0xFFFF &&
         engine->send_commit_image(static_cast<std::uint16_t>(entity_id));
}

bool GponOnu::sendSynchronizeTime(bool useCurrentTOD) {
  auto* engine = _getOmciCommon();
  if (!engine) return false;
  if (!useCurrentTOD) return engine->send_synchronize_time();
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // Sends the host's local time, not UTC.
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 go out as 2024 and 1.
  return engine->send_synchronize_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                       tm.tm_sec);
}

// ---- optical levels ----

double GponOnu::convertOpticalLevel(int raw) {
  // The raw value is a 16-bit two's complement number in steps of 0.002 dBm: 65336 becomes -200
  // and so -0.4 dBm, while 3000 gives 6.0.
  const int signed16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
  // In thousandths of a dBm the value is a whole number: nothing to round.
  return signed16 * 2 / 1000.0;
}

std::optional<std::pair<double, double>> GponOnu::getPowerLevels(int entity_id) {
  const common::ReadResult r = getOmciObject("AniG", entity_id);
  if (!r.has_value()) return std::nullopt;
  const int rx = pm_int_attr(r.value(), "optical_signal_level");
  if (rx < 0) return std::nullopt;
  const int tx = pm_int_attr(r.value(), "transmit_optical_level");
  // Only a missing receive level voids the pair; a missing transmit level counts as raw 0 and is
  // reported as 0.0.
  return std::make_pair(convertOpticalLevel(rx), convertOpticalLevel(tx < 0 ? 0 : tx));
}

std::optional<double> GponOnu::getReceivePower(int entity_id) {
  const common::ReadResult r = getOmciObject("AniG", entity_id, false, "optical_signal_level");
  if (!r.has_value()) return std::nullopt;
  const int v = pm_int_attr(r.value(), "optical_signal_level");
  // The sign test belongs on the raw value, since a converted level may rightly be negative.
  return v < 0 ? std::nullopt : std::optional<double>(convertOpticalLevel(v));
}

std::optional<double> GponOnu::getTransmitPower(int entity_id) {
  const common::ReadResult r = getOmciObject("AniG", entity_id, false, "transmit_optical_level");
  if (!r.has_value()) return std::nullopt;
  const int v = pm_int_attr(r.value(), "transmit_optical_level");
  return v < 0 ? std::nullopt : std::optional<double>(convertOpticalLevel(v));
}

// ---- performance-monitoring MEs ----

bool GponOnu::createPmMe(json& image, const std::string& cls, int instance, bool& updated) {
  // An ME counts as present if the image holds it, if the ONU answers a Get for it, or if Create
  // succeeds or reports that the instance exists. updated is set only when the image gains an
  // entry.
  const std::string key = std::to_string(instance);
  if (pm_holds(image, cls.c_str(), key)) return true;
  const om::EntityClass* c = om::getClassFromClassName(cls);
  // The attribute follows the class definition; a class not found in the catalogue falls back to
  // the half id.
  const char* attr = c && c->attribute("threshold_data_64_bit_id") ? "threshold_data_64_bit_id"
                                                                    : "threshold_data_half_id";
  const json values{{attr, 0}};
  bool ok = getOmciObject(cls, instance, false, attr).has_value();
  if (!ok) {
    // The reason must be read straight after the failed Create, before another request can replace
    // it.
    ok = createOmciObject(cls, instance, values) || omciImage().getLastReason().is(om::OmciInstanceExists);
  }
  if (!ok) return false;
  image[cls][key] = values;
  updated = true;
  return true;
}

// Returns whether the run completed, then whether the image changed. Both matter: a refused Create
// ends the run with false, yet the entries added before it stay in the image.
std::pair<bool, bool> GponOnu::createPmMesWResult(json& image, bool noPmInMibUpload) {
  // A copy: the run adds classes to the image, which moves its members.
  json supported;
  if (auto o = image.find("Omci"); o != image.end() && o->is_object())
    if (auto z = o->find("0"); z != o->end() && z->is_object())
      if (auto t = z->find("me_type_table"); t != z->end() && t->is_object()) supported = *t;
  // Null means the table was not found, and nothing is sent. A table that is present but empty
  // passes and simply asks for no MEs.
  if (supported.is_null()) return {false, false};
  const auto has = [&](const char* name) { return supported.contains(name); };
  bool updated = false;

  if (noPmInMibUpload) {
    const common::ReadResult fec = getOmciObject("FecPerfMonHistData", ANI_G_ME_ID, true, "total_code_words");
    // A count above zero shows that the ME exists and is running although the upload left it out.
    // Recording it here makes the ANI-G step below skip that class.
    if (fec.has_value() && pm_int_attr(fec.value(), "total_code_words") > 0 &&
        !pm_holds(image, "FecPerfMonHistData", std::to_string(ANI_G_ME_ID))) {
      image["FecPerfMonHistData"][std::to_string(ANI_G_ME_ID)] = json{{"threshold_data_half_id", 0}};
      updated = true;
    }
  }

  // Class by class, each instance an ME of its own.
  const auto each = [&](const char* parent, const auto& f) {
    const json parents = pm_section_of(image, parent);  // a copy: the run adds to the image
    for (const auto& [key, attrs] : parents.items()) {
      int id = 0;
      try {
        // Keys that don't start with a number are skipped rather than ending the run.
        id = std::stoi(key);
      } catch (...) {
        continue;
      }
      if (!f(id, attrs)) return false;
    }
    return true;
  };

  bool ok = each("AniG", [&](int id, const json&) {
    for (const char* cls : {"FecPerfMonHistData", "EnhancedFecPmHistData", "EnhancedTcPerfMonHistData"}) {
      // The table may list a class under its name or as "Unsupported (n)", so both spellings are
      // accepted.
      const bool wanted = has(cls) || (std::string_view(cls) == "EnhancedTcPerfMonHistData" && has("Unsupported (454)"));
      // Tested per class, not per instance: once one ANI-G has its ME, further ANI-Gs get none of
      // that class.
      if (!wanted || pm_holds_any(image, cls)) continue;
      if (!createPmMe(image, cls, id, updated)) return false;
    }
    return true;
  });
  if (ok && has("EthernetPerfMonHistData"))
    ok = each("PptpEthernetUni", [&](int id, const json&) { return createPmMe(image, "EthernetPerfMonHistData", id, updated); });
  if (ok) {
    const bool bridge_pm = has("MacBridgePortPerfMonHistData") || has("Unsupported (52)");
    const bool frame_pm = has("EthernetFramePerfMonHistDataDownstream") && has("EthernetFramePerfMonHistDataUpstream");
    // A port 8449 with tp_type 5 gets only the bridge port ME, while port 517 with tp_type 1 also
    // gets both frame MEs.
    ok = each("MacBridgePortConfigurationData", [&](int id, const json& attrs) {
      if (bridge_pm && !createPmMe(image, "MacBridgePortPerfMonHistData", id, updated)) return false;
      if (frame_pm && pm_int_attr(attrs, "tp_type") == kUniTpType)
        for (const char* cls : {"EthernetFramePerfMonHistDataDownstream", "EthernetFramePerfMonHistDataUpstream"})
          if (!createPmMe(image, cls, id, updated)) return false;
      return true;
    });
  }
  if (ok && vendorId != "VRDA" && pm_holds_any(image, "MacBridgePortConfigurationData")) {
    for (const char* cls : {"EthernetFrameExtendedPm", "EthernetFrameExtendedPm64Bit"}) {
      // Without the ok test, success with the second class would overwrite a failure with the
      // first.
      if (!ok || !has(cls)) continue;
      // Instance numbers here are independent of port numbers and start again for each class;
      // control_block ties an ME to its port.
      int number = 1;
      ok = each("MacBridgePortConfigurationData", [&](int port, const json& attrs) {
        // Ports already counted are passed over, which keeps a repeated run from creating more
        // pairs.
        if (pm_int_attr(attrs, "tp_type") != kUniTpType || pm_serves_port(pm_section_of(image, cls), port)) return true;
        for (int direction : {0, kExtendedPmDirectionBit}) {
          // Numbers the image already holds are taken: the pair goes past them.
          while (pm_holds(image, cls, std::to_string(number))) ++number;
          const json values{{"control_block",
                             {{"parent_me_class", kExtendedPmParentClass},
                              {"parent_me_instance", port},
                              {"control_fields", direction}}}};
          if (!createOmciObject(cls, number, values) && !omciImage().getLastReason().is(om::OmciInstanceExists))
            return false;
          // Stored at once, because the number search and the port check both read the image.
          image[cls][std::to_string(number)] = values;
          updated = true;
          ++number;
        }
        return true;
      });
    }
  }
  if (ok && (has("Rs232Rs485PerfMonHistData") || has("Unsupported (403)")))
    ok = each("PptpRs232Rs485Uni", [&](int id, const json&) { return createPmMe(image, "Rs232Rs485PerfMonHistData", id, updated); });
  if (ok && (has("TcpUdpPerfMonHistData") || has("Unsupported (342)")))
    ok = each("TcpUdpConfigData", [&](int id, const json&) { return createPmMe(image, "TcpUdpPerfMonHistData", id, updated); });
  return {ok, updated};
}

// ---- self tests, alarms, statistics ----

bool GponOnu::initiateAniGSelfTest(int entity_id) {
  auto* engine = _getOmciCommon();
  // True covers only the request; the measurements come later as test result messages, which
  // processEvents turns into events.
  return engine && entity_id >= 0 && entity_id <= 0xFFFF &&
         engine->send_test("AniG", static_cast<std::uint16_t>(entity_id), om::ANI_ONT_CP_SELF_TEST);
}

bool GponOnu::initiateCircuitPackSelfTest(int entity_id) {
  auto* engine = _getOmciCommon();
  return engine && entity_id >= 0 && entity_id <= 0xFFFF &&
         engine->send_test("CircuitPack", static_cast<std::uint16_t>(entity_id), om::ANI_ONT_CP_SELF_TEST);
}

bool GponOnu::initiateOnuGSelfTest(int entity_id) {
  auto* engine = _getOmciCommon();
  return engine && entity_id >= 0 && entity_id <= 0xFFFF &&
         engine->send_test("OnuG", static_cast<std::uint16_t>(entity_id), om::ANI_ONT_CP_SELF_TEST);
}

json GponOnu::getAlarms(int retrieval_mode) {
  json out = json::array();
  auto* engine = _getOmciCommon();
  if (!engine || retrieval_mode < 0 || retrieval_mode > 0xFF) return out;
  // An alarm without a class name gets one derived from its class id.
  for (const auto& r : engine->getAllAlarms(static_cast<std::uint8_t>(retrieval_mode)))
    out.push_back(json{{"object_name", r.class_name.empty() ? om::getClassNameFromClassType(r.class_id) : r.class_name},
                       {"object_type", r.class_id},
                       {"object_instance", r.instance},
                       {"alarm_bit_map", r.mask},
                       {"alarms", r.alarms}});
  return out;
}

int GponOnu::getOmciTimeouts(bool clear_on_read) {
  // Without an engine the count is 0, the same as when nothing has timed out.
  return omci_common ? omci_common->get_timeouts(clear_on_read) : 0;
}

}  // namespace wuro
