#pragma once
// The defaults the controller starts from: the default configuration
// documents (read once per process and cached), the skeletons of the state
// documents and statistics records, and the named default constants.
// get_default_config: any thread (one lock around its cache). The skeleton
// builders share nothing: any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace veltrin {

inline constexpr int DFLT_RT_STATS_INTERVAL_SECS = 1;
inline constexpr int DFLT_MIB_UPLOAD_INTERVAL_MINS = 60;
inline constexpr int PURGE_PERIOD_MINS = 60;
inline constexpr int DFLT_NUM_OLT_THREADS = 48;
inline constexpr int DFLT_TOGGLE_DISABLED_SECS = 65535;
inline constexpr int DEF_MAX_SERVICES = 8;
inline constexpr std::string_view DFLT_10G_BURST_PREAMBLE = "946102fc66ed2717";
inline constexpr std::string_view DFLT_10G_BURST_DELIMITER = "4b63e1acaf916360";
// The PON-TAG an XGS-PON OLT holds until one is configured: 8 zero bytes.
inline constexpr std::string_view DFLT_10G_XGS_PON_TAG = "0000000000000000";

// ONU firmware-upgrade tuning used when "ONU-CFG" lacks the key.
struct OmciFwUpgDflts {
  static constexpr int MAX_WINDOW_SIZE = 64;  // "GPON FW Upgrade"."Max Window Size", sections
  static constexpr int BACKOFF_DIVISOR = 2;
  static constexpr int BACKOFF_DELAY_S = 5;  // seconds; the download takes milliseconds
  static constexpr int MAX_RETRIES = 4;
  static constexpr int END_TIMEOUT = 0;  // 0: the download's own default
  static constexpr int RSP_TIMEOUT = 3;  // seconds
  static constexpr std::string_view DOWNLOAD_FORMAT = "Baseline OMCI";
};
struct DpoeFwUpgDflts {
  static constexpr int FINAL_ACK_TIMEOUT = 60;  // "EPON FW Upgrade"."Final Ack Timeout", seconds
};

// The init-file type: get_default_config gives the init defaults for it.
inline constexpr std::string_view kInitDefaultType = "VeltrinInit";

// A new copy of the default document of cfg_type ("OLT-Default-CFG", with or
// without ".json"): the file of that name in database_dir when there is one,
// else the document shipped with the program. A top-level section's "CFG
// Version" (the device section: "CNTL", "OLT", ...) becomes `version`. An
// empty object when there is none or
// it cannot be read; that is not cached, so the next call tries again.
nlohmann::ordered_json get_default_config(std::string_view cfg_type, std::string_view version,
                                          const std::string& database_dir);

// Forgets every cached default document (tests; a process reads each once).
void clear_default_config_cache();

nlohmann::ordered_json get_dflt_cntl_state();
nlohmann::ordered_json get_dflt_olt_state();
nlohmann::ordered_json get_dflt_onu_state();
nlohmann::ordered_json get_dflt_onu_uni_cfg();
nlohmann::ordered_json get_dflt_onu_uni_state();
nlohmann::ordered_json get_dflt_cntl_stats();
nlohmann::ordered_json get_dflt_olt_stats();
nlohmann::ordered_json get_dflt_onu_stats();
// Replaces the "Protection" section of an OLT state with the default one.
void get_dflt_olt_protection_state(nlohmann::ordered_json& olt_state);

}  // namespace veltrin
