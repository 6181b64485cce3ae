/*
 * Polls one OLT and folds the results into its state dictionary. olt_stats fills a default record
 * with counters, readings and ONU counts, derives rates from them and leaves the record in
 * olt_state["STATS"], where the next call finds the earlier counters and times it needs. On a
 * gather cycle the record also goes to the database and through the alarm check. olt_events works
 * through the OLT's event table: alarm events change the strings under olt_state["Alarm"] and the
 * alarm history, others are just logged. Values are read through helpers that turn missing or
 * mistyped ones into null or 0.
 */
#include "veltrin/devices/olt_stats.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "veltrin/devices/alarm_worker.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/olt_readout.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/alarms.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/olt_events.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

// Bits per second, like the constants below it. The two fixed EPON overheads add up to
// 1,602,822,580, so an idle EPON port already shows about 16 percent of its downstream capacity as
// used.
constexpr int64_t kOsEponCapacity = 10'312'500'000;
constexpr int64_t kOsGponCapacity = 10'000'000'000;
constexpr int64_t kOsFloodSlaCap = 10'000'000'000;
constexpr int64_t kOsEponTxFecOverhead = 1'290'322'580;
constexpr int64_t kOsEponTxFramingOverhead = 312'500'000;
// Without a previous clear the counters are taken as five minutes' worth.
constexpr int64_t kOsDefaultInterval = 300;

// Gives a shared null for a missing key or a parent that is not an object, so calls can be nested
// without checks in between. Otherwise the result refers into j and must not outlive it.
const json& os_child(const json& j, std::string_view key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// Counters and state values are whole numbers; a real one is taken whole.
int64_t os_num(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}
// A missing key, a null or a text reads as 0. Code that must tell absent from zero has to test the
// value itself first.
int64_t os_int(const json& j, std::string_view key) { return os_num(os_child(j, key)); }

// a / b rounded to the nearest whole number, halves to even; a >= 0, b > 0.
int64_t os_div_round_even(int64_t a, int64_t b) {
  // For 5 / 2 the remainder is exactly half and the quotient 2 is even, so the result is 2. For 7
  // / 2 the quotient 3 is odd and becomes 4.
  int64_t q = a / b;
  const int64_t r = a % b;
  if (2 * r > b || (2 * r == b && (q % 2) != 0)) ++q;
  return q;
}

// An unreadable value becomes null in the record, whereas os_scaled gives 0.
json os_reading(const common::ReadResult& r) { return r.has_value() ? r.value() : json(); }

// A reading in thousandths scaled to units; 0 when unreadable.
json os_scaled(const common::ReadResult& r) {
  if (!r.has_value() || !r.value().is_number()) return 0;
  // A reading of 3300 becomes 3.3.
  return r.value().get<double>() / 1000.0;
}

// The mode in the state wins if it is one of the two known names; otherwise the device is asked.
// An empty result means that neither gave one. Callers treat a mode other than "EPON" as GPON.
std::string os_pon_mode(DevOlt& olt, const json& olt_state) {
  const json& m = os_child(os_child(olt_state, "OLT"), "PON Mode");
  if (m.is_string() && (m == "EPON" || m == "GPON")) return m.get<std::string>();
  const common::ReadResult r = olt.getPonMode();
  return r.has_value() && r.value().is_string() ? r.value().get<std::string>() : std::string();
}

// The names must match the counter keys exactly. They are checked in this order, and the first one
// missing is the one named in the warning.
constexpr std::array<const char*, 9> kOsCommonPonFields = {
    "RX Frames Green",        "RX Total Octets",            "RX FEC Good Blocks",
    "RX FEC Corrected Blocks", "RX FEC Uncorrectable Blocks", "RX MPCP/PLOAM",
    "TX Frames Green",        "TX Total Octets",            "TX MPCP/PLOAM"};
constexpr std::array<const char*, 3> kOsEponPonFields = {"RX REPORTs", "TX Grant UPS Tq", "TX GATEs"};
// "Discovery Period" and "FEC" are used by the EPON calculation too but are not required: a
// missing period adds no discovery bits, and a missing "FEC" counts as off.
constexpr std::array<const char*, 4> kOsEponStateFields = {"Grant Spacing", "Laser ON", "Laser OFF", "Sync Time"};
constexpr std::array<const char*, 5> kOsGponPonFields = {"RX Idle Octets", "RX Good BIP Blocks",
                                                       "RX Errored BIP Blocks", "TX Bandwidth Reqs",
                                                       "TX Idle Octets"};
constexpr std::array<const char*, 2> kOsGponStateFields = {"Guard Time", "Upstream Preamble 0"};

void os_skip_warning(DevOlt& olt, std::string_view field) {
  LOG_WARN("OLT {}  Statistics calculations skipped, as required field {} is missing", olt.address(), field);
}

// The interval T in seconds the cleared-on-read counters cover.
int64_t os_interval(const json& olt_state) {
  // Both times are in milliseconds: 900000 - 600400 = 299600 gives 300 seconds. A "Last Drop Time"
  // of "UNKNOWN" is not a number and selects the default.
  const json& up = os_child(os_child(olt_state, "OLT"), "Uptime");
  const json& drop = os_child(os_child(olt_state, "STATS"), "Last Drop Time");
  if (!up.is_number() || !drop.is_number()) return kOsDefaultInterval;
  const int64_t diff = os_num(up) - os_num(drop);
  // The uptime starts again when the OLT restarts, which can put it below the stored drop time.
  if (diff <= 0) return kOsDefaultInterval;
  const int64_t t = os_div_round_even(diff, 1000);
  // A difference of up to 500 ms rounds to 0. The default replaces it, so the result is at least 1
  // and callers can divide by it.
  return t > 0 ? t : kOsDefaultInterval;
}

// A total above the capacity is cut to it, so the utilisation stops at 100 and the free rate does
// not go negative. For example, 2,500,000,000 of 10,000,000,000 gives 25 percent used and
// 7,500,000,000 free.
void os_totals(json& pon, std::string_view dir, int64_t total, int64_t capacity) {
  const std::string p = std::string(dir) + " BW Total ";
  if (total > capacity) {
    pon[p + "Used bps"] = capacity;
    pon[p + "Util"] = 100;
    pon[p + "Free bps"] = 0;
  } else {
    pon[p + "Used bps"] = total;
    pon[p + "Util"] = os_div_round_even(100 * total, capacity);
    pon[p + "Free bps"] = capacity - total;
  }
}

void os_epon_bandwidth(json& pon, const json& epon, int64_t t) {
  const int64_t fec = os_int(pon, "RX FEC Good Blocks") + os_int(pon, "RX FEC Corrected Blocks") +
                      os_int(pon, "RX FEC Uncorrectable Blocks");
  // Upstream.
  const int64_t ether = (os_int(pon, "RX Frames Green") * 20 + os_int(pon, "RX Total Octets")) * 8;
  // Each FEC block counts as 2046 bits, 256 of them parity, so 1000 blocks give 256,000 parity
  // bits out of 2,046,000.
  const int64_t fec_parity = 256 * fec;
  const int64_t fec_total = 2046 * fec;
  const int64_t mpcp = os_int(pon, "RX MPCP/PLOAM") * 84 * 8;
  const int64_t report = os_int(pon, "RX REPORTs") * 84 * 8;
  const int64_t period = os_int(epon, "Discovery Period");
  // The zero check prevents a division by zero. With a period of 1000 and 300 seconds the result
  // is 773,437 bits, the fraction being cut off.
  const int64_t discovery =
      period == 0 ? 0 : static_cast<int64_t>(2578125.0 * static_cast<double>(t) / static_cast<double>(period));
  const int64_t grant = os_int(pon, "TX Grant UPS Tq") * 160;
  // The cost is per GATE sent: if the four state fields add up to 62, each one costs 160 * 64 =
  // 10,240 bits.
  const int64_t burst_phy = os_int(pon, "TX GATEs") * 160 *
                            (2 + os_int(epon, "Grant Spacing") + os_int(epon, "Laser ON") +
                             os_int(epon, "Laser OFF") + os_int(epon, "Sync Time"));
  // One thirty-third of the Ethernet bits: the 64b/66b line coding.
  const int64_t burst_framing = static_cast<int64_t>(static_cast<double>(ether) * 0.030303030303030304);
  const int64_t granted = (grant + discovery) / t;
  pon["RX BW Granted bps"] = granted;
  pon["RX BW Overhead FEC bps"] = fec_parity / t;
  pon["RX BW Overhead Burst bps"] = (burst_phy + burst_framing) / t;
  // The bits are added up before the division, so the separately rounded rates can sum to slightly
  // less than this. REPORT, MPCP and discovery bits appear here but not in the FEC and burst
  // figures.
  pon["RX BW Overhead Total bps"] = (fec_parity + report + mpcp + discovery + burst_phy + burst_framing) / t;
  pon["RX BW Ethernet Rate bps"] = ether / t;
  const json& fec_on = os_child(epon, "FEC");
  // With FEC on, the used rate is built from the FEC blocks received plus burst and discovery
  // cost; otherwise the granted rate stands in for it.
  const int64_t rx_total = fec_on.is_boolean() && fec_on.get<bool>() ? (fec_total + burst_phy + discovery) / t : granted;
  os_totals(pon, "RX", rx_total, kOsEponCapacity);

  // Downstream.
  const int64_t tx_ether = (os_int(pon, "TX Frames Green") * 20 + os_int(pon, "TX Total Octets")) * 8;
  const int64_t tx_mpcp = os_int(pon, "TX MPCP/PLOAM") * 84 * 8;
  const int64_t gate = os_int(pon, "TX GATEs") * 84 * 8;
  // The two constants are rates already, so just the counted GATE and MPCP bits are divided by the
  // interval.
  const int64_t tx_overhead = kOsEponTxFecOverhead + kOsEponTxFramingOverhead + (gate + tx_mpcp) / t;
  pon["TX BW Overhead FEC bps"] = kOsEponTxFecOverhead;
  pon["TX BW Overhead Framing bps"] = kOsEponTxFramingOverhead;
  pon["TX BW Overhead Total bps"] = tx_overhead;
  pon["TX BW Ethernet Rate bps"] = tx_ether / t;
  os_totals(pon, "TX", tx_ether / t + tx_overhead, kOsEponCapacity);
}

void os_gpon_bandwidth(json& pon, const json& gpon, int64_t t) {
  const int64_t fec = os_int(pon, "RX FEC Good Blocks") + os_int(pon, "RX FEC Corrected Blocks") +
                      os_int(pon, "RX FEC Uncorrectable Blocks");
  // Upstream.
  const int64_t data = (os_int(pon, "RX Frames Green") * 8 + os_int(pon, "RX Total Octets")) * 8;
  // Counts 20 extra bytes per frame where data counts 8. This one is only reported as the Ethernet
  // rate; data goes into the used total.
  const int64_t ether = (os_int(pon, "RX Frames Green") * 20 + os_int(pon, "RX Total Octets")) * 8;
  const int64_t fec_parity = 256 * fec;
  const int64_t ploam = os_int(pon, "RX MPCP/PLOAM") * 48 * 8;
  const int64_t period = os_int(gpon, "Discovery Period");
  // Integer arithmetic that multiplies first to keep precision: 300 seconds and a period of 1000
  // give 750,000 bits. A period of 0 or a missing one adds nothing.
  const int64_t discovery = period == 0 ? 0 : 2'500'000 * t / period;
  const int64_t idle = os_int(pon, "RX Idle Octets") * 8;
  // Each BIP block, good or errored, is charged as one burst.
  const int64_t bursts = os_int(pon, "RX Good BIP Blocks") + os_int(pon, "RX Errored BIP Blocks");
  const int64_t burst_phy = bursts * 128 * (os_int(gpon, "Guard Time") + os_int(gpon, "Upstream Preamble 0"));
  const int64_t burst_framing = bursts * 96;
  // Idle octets count as overhead and so as used bandwidth, which means that a granted but
  // unfilled burst raises the utilisation.
  const int64_t rx_overhead = (fec_parity + ploam + burst_phy + burst_framing + idle + discovery) / t;
  pon["RX BW Overhead FEC bps"] = fec_parity / t;
  pon["RX BW Overhead Burst bps"] = (burst_phy + burst_framing + idle) / t;
  pon["RX BW Overhead Total bps"] = rx_overhead;
  pon["RX BW Packet Used bps"] = data / t;
  pon["RX BW Ethernet Rate bps"] = ether / t;
  os_totals(pon, "RX", data / t + rx_overhead, kOsGponCapacity);

  // Downstream.
  const int64_t tx_data = (os_int(pon, "TX Frames Green") * 8 + os_int(pon, "TX Total Octets")) * 8;
  const int64_t tx_ether = (os_int(pon, "TX Frames Green") * 20 + os_int(pon, "TX Total Octets")) * 8;
  // Grows with the interval because it is divided by t again below, which makes it a constant
  // 1,284,096,000 bps. The framing works the same way and gives 2,048,000 bps before the map bits.
  const int64_t tx_fec_parity = 256 * 5'016'000 * t;
  const int64_t tx_ploam = os_int(pon, "TX MPCP/PLOAM") * 48 * 8;
  const int64_t framing = 8000 * t * 32 * 8;
  const int64_t map = 64 * os_int(pon, "TX Bandwidth Reqs");
  const int64_t framing_rate = (framing + map) / t;
  const int64_t tx_overhead = framing_rate + (tx_fec_parity + tx_ploam) / t;
  pon["TX BW Overhead FEC bps"] = tx_fec_parity / t;
  pon["TX BW Overhead Framing bps"] = framing_rate;
  pon["TX BW Overhead Total bps"] = tx_overhead;
  pon["TX BW Packet Used bps"] = tx_data / t;
  pon["TX BW Ethernet Rate bps"] = tx_ether / t;
  os_totals(pon, "TX", tx_data / t + tx_overhead, kOsGponCapacity);
}

void os_onu_counts(json& pon, const json& olt_state) {
  const json& states = os_child(olt_state, "ONU States");
  // A list that is missing from the state counts as 0.
  auto n = [&](std::string_view k) -> int64_t {
    const json& l = os_child(states, k);
    return l.is_array() ? static_cast<int64_t>(l.size()) : 0;
  };
  int64_t total = 0;
  if (states.is_object())
    for (const auto& [k, v] : states.items())
      if (v.is_array()) total += static_cast<int64_t>(v.size());
  // Adds up all the lists in the section, also those that no other count names, so it can exceed
  // the sum of the online, offline and unprovisioned ONUs. Unspecified ONUs count both as online
  // and as uninventoried.
  pon["Total ONUs Count"] = total;
  pon["Online ONUs Count"] = n("Registered") + n("Unspecified");
  pon["Uninventoried ONUs Count"] = n("Unspecified");
  pon["Offline ONUs Count"] = n("Deregistered") + n("Disabled") + n("Disallowed Admin") + n("Disallowed Error") +
                              n("Disallowed Reg ID") + n("Dying Gasp");
  pon["Unprovisioned ONUs Count"] = n("Unprovisioned");
}

// ---- Events ----

std::string os_upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Strings come out without quotes and other values as JSON text, so the flood id 1920 becomes
// "1920" in a record name.
std::string os_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// An "Alarm" entry of the alarm type: "OLT:" + type alone or followed by
// " -" and its details.
bool os_is_alarm_of(const json& entry, const std::string& prefix) {
  if (!entry.is_string()) return false;
  const std::string& s = entry.get_ref<const std::string&>();
  if (s.compare(0, prefix.size(), prefix) != 0) return false;
  // Checking what follows the prefix keeps a type from matching a longer one that starts with the
  // same letters: "OLT:Temp" must not match "OLT:TempHigh".
  return s.size() == prefix.size() || s.compare(prefix.size(), 2, " -") == 0;
}

std::string os_switchover_time(const json& ts) {
  const double secs = ts.is_number() ? ts.get<double>() : 0.0;
  // The cast cuts towards zero, so adding or subtracting one half first rounds to the nearest
  // microsecond. A timestamp that is not a number counts as 0 seconds.
  const auto us = std::chrono::microseconds(static_cast<int64_t>(secs * 1e6 + (secs >= 0 ? 0.5 : -0.5)));
  return common::utc_text(common::Clock::wall_time(std::chrono::duration_cast<common::Clock::duration>(us)),
                          common::Fraction::Always);
}

void os_log_event(DevOlt& olt, ControllerAttrs& attrs, const std::string& text) {
  attrs.get_db().log_update("OLT", "6-INFO", olt.address(), "OLT EVENT :  " + text);
  LOG_INFO("OLT {}  Event received: {}", olt.address(), text);
}

// Writes the alarm to the database log and the controller log in either case. The history is
// optional because one string of a type can clear while another is still listed.
void os_report_alarm(DevOlt& olt, json& olt_state, json& history, ControllerAttrs& attrs,
                     const std::string& alarm_type, const std::string& severity, const std::string& text,
                     bool raised, bool update_history) {
  const std::string mac = olt.address();
  const char* on_off = raised ? "ON" : "OFF";
  attrs.get_db().log_update("OLT", severity, mac, fmt::format("ALARM {}: {}", on_off, text));
  LOG_NOTICE("{} {}  {} ALARM {}: {}", "OLT", mac, severity, on_off, text);
  if (!update_history) return;
  const json entry = alarm_create_hist_entry(alarm_type, "", "", severity, text, "OLT");
  update_alarm_history(attrs.clock(), "OLT", mac, olt_state, history, entry, raised);
}

void os_alarm_event(DevOlt& olt, json& olt_state, const json& olt_alarm_cfg, json& history, ControllerAttrs& attrs,
                    const OltAlarm& alarm, const json& event) {
  const std::string& type = alarm.alarm_type();
  // Rules are looked up by alarm type. Without one the severity is "1-ALERT" and the alarm is not
  // suppressed.
  const json& rule = os_child(olt_alarm_cfg, type);
  std::string severity = "1-ALERT";
  if (const json& s = os_child(rule, "Severity"); s.is_string()) severity = s.get<std::string>();
  const json& sup = os_child(rule, "Suppress");
  const bool suppress = sup.is_boolean() ? sup.get<bool>() : false;
  // Checks the configured text before it is upper-cased, and before the suppress flag, so a bad
  // severity is reported for a suppressed alarm as well.
  if (!is_valid_alarm_severity(severity)) {
    LOG_ERROR("OLT {} Alarm {}  Severity {} is not supported", olt.address(), type, severity);
    return;
  }
  if (suppress) return;
  severity = os_upper(severity);

  const std::optional<std::string> state = alarm.get_alarm_state(event);
  const std::string event_text = os_text(os_child(event, "text"));
  // An event without an on or off state is logged as a plain event. Returning here, ahead of the
  // lists, keeps such events from creating an empty "Alarm" section.
  if (!state) {
    os_log_event(olt, attrs, event_text);
    return;
  }
  json& lists = olt_state["Alarm"];
  if (!lists.is_object()) lists = json::object();
  json& list = lists[severity];
  if (!list.is_array()) list = json::array();

  // An alarm without a type name is identified by its event text instead.
  const std::string type_prefix = "OLT:" + (type.empty() ? event_text : type);
  const std::string text = alarm.get_alarm_state_text(event);
  // One string per alarm and severity, so a changed detail replaces the
  // string and a clear leaves none behind. The OLT raises and clears the
  // high and low level of an environmental reading as separate flags (a
  // change from high to low arrives as "low raised", then "high cleared"),
  // so there the level is part of the alarm.
  const bool by_level = dynamic_cast<const OltEnvAlarm*>(&alarm) != nullptr;
  auto same_alarm = [&](const json& e) {
    if (!by_level) return os_is_alarm_of(e, type_prefix);
    return e.is_string() && e.get_ref<const std::string&>() == text;
  };
  // Rebuilds the list without this alarm's strings and remembers where the first one stood. The
  // index counts kept entries: from [a, X1, b, X2] it makes [a, b] with first = 1, so the new text
  // goes between a and b.
  json kept = json::array();
  std::optional<size_t> first;
  for (const json& e : list) {
    if (same_alarm(e)) {
      if (!first) first = kept.size();
      continue;
    }
    kept.push_back(e);
  }
  if (*state == "ON") {
    if (first)
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*first), text);
    else
      kept.push_back(text);
    // Stored before os_report_alarm gets olt_state, because list refers into that same dictionary
    // and is not used afterwards.
    list = std::move(kept);
    // Cuts off the four characters of the "OLT:" prefix that the list strings carry.
    os_report_alarm(olt, olt_state, history, attrs, type, severity, text.substr(4), true, true);
    return;
  }
  // Clearing an alarm that is not listed under this severity does nothing, so repeated clears add
  // no log lines.
  if (!first) return;
  // The history keeps one entry per alarm type: it clears with the last
  // string of the type.
  bool type_still_listed = false;
  // When an environmental reading goes from high to low, "low" is already listed as "high" clears.
  // The "high" string goes, but the history entry stays until "low" clears as well.
  for (const json& e : kept) type_still_listed = type_still_listed || os_is_alarm_of(e, type_prefix);
  list = std::move(kept);
  os_report_alarm(olt, olt_state, history, attrs, type, severity, type.empty() ? event_text : type, false,
                  !type_still_listed);
}

}  // namespace

// Must pass before the bandwidth functions run: they read a missing counter as 0 and would give
// plausible but wrong rates. The checks stop at the first gap, so there is at most one warning per
// call.
bool _chk_required_stats_fields(DevOlt& olt, const json& olt_state, const json& stats) {
  const std::string mode = os_pon_mode(olt, olt_state);
  if (mode.empty()) {
    os_skip_warning(olt, "PON Mode");
    return false;
  }
  const json& pon = os_child(stats, "OLT-PON");
  auto counters = [&](const auto& names) {
    for (const char* n : names)
      if (!os_child(pon, n).is_number()) {
        os_skip_warning(olt, n);
        return false;
      }
    return true;
  };
  // The state keeps its PON timing fields in a section named after the mode, such as
  // olt_state["GPON"].
  const json& section = os_child(olt_state, mode);
  auto state_fields = [&](const auto& names) {
    for (const char* n : names)
      if (!os_child(section, n).is_number()) {
        os_skip_warning(olt, n);
        return false;
      }
    return true;
  };
  if (!counters(kOsCommonPonFields)) return false;
  if (mode == "EPON") return counters(kOsEponPonFields) && state_fields(kOsEponStateFields);
  return counters(kOsGponPonFields) && state_fields(kOsGponStateFields);
}

void _calc_flood_data_rate(const json& olt_state, const std::string& record_name, DevFloodingLink& link,
                           json& stats, const json& uptime) {
  json& rec = stats[record_name];
  if (!rec.is_object()) rec = json::object();
  const json& prev_stats = os_child(olt_state, "STATS");
  const json& prev = os_child(prev_stats, record_name);

  // Stays empty when the previous record has no octet count to compare with, and is then reported
  // as "UNKNOWN", which is different from a measured rate of 0.
  std::optional<int64_t> rate;
  if (prev.is_object() && prev.contains("TX Total Octets")) {
    int64_t bytes = os_int(rec, "TX Total Octets");
    int64_t frames = os_int(rec, "TX Frames Green");
    const json& was_cycle = os_child(prev_stats, "OLT-Gather Stats Cycle");
    // Counters not cleared at the previous read still hold what it counted.
    if (!(was_cycle.is_boolean() && was_cycle.get<bool>())) {
      bytes -= os_int(prev, "TX Total Octets");
      frames -= os_int(prev, "TX Frames Green");
    }
    // With 1,000,000 bytes in 1000 frames over 10,000 ms, 20 bytes per frame bring the count to
    // 1,020,000 and the rate to 816,000 bps.
    bytes += 20 * frames;
    const json& prev_up = os_child(prev, "Uptime");
    const int64_t interval = uptime.is_number() && prev_up.is_number()
                                 ? os_num(uptime) - os_num(prev_up)
                                 : 0;
    // Counters or an uptime that went backwards give a rate of 0, as does a missing uptime. This
    // also keeps the division below from dividing by zero.
    if (bytes < 1 || interval <= 0) {
      rate = 0;
    } else {
      const int64_t r = bytes * 8 * 1000 / interval;
      // Traffic too slow for a whole bit per second is shown as 1, so that 0 keeps meaning no
      // traffic.
      rate = r < 1 ? 1 : r;
    }
  }
  rec["TX Rate bps"] = rate ? json(*rate) : json("UNKNOWN");

  const common::ReadResult sla = link.getDownstreamSla();
  const json& g = os_child(sla.value(), "Guaranteed");
  const json& b = os_child(sla.value(), "Best Effort");
  if (!g.is_number() || !b.is_number()) {
    for (const char* k : {"TX BW Guaranteed SLA bps", "TX BW Best Effort SLA bps", "TX BW Total SLA bps",
                          "TX BW Guaranteed SLA Util", "TX BW Best Effort SLA Util", "TX BW Total SLA Util"})
      rec[k] = "UNKNOWN";
    return;
  }
  // The link's SLA values are multiplied by 1000 to get bits per second.
  const int64_t guar = os_num(g) * 1000;
  const int64_t best = os_num(b) * 1000;
  const int64_t total = guar + best > kOsFloodSlaCap ? kOsFloodSlaCap : guar + best;
  rec["TX BW Guaranteed SLA bps"] = guar;
  rec["TX BW Best Effort SLA bps"] = best;
  rec["TX BW Total SLA bps"] = total;
  if (!rate) {
    for (const char* k : {"TX BW Guaranteed SLA Util", "TX BW Best Effort SLA Util", "TX BW Total SLA Util"})
      rec[k] = "UNKNOWN";
    return;
  }
  const int64_t r = *rate;
  // Traffic fills the guaranteed share first and best effort gets the rest. With 100 Mbps
  // guaranteed, 50 Mbps best effort and a rate of 120 Mbps, the three values are 100, 40 and 80
  // percent. An SLA of 0 gives 0 instead of a division by zero.
  rec["TX BW Guaranteed SLA Util"] = guar == 0 ? 0 : r > guar ? 100 : os_div_round_even(r * 100, guar);
  rec["TX BW Best Effort SLA Util"] = best == 0 || r < guar ? 0 : os_div_round_even((r - guar) * 100, best);
  rec["TX BW Total SLA Util"] = total == 0 ? 0 : os_div_round_even(r * 100, total);
}

void olt_stats(DevOlt& olt, json& olt_state, const json& alarm_cfg, bool gather_stats_cycle, json& history,
               ControllerAttrs& attrs) {
  const std::string mac = olt.address();
  json stats = get_dflt_olt_stats();

  // 1. Port counters, zeroes kept.
  if (auto nni = olt.getNniPort()) {
    // On a gather cycle the read also clears the counters, so the flag is kept in the record for
    // the next call. With no port or no usable answer the default section stays.
    json c = nni->getAllCounters(false, gather_stats_cycle);
    if (c.is_object()) stats["OLT-NNI"] = std::move(c);
  }
  if (auto pon = olt.getPonPort()) {
    json c = pon->getAllCounters(false, gather_stats_cycle);
    if (c.is_object()) stats["OLT-PON"] = std::move(c);
  }
  // References into stats hold only until a key is added to it.
  json& pon = stats["OLT-PON"];

  // 2. Readings; the 25G model does not answer them.
  json& temp = stats["OLT-TEMP"];
  json& env = stats["OLT-ENV"];
  if (is_25g_olt(olt_state)) {
    temp["ASIC"] = nullptr;
    temp["XCVR"] = nullptr;
    temp["LASER"] = nullptr;
    env["Voltage"] = 0;
    env["Transmit Bias"] = 0;
    env["Current"] = 0;
    pon["RX Optical Level Idle"] = nullptr;
    pon["TX Optical Level"] = nullptr;
  } else {
    temp["ASIC"] = os_reading(olt.getAsicTemperature());
    temp["XCVR"] = os_reading(olt.getTransceiverTemperature());
    temp["LASER"] = os_reading(olt.getLaserTemperature());
    env["Voltage"] = os_scaled(olt.getVcc());
    env["Transmit Bias"] = os_scaled(olt.getTransmitBias());
    env["Current"] = os_scaled(olt.getTecCurrent());
    pon["RX Optical Level Idle"] = os_reading(olt.getReceivePowerIdle());
    pon["TX Optical Level"] = os_reading(olt.getTransmitPower());
  }

  // 3. ONU counts.
  os_onu_counts(pon, olt_state);

  // 4. The fields the calculations need.
  if (!_chk_required_stats_fields(olt, olt_state, stats)) return;

  // 5. Uptime.
  const common::ReadResult up = olt.getUptime();
  // Like a missing field above, this ends the call before "STATS" is replaced, so the state keeps
  // its previous record.
  if (!up.has_value() || !up.value().is_number()) {
    os_skip_warning(olt, "Uptime");
    return;
  }
  const json uptime = up.value();

  // 6. Flooding links of the state's networks.
  const json& networks = os_child(olt_state, "NNI Networks");
  if (networks.is_array()) {
    for (const json& net : networks) {
      auto link = olt.getNetworkFloodingLink(net);
      // A network without a flooding link, or whose flood id cannot be read, gets no record.
      if (!link) continue;
      const common::ReadResult id = link->floodId();
      if (!id.has_value()) continue;
      // The name has to be the same on each call, since the rate calculation finds the previous
      // record by it.
      const std::string name = "OLT-PON Flood ID " + os_text(id.value());
      json rec = link->getAllCounters(false, gather_stats_cycle);
      if (!rec.is_object()) rec = json::object();
      const json& tag = os_child(net, "TAG MATCH");
      rec["NNI Network"] = json::array({tag.is_string() ? tag : json("sx.cx.cx")});
      stats[name] = std::move(rec);
      _calc_flood_data_rate(olt_state, name, *link, stats, uptime);
      // Kept for the next call, which measures its interval from here. The record is looked up by
      // name because rec was moved from.
      stats[name]["Uptime"] = uptime;
    }
  }

  // 7-8. Bandwidths over the interval.
  const int64_t t = os_interval(olt_state);
  // The flood records have added keys to stats, which can move its entries, so "OLT-PON" is looked
  // up afresh instead of using pon.
  if (os_pon_mode(olt, olt_state) == "EPON")
    os_epon_bandwidth(stats["OLT-PON"], os_child(olt_state, "EPON"), t);
  else
    os_gpon_bandwidth(stats["OLT-PON"], os_child(olt_state, "GPON"), t);

  // 9. The record and its alarms.
  if (gather_stats_cycle) {
    // Stored before the two bookkeeping keys are added below, so the database record goes out
    // without them.
    attrs.get_db().db_put_stats("OLT", mac, stats);
    const json alarms = alarm_check("OLT", mac, stats, "STATS", os_child(alarm_cfg, "STATS"));
    const AlarmEnv aenv{attrs.get_db(), attrs.clock(), attrs.get_version()};
    alarm_update(aenv, "OLT", mac, olt_state, alarms, "STATS", history);
  }

  // 10. The state's copy.
  stats["OLT-Gather Stats Cycle"] = gather_stats_cycle;
  if (gather_stats_cycle) {
    // Takes the uptime from the state and not the one just read, because os_interval later
    // subtracts this from the state's uptime.
    stats["Last Drop Time"] = os_child(os_child(olt_state, "OLT"), "Uptime");
  } else {
    const json& prev = os_child(os_child(olt_state, "STATS"), "Last Drop Time");
    // The counters were not cleared, so they still run from the earlier drop and its time is
    // carried over. Until a first drop the value is "UNKNOWN", which makes os_interval use its
    // default.
    stats["Last Drop Time"] = prev.is_null() ? json("UNKNOWN") : prev;
  }
  stats.erase("_id");
  stats.erase("Time");
  // Comes last because the steps above still read the previous record.
  olt_state["STATS"] = std::move(stats);
}

void olt_events(DevOlt& olt, json& olt_state, const json& olt_alarm_cfg, json& history, ControllerAttrs& attrs) {
  olt.processEvents();
  const json table = olt.getEventTable(true);
  if (!table.is_array()) return;
  for (const json& event : table) {
    // The table names its event types by number.
    const json& t = os_child(event, "type");
    // A negative number would turn into a large valid-looking one in the unsigned cast below, so
    // it is dropped here.
    if (!t.is_number_integer() || t.get<int64_t>() < 0) continue;
    const auto name = wuro::EventTypeEnum.find(static_cast<std::uint32_t>(t.get<int64_t>()));
    if (!name) continue;
    const std::string type(*name);
    if (type == "PonProtectionModeChange" || type == "CascadingOperStateChange") {
      if (type == "PonProtectionModeChange") {
        // Uses find so that a state without a "Protection" section does not gain one. The event is
        // logged either way.
        auto p = olt_state.find("Protection");
        if (p != olt_state.end() && p->is_object())
          (*p)["Last Switchover"] = {{"Time", os_switchover_time(os_child(event, "timestamp"))},
                                     {"Type", "Automatic"}};
      }
      os_log_event(olt, attrs, os_text(os_child(event, "text")));
      continue;
    }
    // Types without an alarm definition are passed over without a log line.
    if (const OltAlarm* alarm = olt_alarms(type))
      os_alarm_event(olt, olt_state, olt_alarm_cfg, history, attrs, *alarm, event);
  }
}

}  // namespace veltrin
