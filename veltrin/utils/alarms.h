#pragma once
// Alarm rules and alarm histories of the controller, its OLTs and ONUs: the
// rule engine that turns a device's state or statistics into alarm strings,
// the updates of the state's "Alarm" lists and of the history document
// (raise, clear, acknowledge, purge), and the builders of the alarm-queue
// entries the alarm worker consumes.
//
// Stateless functions that change the dictionaries given to them and take no
// lock: the caller is the single writer of the device (the main loop for the
// controller, the OLT's pass for an OLT, the alarm worker for every ONU).
// Any thread under that rule.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace veltrin {

class Collections;

// ---- Severities ----

// In order, most severe first.
inline constexpr std::array<std::string_view, 8> kAlarmSeverities = {
    "0-EMERG", "1-ALERT", "2-CRIT", "3-ERROR", "4-WARNING", "5-NOTICE", "6-INFO", "7-DEBUG"};

// One of the eight severities, ignoring case.
bool is_valid_alarm_severity(std::string_view severity);

// ---- Queue entries ----

enum class AlarmOperation : int {
  NoOperation = 0,
  UpdateAlarmState = 1,
  UpdateAlarmHistory = 2,
  AckAlarm = 3,
  PurgeAlarm = 4,
  PurgeOldAlarms = 5,
  ClearAlarmsOnReset = 6,
  UpdateGponOnuAlarmState = 7,
  UpdateDpoeOnuAlarmState = 8,
};

// The enumerator's name ("UpdateAlarmState"), for log lines; "Unknown" for a
// value outside 0-8.
std::string_view alarm_operation_name(AlarmOperation op);
// The operation an entry's "operation" holds; nullopt when it is no integer
// in 0-8.
std::optional<AlarmOperation> alarm_operation_of(const nlohmann::ordered_json& value);

// Puts one entry on the alarm queue (the controller's WorkFifo). An empty
// function means "no queue": the functions below then act directly.
using AlarmEnqueue = std::function<void(nlohmann::ordered_json entry)>;

// Every entry holds "deviceType", "deviceId", "operation" (the integer) and
// "time" (seconds since the epoch on the clock's wall time, a real number),
// then the operation's own fields.
nlohmann::ordered_json alarm_queue_entry(const common::Clock& clock, std::string_view type, std::string_view id,
                                         AlarmOperation op);
// "alarms" (severity -> list of strings) and "alarmType" ("STATE"/"STATS").
nlohmann::ordered_json alarm_entry_update_state(const common::Clock& clock, std::string_view type,
                                                std::string_view id, const nlohmann::ordered_json& alarms,
                                                std::string_view alarm_type);
// "alarm" (a history entry) and "raised".
nlohmann::ordered_json alarm_entry_update_history(const common::Clock& clock, std::string_view type,
                                                  std::string_view id, const nlohmann::ordered_json& entry,
                                                  bool raised);
// "alarmIDs", "operator" and "count".
nlohmann::ordered_json alarm_entry_ack(const common::Clock& clock, std::string_view type, std::string_view id,
                                       const nlohmann::ordered_json& alarm_ids, std::string_view ack_operator,
                                       const nlohmann::ordered_json& count);
// "alarmIDs" and "count".
nlohmann::ordered_json alarm_entry_purge(const common::Clock& clock, std::string_view type, std::string_view id,
                                         const nlohmann::ordered_json& alarm_ids, const nlohmann::ordered_json& count);
// No further fields; "deviceId" is empty: every history of the type.
nlohmann::ordered_json alarm_entry_purge_old(const common::Clock& clock, std::string_view type);
// No further fields.
nlohmann::ordered_json alarm_entry_clear_on_reset(const common::Clock& clock, std::string_view type,
                                                  std::string_view id);
// "alarms" (severity -> "GPON:" strings of one ME instance) and "object_name"
// (" (" + ME class + " " + instance + ")").
nlohmann::ordered_json alarm_entry_gpon_state(const common::Clock& clock, std::string_view type,
                                              std::string_view id, const nlohmann::ordered_json& alarms,
                                              std::string_view object_name);
// "alarm" (an "EPON:" string), "severity" and "raised".
nlohmann::ordered_json alarm_entry_dpoe_state(const common::Clock& clock, std::string_view type,
                                              std::string_view id, std::string_view alarm, std::string_view severity,
                                              bool raised);

// ---- What the functions reach outside their dictionaries ----

// The database (event-log records, history reads and writes), the clock of
// the time texts, and the controller version a new history gets. The
// referenced objects outlive every call.
struct AlarmEnv {
  Collections& db;
  const common::Clock& clock;
  std::optional<std::string> cntl_version;
};

// Which histories the timed purge may touch: those of devices this
// controller manages. Both are called on the purging thread.
struct AlarmPurgeScope {
  // The OLT is managed by this controller.
  std::function<bool(const std::string& olt_mac)> olt_on_controller;
  // The MAC of the OLT of an ONU the device API knows; nullopt when the API
  // does not know the ONU.
  std::function<std::optional<std::string>(const std::string& onu_id)> onu_olt;
};

// ---- Rules ----

// The name of the type's rule document: cfg[type]["<type>-ALARM-CFG"]
// (default "Default") without a leading "<type>-", then without a trailing
// ".json", "-CFG" and "-ALARM", in that order.
std::string alarm_cfg_name(std::string_view type, const nlohmann::ordered_json& cfg);

// The type's rule document named by cfg (db_get_alarm_cfg, which records the
// name or "Document Not Found" in state[type]). An empty or unreadable one
// gives empty "STATS" and "STATE" lists, with an empty "OLT" section for an
// OLT or empty "EPON" and "GPON" sections for an ONU.
nlohmann::ordered_json alarm_get_config(Collections& db, std::string_view type, const nlohmann::ordered_json& cfg,
                                        nlohmann::ordered_json& state);

// A rule value as it stands in an alarm string: integers in decimal, reals in
// shortest round-trip form (a whole real keeps ".0"), booleans "True" or
// "False", texts unchanged.
std::string alarm_value_text(const nlohmann::ordered_json& value);

// The rules (a list) evaluated on subject (a state or statistics document):
// severity -> list of "<rule_type>:<Section>:<Field> <Comp> <Value>" strings,
// all eight severities present. A missing, zero, false or empty current
// value counts as 0. Invalid severities and comparisons are logged (ERROR)
// and skipped; ">"/"<" between unlike kinds is logged (DEBUG) and raises
// nothing, "=" is then false and "!=" true.
nlohmann::ordered_json alarm_check(std::string_view type, std::string_view id, const nlohmann::ordered_json& subject,
                                   std::string_view rule_type, const nlohmann::ordered_json& rules);

// ---- State alarms ----

// Replaces the state's "Alarm" strings of kind alarm_type (their first five
// characters) with new_alarms (severity -> list), logging each raise and
// clear (NOTICE), writing its event-log record ("ALARM ON:  " / "ALARM OFF: "
// + string) and raising or clearing its history entry. Strings of other kinds
// stay. history may be null: it is read when first needed and stays null when
// that read fails (ERROR "... Get Alarm History Failed"; the state is still
// updated). Whether the history changed.
bool alarm_update(const AlarmEnv& env, std::string_view type, std::string_view id, nlohmann::ordered_json& state,
                  const nlohmann::ordered_json& new_alarms, std::string_view alarm_type,
                  nlohmann::ordered_json& history);
// The queue variant: puts an UpdateAlarmState entry on the queue for the
// alarm worker, which then runs alarm_update.
void alarm_update_enq(const common::Clock& clock, std::string_view type, std::string_view id,
                      const nlohmann::ordered_json& new_alarms, std::string_view alarm_type,
                      const AlarmEnqueue& queue);

// ---- History entries ----

// A new entry with the 15 fields in order; text defaults to the alarm type.
nlohmann::ordered_json alarm_create_hist_entry(std::string_view alarm_type, std::string_view object_type,
                                               std::string_view object_instance, std::string_view severity,
                                               const std::optional<std::string>& text = std::nullopt,
                                               std::string_view source = "NONE");

// Some entry of history["Alarms"] has the entry's ("Alarm Type", "Object
// Type", "Object Instance").
bool is_entry_in_history(const nlohmann::ordered_json& entry, const nlohmann::ordered_json& history);

// Brings the alarm's entry (first with the same identity) to raised or
// cleared, appending it with the next free id (kept in
// state["Alarm History"]["Last Alarm ID"]) when there is none. Nothing for a
// null history or an empty entry. Whether the history changed.
bool alarm_history_update(const common::Clock& clock, nlohmann::ordered_json& state, nlohmann::ordered_json& history,
                          bool raised, const nlohmann::ordered_json& entry);

// With a queue: puts an UpdateAlarmHistory entry on it and returns false.
// Otherwise alarm_history_update.
bool update_alarm_history(const common::Clock& clock, std::string_view type, std::string_view id,
                          nlohmann::ordered_json& state, nlohmann::ordered_json& history,
                          const nlohmann::ordered_json& entry, bool raised, const AlarmEnqueue& queue = {});

// Acknowledges the listed ids (searched from the end of the list), each
// logged; unknown or non-positive ids log ERROR. The state's "Alarm
// History"."Ack Count" takes count. The outcome of the last id; true with no
// ids; false for an empty history (nothing changes then).
bool hdl_ack_alarms(const common::Clock& clock, std::string_view type, std::string_view id,
                    const nlohmann::ordered_json& alarm_ids, std::string_view ack_operator,
                    const nlohmann::ordered_json& count, nlohmann::ordered_json& state,
                    nlohmann::ordered_json& history);

// Removes the entries of the listed ids; "Purge Count" takes count. False as
// soon as one id failed, and for an empty history.
bool hdl_purge_alarms(std::string_view type, std::string_view id, const nlohmann::ordered_json& alarm_ids,
                      const nlohmann::ordered_json& count, nlohmann::ordered_json& state,
                      nlohmann::ordered_json& history);

// Removes the inactive entries last cleared at least `days` days ago (an
// entry never cleared counts from its first raise). Nothing for 0 days.
// Whether entries were removed.
bool hdl_purge_old_alarms(const common::Clock& clock, std::string_view type, std::string_view id,
                          nlohmann::ordered_json& history, int days);

// Queue an AckAlarm entry from cfg["Alarm History"] ("Alarm IDs" default [],
// "Ack Operator" default "", "Ack Count" default 0); nothing without a queue.
void enq_alarm_history_ack(const common::Clock& clock, std::string_view type, std::string_view id,
                           const nlohmann::ordered_json& cfg, const AlarmEnqueue& queue);
// Queue a PurgeAlarm entry from "Alarm IDs" and "Purge Count".
void enq_alarm_history_purge(const common::Clock& clock, std::string_view type, std::string_view id,
                             const nlohmann::ordered_json& cfg, const AlarmEnqueue& queue);

// The operator's commands in cfg["Alarm History"]: a changed "Ack Count"
// acknowledges and a changed "Purge Count" purges the listed ids, queued when
// a queue is given, else at once. Returns true.
bool chk_alarm_history_cfg(const common::Clock& clock, std::string_view type, std::string_view id,
                           const nlohmann::ordered_json& cfg, nlohmann::ordered_json& state,
                           nlohmann::ordered_json& history, const AlarmEnqueue& queue = {});

// The cutoff of the timed purge's database query: now minus `days` days as
// a UTC time text, without the fraction at zero microseconds.
std::string alarm_purge_cutoff_text(const common::Clock& clock, int days);

// The timed purge of every T-ALARM-HIST-STATE document: with a queue, a
// PurgeOldAlarms entry for the type; otherwise each document with an old
// cleared entry that belongs here (an OLT on this controller, an ONU the
// device API knows on such an OLT, the controller always) is purged
// (hdl_purge_old_alarms) and written back when anything was removed.
void chk_alarm_history_timed_purge(const AlarmEnv& env, const AlarmPurgeScope& scope, std::string_view type,
                                   int days = 1, const AlarmEnqueue& queue = {});

// ---- Reset ----

struct AlarmResetResult {
  bool state_changed = false;
  bool history_changed = false;
};

// After a device reset: removes its device-reported alarm strings ("OLT"
// for an OLT, else the ONU's "PON Mode", default "GPON") from the state's
// "Alarm" lists and clears their history entries directly.
AlarmResetResult clear_alarms_on_reset(const common::Clock& clock, std::string_view type, std::string_view id,
                                       nlohmann::ordered_json& state, nlohmann::ordered_json& history);

}  // namespace veltrin
