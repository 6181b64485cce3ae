/*
 * Turns rule documents into alarm strings, keeps those strings by severity in a device's state
 * document, and maintains a history with raise, clear and acknowledge details. alarm_check builds
 * the strings, alarm_update compares them with the previous set, and the differences go to
 * alarm_history_update, which adds, raises and clears entries. Work can also be described as a
 * JSON entry for a queue; several functions do the work directly when no queue is given. State and
 * history belong to the caller and are changed in place, so a reference into them can go stale
 * once a member or entry is added.
 */
#include "veltrin/utils/alarms.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "common/dict_utils.h"
#include "common/time_text.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/collections_rules.h"

namespace veltrin {

namespace {

using json = nlohmann::ordered_json;
using common::member;
using common::section;

constexpr int64_t kAlarmIdMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kAlarmSecsPerDay = 86400;

// Changes ASCII letters only and ignores the locale, so the severity keys come out the same on
// every system.
std::string alarm_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The form stored in the "Time ..." fields of a history entry. hdl_purge_old_alarms reads it back
// with parse_utc_text, so the two have to stay compatible.
std::string alarm_now_text(const common::Clock& clock) {
  return common::utc_now_text(clock, common::Fraction::Always);
}

// Anything that is not a string, a missing member included, gives the default, so callers can read
// optional fields without checking the type first.
std::string alarm_text_of(const json& v, std::string_view dflt = "") {
  return v.is_string() ? v.get<std::string>() : std::string(dflt);
}

// Truthiness of a document value: null, zero, false and empty are false.
bool alarm_truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Booleans take part in numeric comparisons as 0 and 1.
bool alarm_numeric(const json& v) { return v.is_number() || v.is_boolean(); }

// -1, 0 or 1; exact for integers of either sign.
int alarm_num_cmp(const json& a, const json& b) {
  // ok reports whether the value is an integer or a boolean. Only a pair of those is compared as
  // integers; 5 against 5.0 is decided by the long double comparison at the end.
  auto as_int = [](const json& v, bool& ok) -> long double {
    ok = true;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
    ok = false;
    return static_cast<long double>(v.get<double>());
  };
  bool ia = false, ib = false;
  const long double x = as_int(a, ia);
  const long double y = as_int(b, ib);
  if (ia && ib) {
    // long double holds every 64-bit integer exactly on x86-64; compare the
    // integers themselves anyway so no platform loses the last digit.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const bool an = a.is_number_integer() && a.get<int64_t>() < 0;
      const bool bn = b.is_number_integer() && b.get<int64_t>() < 0;
      if (an != bn) return an ? -1 : 1;
      if (!an) {
        const uint64_t ua = a.is_boolean() ? a.get<bool>() : a.get<uint64_t>();
        const uint64_t ub = b.is_boolean() ? b.get<bool>() : b.get<uint64_t>();
        return ua < ub ? -1 : (ua > ub ? 1 : 0);
      }
    } else {
      const int64_t sa = a.is_boolean() ? a.get<bool>() : a.get<int64_t>();
      const int64_t sb = b.is_boolean() ? b.get<bool>() : b.get<int64_t>();
      return sa < sb ? -1 : (sa > sb ? 1 : 0);
    }
  }
  // The 2 is neither 0, 1 nor -1, so in alarm_check a NaN satisfies "!=" and fails "=", ">" and
  // "<".
  if (std::isnan(static_cast<double>(x)) || std::isnan(static_cast<double>(y))) return 2;  // unordered
  return x < y ? -1 : (x > y ? 1 : 0);
}

const char* alarm_kind_name(const json& v) {
  if (v.is_boolean()) return "bool";
  // Tested before is_number, which is true for floats too and would name them "int".
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "int";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  return "none";
}

// The history entry an alarm string of a rule stands for: alarm type after the
// second ":", object type between the first and the second.
json alarm_rule_entry(const std::string& alarm, std::string_view severity, std::string_view source) {
  // "STATS:PON:Errors > 100" gives object type "PON" and alarm type "Errors > 100". With a single
  // colon the object type stays empty and the rest is the alarm type; with none the whole string
  // is. The full string is kept as the entry's text in each case.
  std::string object_type;
  std::string alarm_type = alarm;
  const size_t first = alarm.find(':');
  if (first != std::string::npos) {
    const size_t second = alarm.find(':', first + 1);
    if (second != std::string::npos) {
      object_type = alarm.substr(first + 1, second - first - 1);
      alarm_type = alarm.substr(second + 1);
    } else {
      alarm_type = alarm.substr(first + 1);
    }
  }
  return alarm_create_hist_entry(alarm_type, object_type, "", severity, alarm, source);
}

bool alarm_contains(const json& list, const json& s) {
  return list.is_array() && std::find(list.begin(), list.end(), s) != list.end();
}

// Position of the first entry with the entry's identity.
std::optional<size_t> alarm_find_entry(const json& history, const json& entry) {
  // Identity is alarm type, object type and object instance. Severity, source and text are not
  // compared, so the same condition reported under two severities shares one history entry.
  const json& alarms = member(history, "Alarms");
  if (!alarms.is_array()) return std::nullopt;
  for (size_t i = 0; i < alarms.size(); ++i) {
    const json& h = alarms[i];
    if (!h.is_object()) continue;
    if (member(h, "Alarm Type") == member(entry, "Alarm Type") &&
        member(h, "Object Type") == member(entry, "Object Type") &&
        member(h, "Object Instance") == member(entry, "Object Instance"))
      return i;
  }
  return std::nullopt;
}

std::optional<int64_t> alarm_id_of(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(kAlarmIdMax)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Accepts an id that was stored as a float when it is whole: 12.0 gives 12, 12.5 gives
    // nothing. The limit of 9.0e18 lies below the largest int64_t, which keeps the cast defined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

int64_t alarm_next_id(const json& state, const json& alarms) {
  // Counting goes on from the last id handed out and skips ids still in the list: with a last id
  // of 7 and an entry holding 8, the result is 9. Starting from the stored value keeps the id of a
  // purged alarm from being given out again at once. After the largest value it restarts at 1, and
  // 0 is never returned.
  std::set<int64_t> used;
  if (alarms.is_array())
    for (const json& h : alarms)
      if (auto i = alarm_id_of(member(h, "Alarm ID"))) used.insert(*i);
  int64_t id = alarm_id_of(member(member(state, "Alarm History"), "Last Alarm ID")).value_or(0);
  if (id < 0) id = 0;
  // At most used.size() + 1 steps: every step past an unused id ends.
  for (;;) {
    id = id >= kAlarmIdMax ? 1 : id + 1;
    if (!used.count(id)) return id;
  }
}

// Index of the last entry holding the id, searched from the end.
std::optional<size_t> alarm_index_of(const json& alarms, int64_t id) {
  if (!alarms.is_array()) return std::nullopt;
  for (size_t i = alarms.size(); i-- > 0;)
    if (alarm_id_of(member(alarms[i], "Alarm ID")) == id) return i;
  return std::nullopt;
}

std::string alarm_id_text(const json& v) { return alarm_value_text(v); }

// Whole seconds and the fraction apart, so a quarter second stays exact.
double alarm_epoch_seconds(common::Clock::wall_time t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The shortest text that reads back to the same double: plain digits for
// decimal exponents from -4 to 15 (a whole value keeps ".0"), otherwise
// d.ddde+XX.
std::string alarm_real_text(double d) {
  // to_chars without a precision gives the shortest digits that round-trip. They are split into
  // sign, bare digits and exponent and then laid out again: 1500 arrives as "1.5e+03" and becomes
  // digits "15" with exponent 3.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e_at = sci.find('e');
  std::string digits = sci.substr(0, e_at);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp10 = std::stoi(sci.substr(e_at + 1));
  const int n = static_cast<int>(digits.size());
  if (exp10 >= -4 && exp10 < 16) {
    // For 0.05 the digits are "5" and the exponent is -2, so one zero goes in between: "0.05".
    if (exp10 < 0) return sign + "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    // Here the value is whole and is padded up to its exponent: digits "15" with exponent 3 need
    // two zeros, giving "1500.0". Zero itself arrives as "0e+00" and gives "0.0".
    if (n <= exp10 + 1) return sign + digits + std::string(static_cast<size_t>(exp10 + 1 - n), '0') + ".0";
    // For 12.5 the digits are "125" and the exponent is 1, so the point goes after two digits.
    return sign + digits.substr(0, static_cast<size_t>(exp10 + 1)) + "." + digits.substr(static_cast<size_t>(exp10 + 1));
  }
  std::string out = sign + digits.substr(0, 1);
  if (n > 1) out += "." + digits.substr(1);
  // The exponent has at least two digits and always a sign: 1e16 gives "1e+16" and 0.00000015
  // gives "1.5e-07".
  return out + fmt::format("e{}{:02}", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
}

// Without a queue the entry is dropped silently. Callers that must do the work in that case have
// to test the queue themselves.
void alarm_put(const AlarmEnqueue& queue, json entry) {
  if (queue) queue(std::move(entry));
}

}  // namespace

// ---- Severities ----

bool is_valid_alarm_severity(std::string_view severity) { return normalize_severity(severity).has_value(); }

// ---- Queue entries ----

std::string_view alarm_operation_name(AlarmOperation op) {
  switch (op) {
    case AlarmOperation::NoOperation: return "NoOperation";
    case AlarmOperation::UpdateAlarmState: return "UpdateAlarmState";
    case AlarmOperation::UpdateAlarmHistory: return "UpdateAlarmHistory";
    case AlarmOperation::AckAlarm: return "AckAlarm";
    case AlarmOperation::PurgeAlarm: return "PurgeAlarm";
    case AlarmOperation::PurgeOldAlarms: return "PurgeOldAlarms";
    case AlarmOperation::ClearAlarmsOnReset: return "ClearAlarmsOnReset";
    case AlarmOperation::UpdateGponOnuAlarmState: return "UpdateGponOnuAlarmState";
    case AlarmOperation::UpdateDpoeOnuAlarmState: return "UpdateDpoeOnuAlarmState";
  }
  // Reached only by a value that matches none of the cases, for example one cast from an unchecked
  // number. alarm_operation_of does the range check for numbers read from a document.
  return "Unknown";
}

std::optional<AlarmOperation> alarm_operation_of(const json& value) {
  // alarm_id_of would also accept a whole float, so this check comes first: 3 is an operation, 3.0
  // is not. The upper bound below has to follow the enum when an operation is added.
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  const auto i = alarm_id_of(value);
  if (!i || *i < 0 || *i > 8) return std::nullopt;
  return static_cast<AlarmOperation>(*i);
}

// The common part of each queue entry; the alarm_entry_* builders add their own keys to it. The
// operation is stored as a number, which alarm_operation_of turns back, and the time is when the
// entry was built, not when it is handled.
json alarm_queue_entry(const common::Clock& clock, std::string_view type, std::string_view id, AlarmOperation op) {
  return {{"deviceType", std::string(type)},
          {"deviceId", std::string(id)},
          {"operation", static_cast<int>(op)},
          {"time", alarm_epoch_seconds(clock.wall_now())}};
}

json alarm_entry_update_state(const common::Clock& clock, std::string_view type, std::string_view id,
                              const json& alarms, std::string_view alarm_type) {
  json e = alarm_queue_entry(clock, type, id, AlarmOperation::UpdateAlarmState);
  e["alarms"] = alarms;
  e["alarmType"] = std::string(alarm_type);
  return e;
}

json alarm_entry_update_history(const common::Clock& clock, std::string_view type, std::string_view id,
                                const json& entry, bool raised) {
  json e = alarm_queue_entry(clock, type, id, AlarmOperation::UpdateAlarmHistory);
  e["alarm"] = entry;
  e["raised"] = raised;
  return e;
}

// The count travels with the ids because hdl_ack_alarms has to store it in the state as the mark
// that this request was handled.
json alarm_entry_ack(const common::Clock& clock, std::string_view type, std::string_view id, const json& alarm_ids,
                     std::string_view ack_operator, const json& count) {
  json e = alarm_queue_entry(clock, type, id, AlarmOperation::AckAlarm);
  e["alarmIDs"] = alarm_ids;
  e["operator"] = std::string(ack_operator);
  e["count"] = count;
  return e;
}

json alarm_entry_purge(const common::Clock& clock, std::string_view type, std::string_view id, const json& alarm_ids,
                       const json& count) {
  json e = alarm_queue_entry(clock, type, id, AlarmOperation::PurgeAlarm);
  e["alarmIDs"] = alarm_ids;
  e["count"] = count;
  return e;
}

// No device is named, because the timed purge covers a whole device type and finds the devices
// through the database.
json alarm_entry_purge_old(const common::Clock& clock, std::string_view type) {
  return alarm_queue_entry(clock, type, "", AlarmOperation::PurgeOldAlarms);
}

json alarm_entry_clear_on_reset(const common::Clock& clock, std::string_view type, std::string_view id) {
  return alarm_queue_entry(clock, type, id, AlarmOperation::ClearAlarmsOnReset);
}

json alarm_entry_gpon_state(const common::Clock& clock, std::string_view type, std::string_view id,
                            const json& alarms, std::string_view object_name) {
  json e = alarm_queue_entry(clock, type, id, AlarmOperation::UpdateGponOnuAlarmState);
  e["alarms"] = alarms;
  // This key is spelled with an underscore, unlike "deviceType" or "alarmType", so a reader of the
  // entry must use exactly this form.
  e["object_name"] = std::string(object_name);
  return e;
}

// Carries one alarm and its raised flag, where the rule and GPON state entries carry an alarms
// document.
json alarm_entry_dpoe_state(const common::Clock& clock, std::string_view type, std::string_view id,
                            std::string_view alarm, std::string_view severity, bool raised) {
  json e = alarm_queue_entry(clock, type, id, AlarmOperation::UpdateDpoeOnuAlarmState);
  e["alarm"] = std::string(alarm);
  e["severity"] = std::string(severity);
  e["raised"] = raised;
  return e;
}

// ---- Rules ----

std::string alarm_cfg_name(std::string_view type, const json& cfg) {
  // The name is looked up under the device type: for "ONU" in cfg["ONU"]["ONU-ALARM-CFG"]. Tails
  // are removed from the outside in, so their order matters: "ONU-Gold-ALARM-CFG.json" loses
  // "ONU-", ".json", "-CFG" and "-ALARM" and leaves "Gold". A missing or non-text name gives
  // "Default".
  const std::string key = std::string(type) + "-ALARM-CFG";
  std::string name = alarm_text_of(member(cfg, type, key), "Default");
  const std::string lead = std::string(type) + "-";
  if (name.rfind(lead, 0) == 0) name.erase(0, lead.size());
  for (std::string_view tail : {".json", "-CFG", "-ALARM"})
    if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      name.erase(name.size() - tail.size());
  return name;
}

json alarm_get_config(Collections& db, std::string_view type, const json& cfg, json& state) {
  json doc = db.db_get_alarm_cfg(type, alarm_cfg_name(type, cfg), state);
  // A missing or empty document is replaced by empty rule sets, so callers find "STATS" and
  // "STATE" as arrays and a device without configuration simply raises no rule alarms.
  if (doc.is_object() && !doc.empty()) return doc;
  json rules = {{"STATS", json::array()}, {"STATE", json::array()}};
  if (type == "OLT") {
    rules["OLT"] = json::object();
  } else if (type == "ONU") {
    rules["EPON"] = json::object();
    rules["GPON"] = json::object();
  }
  return rules;
}

// The result becomes part of the alarm strings, and alarm_update compares those literally. A
// change in the way a value is written would therefore switch active alarms off and on again under
// a new text.
std::string alarm_value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    return alarm_real_text(d);
  }
  return value.dump();
}

json alarm_check(std::string_view type, std::string_view id, const json& subject, std::string_view rule_type,
                 const json& rules) {
  // The result has a list for each severity even when no rule matches. Passed to alarm_update, an
  // empty list is what switches off the earlier alarms of that severity.
  json out = json::object();
  for (std::string_view s : kAlarmSeverities) out[std::string(s)] = json::array();
  if (!rules.is_array()) return out;
  for (const json& rule : rules) {
    if (!rule.is_object()) continue;
    // Stands in for a member the rule lacks. A missing severity or comparison is then rejected
    // below with "EMPTY" in the message, while a missing section, field or value goes on as that
    // text.
    const json empty_text = "EMPTY";
    const json& severity = rule.contains("Severity") ? rule["Severity"] : empty_text;
    const json& sect = rule.contains("Section") ? rule["Section"] : empty_text;
    const json& field = rule.contains("Field") ? rule["Field"] : empty_text;
    const json& comp = rule.contains("Comp") ? rule["Comp"] : empty_text;
    const json& value = rule.contains("Value") ? rule["Value"] : empty_text;

    const std::string sev_text = alarm_value_text(severity);
    // A bad rule is logged and skipped, so one mistake in the configuration does not stop the
    // remaining rules.
    if (!severity.is_string() || !is_valid_alarm_severity(sev_text)) {
      LOG_ERROR("{} {}  Alarm level of {} is not supported", type, id, sev_text);
      continue;
    }
    const std::string comp_text = alarm_value_text(comp);
    if (!comp.is_string() || (comp_text != "=" && comp_text != "!=" && comp_text != ">" && comp_text != "<")) {
      LOG_ERROR("{} {}  Alarm comparison of {} is not supported", type, id, comp_text);
      continue;
    }
    const std::string sect_text = alarm_value_text(sect);
    const std::string field_text = alarm_value_text(field);
    const json& found = member(member(subject, sect_text), field_text);
    // An absent, null, false or empty reading counts as 0. A rule "Errors < 5" therefore matches a
    // device that does not report the field at all, and "Errors > 0" does not.
    const json current = alarm_truthy(found) ? found : json(0);

    bool match = false;
    const bool both_num = alarm_numeric(current) && alarm_numeric(value);
    const bool both_text = current.is_string() && value.is_string();
    if (both_num) {
      const int c = alarm_num_cmp(current, value);
      if (comp_text == "=") match = c == 0;
      else if (comp_text == "!=") match = c != 0;
      else if (comp_text == ">") match = c == 1;
      else match = c == -1;
    } else if (both_text) {
      // Text is compared character by character, not by numeric value: "10" is less than "9".
      const int c = current.get<std::string>().compare(value.get<std::string>());
      if (comp_text == "=") match = c == 0;
      else if (comp_text == "!=") match = c != 0;
      else if (comp_text == ">") match = c > 0;
      else match = c < 0;
    } else if (comp_text == "=" || comp_text == "!=") {
      // Lists and tables still equal their own kind.
      const bool eq = current.type() == value.type() && current == value;
      // Both flags have to agree: "=" needs equal values and "!=" needs different ones. Values of
      // different kinds are never equal here, so a reading of 0 against the text "up" matches
      // "!=".
      match = (comp_text == "=") == eq;
    } else {
      LOG_DEBUG("{} {}  Alarm comparison of {} with {} is invalid - {}", type, id, alarm_value_text(current),
                alarm_value_text(value),
                fmt::format("'{}' not supported between {} and {}", comp_text, alarm_kind_name(current),
                            alarm_kind_name(value)));
      continue;
    }
    if (!match) continue;
    // The string holds the rule's value and not the current reading, for example "STATS:PON:Errors
    // > 100". It stays the same while the reading moves from 150 to 160, so the alarm is not
    // reported again.
    out[alarm_upper(sev_text)].push_back(
        fmt::format("{}:{}:{} {} {}", rule_type, sect_text, field_text, comp_text, alarm_value_text(value)));
  }
  return out;
}

// ---- State alarms ----

bool alarm_update(const AlarmEnv& env, std::string_view type, std::string_view id, json& state,
                  const json& new_alarms, std::string_view alarm_type, json& history) {
  // Reports changes to the history only. A change of the state lists alone leaves it false, and
  // the history is not stored here, so a caller that gets true has to write it back.
  bool changed = false;
  const std::string kind(alarm_type);
  // Reads the history from the database on first need. An object passed in by the caller is used
  // as it is, and once read it serves the remaining severities too, so a pass without alarms costs
  // no read.
  auto have_history = [&]() {
    if (history.is_object()) return true;
    std::optional<json> h = env.db.db_get_alarm_history(type, id, env.cntl_version);
    if (!h) {
      LOG_ERROR("{} {}  Get Alarm History Failed", type, id);
      return false;
    }
    history = std::move(*h);
    return true;
  };

  for (std::string_view sv : kAlarmSeverities) {
    const std::string sev(sv);
    const json& wanted_in = member(new_alarms, sev);
    // A severity missing from new_alarms counts as an empty list, so its earlier alarms of this
    // kind are switched off.
    const json wanted = wanted_in.is_array() ? wanted_in : json::array();
    json kept = json::array();
    json old = json::array();
    // A copy: a history update may add "Alarm History" to the state, which
    // moves its other members.
    const json current = member(section(state, "Alarm"), sev);
    if (current.is_array()) {
      for (const json& a : current) {
        // Alarms are told apart by their first five characters, so alarm_type must be exactly that
        // long, as "STATS" and "STATE" are. With "STATS", a "STATE:..." string goes to kept and
        // survives this update unchanged.
        if (a.is_string() && a.get<std::string>().substr(0, 5) == kind)
          old.push_back(a);
        else
          kept.push_back(a);
      }
    }
    // Once the history cannot be read, the rest of this severity goes
    // without history updates; the lists themselves are still replaced.
    bool hist_ok = true;
    // Shared by the on and off cases. The first failed read sets hist_ok, so a severity with ten
    // changed alarms logs the read error once and not ten times. The next severity tries again.
    auto touch = [&](const json& alarm, bool raised) {
      if (!hist_ok) return;
      if (!have_history()) {
        hist_ok = false;
        return;
      }
      const json entry = alarm_rule_entry(alarm.get<std::string>(), sev, kind);
      if (alarm_history_update(env.clock, state, history, raised, entry)) changed = true;
    };

    for (const json& a : wanted) {
      // An alarm that was already on is not announced again; the loop over old deals with it.
      if (!a.is_string() || alarm_contains(old, a)) continue;
      const std::string s = a.get<std::string>();
      LOG_NOTICE("{} {}  {} ALARM ON: {}", type, id, sev, s);
      env.db.log_update(type, sev, id, "ALARM ON:  " + s);
      touch(a, true);
    }
    for (const json& a : old) {
      const std::string s = a.get<std::string>();
      if (!alarm_contains(wanted, a)) {
        LOG_NOTICE("{} {}  {} ALARM OFF: {}", type, id, sev, s);
        env.db.log_update(type, sev, id, "ALARM OFF: " + s);
        touch(a, false);
      } else if (hist_ok && have_history()) {
        // The alarm is still on but may have no history entry, for instance after a purge. It is
        // then entered as raised, without an "ALARM ON" message, since the alarm itself did not
        // change.
        const json entry = alarm_rule_entry(s, sev, kind);
        if (!is_entry_in_history(entry, history) && alarm_history_update(env.clock, state, history, true, entry))
          changed = true;
      } else {
        hist_ok = false;
      }
    }
    // Alarms of other kinds come first and the new set of this kind follows. The old set is not
    // carried over, which is how cleared alarms leave the state.
    for (const json& a : wanted) kept.push_back(a);
    section(state, "Alarm")[sev] = std::move(kept);
  }
  return changed;
}

void alarm_update_enq(const common::Clock& clock, std::string_view type, std::string_view id,
                      const json& new_alarms, std::string_view alarm_type, const AlarmEnqueue& queue) {
  alarm_put(queue, alarm_entry_update_state(clock, type, id, new_alarms, alarm_type));
}

// ---- History entries ----

json alarm_create_hist_entry(std::string_view alarm_type, std::string_view object_type,
                             std::string_view object_instance, std::string_view severity,
                             const std::optional<std::string>& text, std::string_view source) {
  // ID 0 and the empty times mark an entry that is not yet in a history; alarm_history_update
  // fills them in. "Active State" starts as true so that clearing an unknown alarm counts as a
  // change, while a first raise is recognised by the empty "Time Last Raised".
  json e = json::object();
  e["Alarm ID"] = 0;
  e["Time First Raised"] = "";
  e["Time Last Raised"] = "";
  e["Time Last Cleared"] = "";
  e["Active State"] = true;
  e["Raised Count"] = 0;
  e["Time Last Ack"] = "";
  e["Operator Ack"] = "";
  e["Ack State"] = false;
  e["Text"] = text ? *text : std::string(alarm_type);
  e["Object Type"] = std::string(object_type);
  e["Object Instance"] = std::string(object_instance);
  e["Alarm Type"] = std::string(alarm_type);
  e["Severity"] = std::string(severity);
  e["Source"] = std::string(source);
  return e;
}

bool is_entry_in_history(const json& entry, const json& history) {
  return alarm_find_entry(history, entry).has_value();
}

bool alarm_history_update(const common::Clock& clock, json& state, json& history, bool raised, const json& entry) {
  if (!history.is_object() || !entry.is_object() || entry.empty()) return false;
  json& ah = section(state, "Alarm History");
  if (!history["Alarms"].is_array()) history["Alarms"] = json::array();
  json& alarms = history["Alarms"];

  // An unknown alarm is added even when it is being cleared, so a clear that arrives without its
  // raise still leaves a record, with a raised count of 0.
  std::optional<size_t> at = alarm_find_entry(history, entry);
  if (!at) {
    json fresh = entry;
    const int64_t next = alarm_next_id(state, alarms);
    fresh["Alarm ID"] = next;
    fresh["Time First Raised"] = alarm_now_text(clock);
    alarms.push_back(std::move(fresh));
    ah["Last Alarm ID"] = next;
    at = alarms.size() - 1;
  }
  // Taken after the push_back above, which may move the array's elements and leave an earlier
  // reference dangling.
  json& e = alarms[*at];
  const bool active = member(e, "Active State").is_boolean() ? e["Active State"].get<bool>() : true;
  const bool never_raised = alarm_text_of(member(e, "Time Last Raised")).empty();
  const bool never_cleared = alarm_text_of(member(e, "Time Last Cleared")).empty();
  const char* reason = nullptr;
  // Only a real transition gets through. Raising an active alarm that already has a raise time
  // does nothing, so the count shows how often it came on and not how often it was checked.
  if (active != raised) reason = "State has changed";
  else if (raised && never_raised) reason = "First time alarm raised";
  else if (!raised && never_cleared) reason = "First time alarm cleared";
  if (!reason) return false;

  LOG_DEBUG("{}: {} - {}", alarm_id_text(member(e, "Alarm ID")), alarm_value_text(member(e, "Text")), reason);
  if (raised) {
    const int64_t count = alarm_id_of(member(e, "Raised Count")).value_or(0);
    // On the first raise both times are copied from one text, so they are identical. Reading the
    // clock twice could make them differ by a fraction.
    e["Time Last Raised"] = count == 0 ? member(e, "Time First Raised") : json(alarm_now_text(clock));
    e["Raised Count"] = count + 1;
    // A new raise needs a new acknowledgement, so the flag and the operator are reset. "Time Last
    // Ack" stays as a record of the earlier one.
    if (member(e, "Ack State") == json(true)) {
      e["Ack State"] = false;
      e["Operator Ack"] = "";
    }
  } else {
    e["Time Last Cleared"] = alarm_now_text(clock);
  }
  e["Active State"] = raised;
  return true;
}

bool update_alarm_history(const common::Clock& clock, std::string_view type, std::string_view id, json& state,
                          json& history, const json& entry, bool raised, const AlarmEnqueue& queue) {
  if (queue) {
    // Nothing has changed yet when the entry is only queued, so the result is false and the caller
    // has no history to store.
    queue(alarm_entry_update_history(clock, type, id, entry, raised));
    return false;
  }
  return alarm_history_update(clock, state, history, raised, entry);
}

bool hdl_ack_alarms(const common::Clock& clock, std::string_view type, std::string_view id, const json& alarm_ids,
                    std::string_view ack_operator, const json& count, json& state, json& history) {
  if (!history.is_object()) return false;
  bool result = true;
  if (!alarm_ids.is_array() || alarm_ids.empty()) {
    LOG_ERROR("{}: {}  Request to acknowledge alarms but no Alarm IDs were configured", type, id);
  } else {
    json& alarms = history["Alarms"];
    for (const json& want : alarm_ids) {
      const std::optional<int64_t> n = alarm_id_of(want);
      // Valid ids start at 1. 0 is the mark of an entry without an id, so a request for it must
      // not match one.
      const std::optional<size_t> at = n && *n >= 1 ? alarm_index_of(alarms, *n) : std::nullopt;
      if (!at) {
        LOG_ERROR("{} {}  Unable to acknowledge Alarm ID {}", type, id, alarm_id_text(want));
        result = false;
        continue;
      }
      json& e = alarms[*at];
      e["Ack State"] = true;
      e["Time Last Ack"] = alarm_now_text(clock);
      if (!ack_operator.empty()) {
        e["Operator Ack"] = std::string(ack_operator);
        LOG_INFO("{} {}  Operator {} acknowledged Alarm ID {}", type, id, ack_operator, *n);
      } else {
        LOG_INFO("{} {}  Acknowledged Alarm ID {}", type, id, *n);
      }
      result = true;
    }
  }
  // Stored even when some ids were not found. chk_alarm_history_cfg compares this count with the
  // configuration, and a request that failed in part would otherwise look new each time.
  section(state, "Alarm History")["Ack Count"] = count;
  return result;
}

bool hdl_purge_alarms(std::string_view type, std::string_view id, const json& alarm_ids, const json& count,
                      json& state, json& history) {
  if (!history.is_object()) return false;
  bool result = true;
  if (!alarm_ids.is_array() || alarm_ids.empty()) {
    LOG_ERROR("{}: {}  Request to purge alarms but no Alarm IDs were configured", type, id);
  } else {
    json& alarms = history["Alarms"];
    for (const json& want : alarm_ids) {
      const std::optional<int64_t> n = alarm_id_of(want);
      const std::optional<size_t> at = n && *n >= 1 ? alarm_index_of(alarms, *n) : std::nullopt;
      if (!at) {
        LOG_ERROR("{} {}  Unable to purge Alarm ID {}", type, id, alarm_id_text(want));
        result = false;
        continue;
      }
      // Erasing shifts the later entries down. This is harmless because the index is looked up
      // again for each id, and an id listed twice is simply not found the second time.
      alarms.erase(alarms.begin() + static_cast<std::ptrdiff_t>(*at));
      LOG_INFO("{} {}  Purged Alarm ID {}", type, id, *n);
    }
  }
  section(state, "Alarm History")["Purge Count"] = count;
  return result;
}

bool hdl_purge_old_alarms(const common::Clock& clock, std::string_view type, std::string_view id, json& history,
                          int days) {
  // A period of zero or less switches the purge by age off; it does not mean that everything is
  // old enough.
  if (days <= 0 || !history.is_object()) return false;
  json& alarms = history["Alarms"];
  if (!alarms.is_array() || alarms.empty()) return false;
  const common::Clock::wall_time now = clock.wall_now();
  // Widened to 64 bits before the multiplication, since a large day count would overflow an int.
  // 30 days give 2592000 seconds.
  const auto limit = std::chrono::seconds(static_cast<int64_t>(days) * kAlarmSecsPerDay);
  bool removed = false;
  // Runs from the end so that erasing entry i does not shift the entries still to be visited.
  for (size_t i = alarms.size(); i-- > 0;) {
    const json& e = alarms[i];
    const std::string alarm_id = alarm_id_text(member(e, "Alarm ID"));
    // Only an explicit false counts as cleared. An entry whose flag is missing or of another type
    // is treated as active and kept.
    if (member(e, "Active State") != json(false)) {
      LOG_DEBUG("{} {}  Alarm ID {} - Still active", type, id, alarm_id);
      continue;
    }
    // A cleared alarm stays for the configured days after its clear, however
    // long it was active before.
    std::string since = alarm_text_of(member(e, "Time Last Cleared"));
    // An entry without a clear time is judged by when it was first raised.
    if (since.empty()) since = alarm_text_of(member(e, "Time First Raised"));
    const std::optional<common::Clock::wall_time> t = common::parse_utc_text(since);
    // A time that cannot be parsed keeps the entry, since its age is unknown. An age of exactly
    // the limit is old enough to purge.
    if (!t || now - *t < limit) {
      LOG_DEBUG("{} {}  Alarm ID {} - Too new", type, id, alarm_id);
      continue;
    }
    LOG_INFO("{} {}  Purged old alarm ID {}", type, id, alarm_id);
    alarms.erase(alarms.begin() + static_cast<std::ptrdiff_t>(i));
    removed = true;
  }
  return removed;
}

void enq_alarm_history_ack(const common::Clock& clock, std::string_view type, std::string_view id, const json& cfg,
                           const AlarmEnqueue& queue) {
  if (!queue) return;
  const json& ah = member(cfg, "Alarm History");
  const json& ids = member(ah, "Alarm IDs");
  const json& count = member(ah, "Ack Count");
  // Missing ids become an empty list and a missing count becomes 0, so the entry has the same
  // shape in each case and hdl_ack_alarms can report the empty request itself.
  queue(alarm_entry_ack(clock, type, id, ids.is_null() ? json::array() : ids,
                        alarm_text_of(member(ah, "Ack Operator")), count.is_null() ? json(0) : count));
}

void enq_alarm_history_purge(const common::Clock& clock, std::string_view type, std::string_view id,
                             const json& cfg, const AlarmEnqueue& queue) {
  if (!queue) return;
  const json& ah = member(cfg, "Alarm History");
  const json& ids = member(ah, "Alarm IDs");
  const json& count = member(ah, "Purge Count");
  queue(alarm_entry_purge(clock, type, id, ids.is_null() ? json::array() : ids, count.is_null() ? json(0) : count));
}

bool chk_alarm_history_cfg(const common::Clock& clock, std::string_view type, std::string_view id, const json& cfg,
                           json& state, json& history, const AlarmEnqueue& queue) {
  const json& ah = member(cfg, "Alarm History");
  if (!ah.is_object() || ah.empty()) return true;
  const json& state_ah = member(state, "Alarm History");
  // A missing count equals 0, so a configuration that has never asked for anything matches a state
  // that has never recorded anything, and no request is started.
  auto count_of = [](const json& sect, std::string_view key) {
    const json& v = member(sect, key);
    return v.is_null() ? json(0) : v;
  };

  const json ack = count_of(ah, "Ack Count");
  // The count works as a request marker: any difference starts the request, a lower number
  // included. With 3 configured and 2 in the state the ids are acknowledged, and the direct path
  // then stores 3, so the next call does nothing.
  if (ack != count_of(state_ah, "Ack Count")) {
    if (ah.contains("Alarm IDs")) {
      if (queue)
        enq_alarm_history_ack(clock, type, id, cfg, queue);
      else
        hdl_ack_alarms(clock, type, id, ah["Alarm IDs"], alarm_text_of(member(ah, "Ack Operator")), ack, state,
                       history);
    } else {
      LOG_ERROR("{}: {}  Request to acknowledge alarms but no Alarm IDs were configured", type, id);
      // The request is closed although nothing could be done, so the error is logged once and not
      // at each check of the same configuration.
      section(state, "Alarm History")["Ack Count"] = ack;
    }
  }

  const json purge = count_of(ah, "Purge Count");
  // Looked up again instead of using state_ah, because the acknowledge step may have added "Alarm
  // History" to the state, which can move its members.
  if (purge != count_of(member(state, "Alarm History"), "Purge Count")) {
    if (ah.contains("Alarm IDs")) {
      if (queue)
        enq_alarm_history_purge(clock, type, id, cfg, queue);
      else
        hdl_purge_alarms(type, id, ah["Alarm IDs"], purge, state, history);
    } else {
      LOG_ERROR("{}: {}  Request to purge alarms but no Alarm IDs were configured", type, id);
      section(state, "Alarm History")["Purge Count"] = purge;
    }
  }
  return true;
}

// With one day and a clock at 2023-11-14 22:13:20 the cutoff is 22:13:20 on 2023-11-13. The text
// is meant for the database query; hdl_purge_old_alarms works out each alarm's age from the clock
// itself.
std::string alarm_purge_cutoff_text(const common::Clock& clock, int days) {
  return common::utc_text(clock.wall_now() - std::chrono::seconds(static_cast<int64_t>(days) * kAlarmSecsPerDay),
                          common::Fraction::IfNonZero);
}

void chk_alarm_history_timed_purge(const AlarmEnv& env, const AlarmPurgeScope& scope, std::string_view type,
                                   int days, const AlarmEnqueue& queue) {
  if (queue) {
    // The queue entry carries neither days nor scope, so whoever handles it has to supply both and
    // call this function without a queue.
    queue(alarm_entry_purge_old(env.clock, type));
    return;
  }
  if (days <= 0) return;
  const std::string coll = collection_name(type, "ALARM-HIST-STATE");
  // The query only narrows down the documents. Whether an alarm goes is decided for each entry by
  // hdl_purge_old_alarms.
  std::optional<std::vector<json>> docs =
      env.db.db_get_old_historical_alarms(coll, alarm_purge_cutoff_text(env.clock, days));
  if (!docs) {
    LOG_ERROR("Unable to get documents for Collection: {}", coll);
    return;
  }
  for (json& doc : *docs) {
    const json& idv = member(doc, "_id");
    if (!idv.is_string()) continue;
    const std::string id = idv.get<std::string>();
    // Only devices of this controller are touched. An ONU counts through the OLT it belongs to,
    // and a missing callback or an unknown OLT leaves the document alone.
    bool ours = false;
    if (type == "CNTL") {
      ours = true;
    } else if (type == "OLT") {
      ours = scope.olt_on_controller && scope.olt_on_controller(id);
    } else if (type == "ONU") {
      const std::optional<std::string> olt = scope.onu_olt ? scope.onu_olt(id) : std::nullopt;
      ours = olt && scope.olt_on_controller && scope.olt_on_controller(*olt);
    }
    if (!ours) continue;
    // The database key is not part of the history, so it is taken off before the document can be
    // written back under type and id.
    doc.erase("_id");
    // Written only when an entry was removed, which spares the database a write for each unchanged
    // document.
    if (hdl_purge_old_alarms(env.clock, type, id, doc, days)) env.db.db_put_alarm_history(type, id, doc);
  }
}

// ---- Reset ----

AlarmResetResult clear_alarms_on_reset(const common::Clock& clock, std::string_view type, std::string_view id,
                                       json& state, json& history) {
  (void)id;
  AlarmResetResult r;
  const bool olt = type == "OLT";
  // The strings of an ONU begin with its PON mode and those of an OLT with "OLT". Rule alarms
  // begin with their rule type instead, so they do not match and survive the reset.
  std::string prefix = olt ? "OLT" : alarm_text_of(member(state, "ONU", "PON Mode"));
  // An empty prefix would match every string, the rule alarms included.
  if (prefix.empty()) prefix = "GPON";
  // The lists first, the history after: a history update may add "Alarm
  // History" to the state, which moves the "Alarm" section.
  std::vector<std::pair<std::string, std::string>> removed;  // severity, string
  json& alarm_sect = section(state, "Alarm");
  for (auto it = alarm_sect.begin(); it != alarm_sect.end(); ++it) {
    if (!it->is_array()) continue;
    json kept = json::array();
    bool any = false;
    for (const json& a : *it) {
      if (a.is_string() && a.get<std::string>().rfind(prefix, 0) == 0) {
        removed.emplace_back(it.key(), a.get<std::string>());
        any = true;
      } else {
        kept.push_back(a);
      }
    }
    // A list without a match is left as it is, so state_changed is set only when an alarm was
    // really removed.
    if (!any) continue;
    *it = std::move(kept);
    r.state_changed = true;
  }

  for (const auto& [sev, s] : removed) {
    std::string rest = s.substr(prefix.size());
    if (!rest.empty() && rest.front() == ':') rest.erase(0, 1);
    std::string alarm_type, object_type, instance;
    if (olt) {
      // For an OLT the text after " - " is detail and not part of the type: "OLT:Fan - slot 2"
      // gives "Fan". Object type and instance stay empty.
      const size_t dash = rest.find(" - ");
      alarm_type = dash == std::string::npos ? rest : rest.substr(0, dash);
    } else {
      const size_t paren = rest.find('(');
      if (paren == std::string::npos) {
        alarm_type = rest;
      } else {
        alarm_type = rest.substr(0, paren);
        while (!alarm_type.empty() && std::isspace(static_cast<unsigned char>(alarm_type.back())))
          alarm_type.pop_back();
        std::istringstream words(rest.substr(paren + 1));
        std::string w;
        bool have_instance = false;
        while (words >> w) {
          // The first word holding ")" but no "(" is the instance, and the other words form the
          // object type. "GPON:LOS (PON Port 3)" gives type "LOS", object type "PON Port" and
          // instance "3".
          if (!have_instance && w.find(')') != std::string::npos && w.find('(') == std::string::npos) {
            w.erase(std::remove(w.begin(), w.end(), ')'), w.end());
            instance = w;
            have_instance = true;
          } else {
            object_type += (object_type.empty() ? "" : " ") + w;
          }
        }
      }
    }
    if (alarm_type.empty()) continue;
    // Type, object type and instance have to come out exactly as they did when the alarm was
    // raised. Otherwise the lookup finds no entry, and the clear creates a second one while the
    // first stays active.
    const json entry = alarm_create_hist_entry(alarm_type, object_type, instance, sev, alarm_type, prefix);
    if (alarm_history_update(clock, state, history, false, entry)) r.history_changed = true;
  }
  return r;
}

}  // namespace veltrin
