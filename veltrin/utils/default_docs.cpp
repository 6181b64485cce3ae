/*
 * Serves default JSON documents of two kinds. A configuration document is loaded on demand: the
 * requested type is turned into a cache key and a file name, looked up in a process-wide cache,
 * then read from the database directory or the embedded set, stamped with the version and cached,
 * and the caller gets a copy. State and statistics skeletons are built from literals on each call
 * and use no shared data. The cache and its mutex are the state that calls here share; reading and
 * parsing run outside the lock. Ordered JSON keeps insertion order, so the order of assignments in
 * a builder is the key order of its document.
 */
#include "veltrin/utils/default_docs.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/init_file.h"
#include "common/logging.h"
#include "veltrin/defaults/embedded_defaults.h"

namespace veltrin {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

common::logging::Logger& logger() { return common::logging::get_logger("Veltrin"); }

// Held for lookup, insertion and clearing, not while a file is read or parsed. It is not
// recursive, so code that holds it must not call get_default_config or clear_default_config_cache.
std::mutex cache_mutex;
// The map is built on first use, so it does not depend on the order in which static objects of
// different files are initialised. Keys are types without ".json". Hold cache_mutex for as long as
// the returned reference, or an iterator from it, is in use.
std::map<std::string, ojson, std::less<>>& cache() {
  static std::map<std::string, ojson, std::less<>> c;
  return c;
}

// This order becomes the key order of every section that alarm_lists builds.
constexpr const char* kSeverityNames[] = {"0-EMERG", "1-ALERT", "2-CRIT",   "3-ERROR",
                                       "4-WARNING", "5-NOTICE", "6-INFO", "7-DEBUG"};

// Each severity gets its own empty list, so code that appends an alarm finds the key already
// present with the array type.
ojson alarm_lists() {
  ojson a = ojson::object();
  for (const char* s : kSeverityNames) a[s] = ojson::array();
  return a;
}

// A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
// array. The builders below rely on this rule for their nested sections.
ojson alarm_history_counts() { return {{"Last Alarm ID", 0}, {"Ack Count", 0}, {"Purge Count", 0}}; }

// The file name must stay a base name inside the directory it is looked up in.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Keeps the outcomes apart so that each can be logged with its own message: No means neither
// source has the file, Empty means it parsed to null or {}, and Failed means a read error, a parse
// error or a top level that is not an object. Only Yes leads to caching.
enum class Found { No, Empty, Failed, Yes };

// Sets why only when it returns Failed. Parser exceptions stop here, so malformed text becomes a
// result the caller can log. For example "{}" gives Empty, "[1]" gives Failed with "not a JSON
// object", and an empty text gives Failed because the parser rejects it.
Found parse_text(const std::string& text, ojson& out, std::string& why) {
  try {
    out = ojson::parse(text);
  } catch (const std::exception& e) {
    why = e.what();
    return Found::Failed;
  }
  // This test must come before the object test below, otherwise null would be reported as Failed.
  if (out.is_null() || (out.is_object() && out.empty())) return Found::Empty;
  if (!out.is_object()) {
    why = "not a JSON object";
    return Found::Failed;
  }
  return Found::Yes;
}

}  // namespace

// Copies already handed out are not affected. The next request for a type goes back to the
// database directory or the embedded set.
void clear_default_config_cache() {
  std::lock_guard lk(cache_mutex);
  cache().clear();
}

ojson get_default_config(std::string_view cfg_type, std::string_view version, const std::string& database_dir) {
  // Init defaults come from their own builder and bypass the cache, so this version is passed on
  // at every call.
  if (cfg_type == kInitDefaultType) return common::init_file_defaults(version);
  std::string type(cfg_type);
  std::string file = type;
  // Brings both spellings to one key and one file name: "OLT-Default-CFG.json" has 20 characters,
  // so type keeps the first 15, and "OLT-Default-CFG" gains the suffix in file instead. The size
  // test comes first because size() - 5 would wrap around for shorter names.
  if (file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0) {
    file += ".json";
  } else {
    type = file.substr(0, file.size() - 5);
  }
  {
    // The inner block releases the lock before any loading starts, so a slow read does not hold up
    // threads asking for other types.
    std::lock_guard lk(cache_mutex);
    auto it = cache().find(type);
    if (it != cache().end()) {
      logger().logf(common::logging::Level::Debug, "Getting Default {} from cache", type);
      return it->second;  // a deep copy: callers change theirs freely
    }
  }

  ojson doc;
  Found found = Found::No;
  std::string why;
  // A name with a slash skips both sources and leaves found at No, so it is reported as a document
  // that does not exist.
  if (plain_file_name(file)) {
    std::error_code ec;
    const fs::path local = fs::path(database_dir) / file;
    // With an empty database_dir the path would be relative to the working directory, hence the
    // first test. The error_code overload returns false instead of throwing, so a path that cannot
    // be examined falls through to the embedded set.
    if (!database_dir.empty() && fs::is_regular_file(local, ec)) {
      logger().logf(common::logging::Level::Debug, "Getting Default {} from {}", type, local.string());
      std::ifstream in(local, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // A file that could not be opened leaves the stream failed without end-of-file. Once a
      // regular file is found here, a failure to read or parse it is final: the embedded document
      // is not tried in its place.
      if (!in && !in.eof()) {
        found = Found::Failed;
        why = "read failed";
      } else {
        found = parse_text(ss.str(), doc, why);
      }
    } else {
      for (const auto& e : embedded_defaults()) {
        if (e.file_name != file) continue;
        logger().logf(common::logging::Level::Debug, "Getting Default {} from {}", type,
                      "veltrin/defaults/" + file);
        // The text is copied into a string because parse_text takes one. An embedded document
        // passes the same checks as a file from disk.
        found = parse_text(std::string(e.text), doc, why);
        break;
      }
    }
  }
  switch (found) {
    case Found::No:
      logger().logf(common::logging::Level::Error, "Default CFG {} does not exist", "veltrin/defaults/" + file);
      break;
    case Found::Empty:
      logger().logf(common::logging::Level::Error, "Default CFG {} can't be read", type);
      break;
    case Found::Failed:
      logger().logf(common::logging::Level::Error, "Default {} can't be read - {}", type, why);
      break;
    case Found::Yes:
      break;
  }
  // All three failures end here, after their specific message, and return before the cache is
  // touched. That is why a later call tries the sources again.
  if (found != Found::Yes) {
    logger().logf(common::logging::Level::Error, "Default cfgType of {} is not supported", type);
    return ojson::object();
  }
  // Only a key that already exists inside an object section is changed; none is added, and a
  // scalar at the top level is passed over. This has to happen before doc is moved into the cache.
  for (auto& [section, body] : doc.items()) {
    if (body.is_object() && body.contains("CFG Version")) body["CFG Version"] = std::string(version);
  }
  std::lock_guard lk(cache_mutex);
  // Two threads that both missed store equal documents; the first one stays.
  auto [it, inserted] = cache().emplace(type, std::move(doc));
  // Returns the cached entry, not doc, which has been given to emplace and may be empty by now.
  // The copy is made before lk is released.
  return it->second;
}

// The "Alarm", "Alarm History" and "STATS" sections come from shared helpers, so their shape
// matches the other documents that use them. The order of the section assignments is part of the
// result.
ojson get_dflt_cntl_state() {
  ojson s = ojson::object();
  s["CNTL"] = {{"CFG Read Failed", false}, {"CNTL-ALARM-CFG", ""},  {"Pause", false},
               {"OLT Timeout", 0},         {"Shutdown", false},     {"Statistic Sample", 300},
               {"WURO Trace", ojson::array()}, {"Write Stats Count", 0}, {"Allow Unprov ONUs", true}};
  ojson olts = ojson::object();
  olts["Unspecified Limit"] = 65535;
  for (const char* k : {"Primary", "Primary Missing", "Secondary", "Secondary Missing"}) olts[k] = ojson::array();
  olts["Secondary Others"] = ojson::object();
  olts["Secondary Free"] = ojson::array();
  olts["Excluded Missing"] = ojson::array();
  olts["Excluded Others"] = ojson::object();
  olts["Excluded Free"] = ojson::array();
  olts["Unspecified"] = ojson::array();
  olts["Unspecified Others"] = ojson::object();
  olts["Unspecified Free"] = ojson::array();
  s["OLTs"] = std::move(olts);
  s["ONU"] = {{"FW Upgrades", ojson::array()},
              {"Max FW Upgrades", 0},
              {"Service Config Policy", "Disabled"},
              {"Realtime Stats Sample", DFLT_RT_STATS_INTERVAL_SECS},
              {"MIB Upload Refresh Interval", DFLT_MIB_UPLOAD_INTERVAL_MINS}};
  s["Protection"] = {
      {"Toggle Wait Time", DFLT_TOGGLE_DISABLED_SECS}, {"Fast Failover", false}, {"Fast Failover Changes", 0}};
  s["Alarm"] = alarm_lists();
  s["Alarm History"] = alarm_history_counts();
  // One value is copied into two sections; "Veltrin" is written out because it also has a
  // "MongoDB" entry.
  const ojson three = {{"Console", "UNKNOWN"}, {"File", "UNKNOWN"}, {"Syslog", "UNKNOWN"}};
  s["Logging"] = {{"WURO", three},
                  {"OLT", three},
                  {"Veltrin", {{"Console", "UNKNOWN"}, {"File", "UNKNOWN"}, {"MongoDB", "UNKNOWN"}, {"Syslog", "UNKNOWN"}}}};
  s["MGMT LAN"] = {{"Name", "UNKNOWN"}};
  s["STATS"] = get_dflt_cntl_stats();
  s["System"] = ojson::object();
  s["System Status"] = ojson::object();
  s["Cascading"] = {{"Mode Selection", "Dynamic"}, {"Groups", ojson::object()}};
  return s;
}

// Builds the section completely and then assigns it, so keys of an earlier "Protection" do not
// survive. An existing section keeps its position among the keys, a missing one is appended, and
// the rest of olt_state is left alone.
void get_dflt_olt_protection_state(ojson& olt_state) {
  ojson p = ojson::object();
  p["Peer"] = "";
  p["Switchover Count"] = 0;
  p["Inactive Periods"] = {{"Active", 100}, {"Standby", 200}};
  p["Status"] = "";
  p["Inactivity Alarm"] = "";
  p["Last Switchover"] = {{"Time", ""}, {"Type", ""}};
  p["Watch"] = "Disabled";
  p["Watch Count"] = 0;
  p["ONU Fail Limit"] = 0;
  p["NNI RX LOS Pulse"] = 0;
  p["Auto Protect"] = "Disabled";
  olt_state["Protection"] = std::move(p);
}

// Large sections are filled in a local object and moved in, which avoids copying them. The place
// of each move fixes the place of its section.
ojson get_dflt_olt_state() {
  ojson s = ojson::object();
  s["CNTL"] = {{"MAC Address", ""}, {"Version", ""}};
  s["_internal"] = {{"ONU Wait List", ojson::object()}};
  ojson olt = ojson::object();
  olt["ASIC"] = "";
  olt["OLT-ALARM-CFG"] = "";
  olt["Auto Boot Mode"] = false;
  olt["CFG Read Failed"] = false;
  olt["Debug Dump Count"] = 0;
  olt["FW Bank Ptr"] = 65535;
  olt["FW Bank Versions"] = ojson::array();
  olt["FW Version"] = "";
  olt["FW Upgrade Status"] = ojson::object();
  olt["Laser Shutdown"] = "";
  olt["Manufacturer"] = "";
  olt["Model"] = "";
  olt["PON Enable"] = false;
  olt["PON Mode"] = "";
  olt["Reg Allow Count"] = 0;
  olt["Reg Allow ONU"] = "ALL";
  olt["Reset Count"] = 0;
  olt["Serial Number"] = "";
  olt["Vendor"] = "";
  olt["Loss of Signal"] = true;
  olt["Uptime"] = 0;
  olt["Max Round Trip Time"] = 250;
  olt["Shared Downstream Policer"] = true;
  olt["Write Stats Count"] = 0;
  olt["PON Speeds"] = ojson::array({"10Gbps/10Gbps"});
  olt["Campus Mode"] = false;
  s["OLT"] = std::move(olt);
  s["EPON"] = {{"Discovery Period", 0}, {"Encryption", "Disabled"}, {"Encryption Key Time", 65535},
               {"FEC", false},          {"Grant Spacing", 0},       {"Laser OFF", 0},
               {"Laser ON", 0},         {"MAC Address", ""},        {"Max Frame Size", 0},
               {"Sync Time", 0}};
  ojson gpon = ojson::object();
  gpon["Discovery Period"] = 0;
  gpon["Downstream FEC"] = false;
  gpon["Encryption"] = "Disabled";
  gpon["Encryption Key Time"] = 65535;
  gpon["Error Det Min Sample"] = 65535;
  gpon["Error Det Max Ratio"] = 65535;
  gpon["Error Det Min HEC Sample"] = 65535;
  gpon["Error Det Max HEC Ratio"] = 65535;
  gpon["Guard Time"] = 0;
  gpon["MAC Address"] = "";
  gpon["Max Frame Size"] = 0;
  gpon["PON ID"] = 0;
  // Four loops rather than one keep each group together: "Upstream FEC 0" to "Upstream FEC 3" come
  // first, then the four preambles, and so on. A single loop would interleave the groups and
  // change the key order.
  for (int n = 0; n < 4; ++n) gpon["Upstream FEC " + std::to_string(n)] = false;
  for (int n = 0; n < 4; ++n) gpon["Upstream Preamble " + std::to_string(n)] = 0;
  for (int n = 0; n < 4; ++n) gpon["Upstream Preamble Pattern " + std::to_string(n)] = "";
  for (int n = 0; n < 4; ++n) gpon["Upstream Delimiter " + std::to_string(n)] = "";
  gpon["Min ONU RX Level"] = 0;
  gpon["Max ONU RX Level"] = 0;
  gpon["Clear ONU RX Levels Count"] = 0;
  gpon["PON-TAG"] = "";
  s["GPON"] = std::move(gpon);
  s["LLDP"] = {{"Transmit", false}, {"Receive", true}};
  s["NNI"] = {{"MAC Address", ""},
              {"Mgmt Tpid", ""},
              {"Mgmt VLAN", 0},
              {"Max Frame Size", 0},
              {"Link Capture Tpid", 0},
              {"Link Capture VLAN", 0},
              {"Speed", "10Gbps"},
              {"Supported Speeds", ojson::array({"10Gbps/10Gbps"})}};
  s["ONU"] = {{"FW Upgrades", ojson::array()}, {"Max FW Upgrades", 0}, {"Realtime Stats", false}};
  s["ONUs"] = ojson::object();
  ojson states = ojson::object();
  for (const char* k : {"Disabled", "Deregistered", "Disallowed Admin", "Disallowed Error", "Disallowed Reg ID",
                        "Dying Gasp", "Registered", "Unspecified", "Unprovisioned"}) {
    states[k] = ojson::array();
  }
  s["ONU States"] = std::move(states);
  // Called at this point so that "Protection" lands between "ONU States" and "Alarm".
  get_dflt_olt_protection_state(s);
  s["Alarm"] = alarm_lists();
  s["STATS"] = {{"Last Drop Time", "UNKNOWN"}};
  ojson sw = ojson::object();
  for (const char* k : {"Chassis ID", "Port ID", "Port Description", "System Name", "System Description",
                        "IPv4 Address", "IPv6 Address"}) {
    sw[k] = "";
  }
  s["Switch"] = std::move(sw);
  s["Alarm History"] = alarm_history_counts();
  s["Cascading"] = {{"Mode", "Disabled"}, {"Status", "Disabled"}};
  return s;
}

ojson get_dflt_onu_uni_cfg() {
  ojson u = ojson::object();
  u["Max Frame Size"] = 2000;
  u["Duplex"] = "Auto";
  u["Speed"] = "Auto";
  u["Loopback"] = false;
  u["Enable"] = true;
  u["Broadcast Rate Limit"] = 200000;
  u["Learning Limit"] = 100;
  u["Loopback Type"] = "PHY";
  u["Clear Learning Count"] = 0;
  u["Encryption"] = "Off";
  u["Power Control"] = false;
  return u;
}

// Starts from the configuration defaults, overwrites four values and adds "State" and "ME ID", so
// 11 keys become 13. A key added to get_dflt_onu_uni_cfg therefore appears here too, with its
// configuration value unless it is reset below.
ojson get_dflt_onu_uni_state() {
  ojson u = get_dflt_onu_uni_cfg();
  u["Max Frame Size"] = 0;
  u["Duplex"] = "";
  u["Speed"] = "";
  u["Enable"] = false;
  u["State"] = "UNKNOWN";
  u["ME ID"] = 0;
  return u;
}

// DEF_MAX_SERVICES drives two loops that must cover the same numbers: with 8, "OLT-PON Service 0"
// to "7" under "STATS" and the sections "OLT-Service 0" to "7".
ojson get_dflt_onu_state() {
  ojson s = ojson::object();
  s["CNTL"] = {{"MAC Address", ""}, {"Version", ""}};
  s["OLT"] = {{"MAC Address", ""}, {"Reg Disallowed", false}};
  ojson stats = ojson::object();
  stats["OLT-OMCC"] = ojson::object();
  stats["OLT-Gather Stats Cycle"] = false;
  stats["ONU-Gather Stats Cycle"] = false;
  for (int n = 0; n < DEF_MAX_SERVICES; ++n) stats["OLT-PON Service " + std::to_string(n)] = ojson::object();
  s["STATS"] = std::move(stats);
  for (int n = 0; n < DEF_MAX_SERVICES; ++n) {
    // A new object on each pass is needed because the last statement of the loop moves it away.
    ojson svc = ojson::object();
    svc["Enable"] = false;
    svc["Service Reference"] = "";
    svc["NNI Network"] = ojson::array();
    svc["PON Network"] = ojson::array();
    svc["Internal Network"] = ojson::object();
    svc["US CoS Treatment"] = "copy";
    svc["US CoS Value"] = 0;
    svc["UNICAST ID"] = 65535;
    svc["PON FLOOD ID"] = 65535;
    svc["Filter"] = {{"DHCPv4", "pass"}, {"DHCPv6", "pass"}, {"EAPOL", "pass"}, {"PPPoE", "pass"}};
    svc["MAC Address"] = "00:00:00:00:00:00";
    s["OLT-Service " + std::to_string(n)] = std::move(svc);
  }
  ojson onu = ojson::object();
  onu["ONU-ALARM-CFG"] = "";
  onu["Boot CRC"] = "";
  onu["Boot Version"] = "";
  onu["CFG Read Failed"] = false;
  onu["CVID"] = 0;
  onu["DPoE Version"] = "";
  onu["FW Bank Files"] = ojson::array();
  onu["FW Bank Versions"] = ojson::array({"UNKNOWN", "UNKNOWN"});
  onu["FW Bank Ptr"] = 65535;
  onu["FW CRC"] = "";
  onu["FW Version"] = "UNKNOWN";
  onu["FW Upgrade Status"] = ojson::object();
  onu["MAC Address"] = "";
  onu["Manufacturer"] = "UNKNOWN";
  onu["Model"] = "UNKNOWN";
  onu["Reset Count"] = 0;
  onu["Serial Number"] = "UNKNOWN";
  onu["SRV-CFG"] = "Disabled";
  onu["Vendor"] = "";
  onu["Realtime Stats"] = false;
  onu["Expected Registration ID"] = "";
  onu["PHY Delay"] = 0;
  onu["Last Provisioning Time"] = "";
  onu["Write Stats Count"] = 0;
  onu["Reset BER Count"] = 0;
  onu["Registration Count"] = 0;
  onu["MIB Reset Count"] = 0;
  onu["MIB Reset on Reg"] = false;
  onu["Learning Age"] = 60;
  onu["Laser TX Disable Time"] = 0;
  onu["Laser TX Disable Count"] = 0;
  onu["Clear Learning Count"] = 0;
  s["ONU"] = std::move(onu);
  s["GPON"] = ojson::object();
  s["Alarm"] = alarm_lists();
  s["Alarm History"] = alarm_history_counts();
  s["UNI-ETH 1"] = get_dflt_onu_uni_state();
  return s;
}

// Also used for "STATS" in get_dflt_cntl_state, so a change here changes that state document as
// well.
ojson get_dflt_cntl_stats() {
  return {{"CNTL", ojson::object()}, {"SWI", ojson::object()}, {"OLT", ojson::object()}, {"ONU", ojson::object()}};
}

ojson get_dflt_olt_stats() {
  return {{"Time", ""},
          {"OLT-ENV", ojson::object()},
          {"OLT-NNI", ojson::object()},
          {"OLT-PON", ojson::object()},
          {"OLT-TEMP", ojson::object()}};
}

ojson get_dflt_onu_stats() { return {{"OLT-PON", ojson::object()}, {"ONU-PON", ojson::object()}}; }

}  // namespace veltrin
