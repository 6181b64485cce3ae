/*
 * Takes alarm entries from a queue and applies them to the stored alarm history and state of
 * devices. The thread body passes an entry to handle, which checks its fields, reads history and
 * state, lets one operation change these local copies and writes back what differs. The functions
 * for ONU alarm states compare reported alarms with the listed ones; the GPON one sends its
 * history changes through the alarm queue as further entries. A restart joins the former thread
 * before launching another. A fixed table at the end turns OLT events into an alarm state and
 * text.
 */
#include "veltrin/devices/alarm_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "common/daemon_logging.h"
#include "common/time_text.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/log/exception_report.h"
#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/collections.h"

namespace veltrin {

using json = nlohmann::ordered_json;

namespace {

// The entry's text field; empty when missing or not a text. The entry must
// be an object.
std::string aw_text(const json& entry, const char* key) {
  const json v = entry.value(key, json());
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Numbers and booleans are never empty, so 0 and false count as given values here.
bool aw_empty(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// Text is never zero, not even "0"; null and false are.
bool aw_is_zero(const json& v) {
  return v.is_null() || (v.is_number() && v.get<double>() == 0) || (v.is_boolean() && !v.get<bool>());
}

// Returns a reference into j, or to a shared null when j is no object or lacks the key. Lookups
// can therefore be nested without checks between them, but j must outlive the result.
const json& aw_child(const json& j, const std::string& key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// The returned function holds a bare pointer to the queue, so it must not be called after attrs is
// gone.
AlarmEnqueue aw_enqueue(ControllerAttrs& attrs) {
  WorkFifo<json>* q = &attrs.get_alarm_queue();
  return [q](json entry) { q->put(std::move(entry)); };
}

AlarmEnv aw_env(ControllerAttrs& attrs, bool with_version = true) {
  return AlarmEnv{attrs.get_db(), attrs.clock(),
                  with_version ? std::optional<std::string>(attrs.get_version()) : std::nullopt};
}

// The history entry of a device alarm text "<type> (<object words> <instance>)":
// the alarm type is the text before "(" without trailing blanks, the word
// holding ")" the instance, the other words the object type.
struct AwParsedAlarm {
  std::string alarm_type;
  std::string object_type;
  std::string object_instance;
};

// For example, "Low Power (ONU Port 3)" gives type "Low Power", object type "ONU Port" and
// instance "3". Without a "(" only the alarm type is set, and the caller must check the other two
// for being empty.
AwParsedAlarm aw_parse_alarm_text(const std::string& text) {
  AwParsedAlarm p;
  const size_t open = text.find('(');
  std::string head = open == std::string::npos ? text : text.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  p.alarm_type = head;
  if (open == std::string::npos) return p;
  const std::string rest = text.substr(open + 1);
  std::vector<std::string> words;
  for (size_t at = 0; at < rest.size();) {
    const size_t end = rest.find(' ', at);
    std::string w = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!w.empty()) words.push_back(std::move(w));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<std::string> type_words;
  for (const auto& w : words) {
    // Only the first word with a ")" and no "(" is the instance. In "(ONU (A) 3)" the word "(A)"
    // therefore stays in the object type, which becomes "ONU (A)", and the instance is "3".
    if (w.find(')') != std::string::npos && w.find('(') == std::string::npos && p.object_instance.empty()) {
      p.object_instance = w.substr(0, w.find(')'));
    } else {
      type_words.push_back(w);
    }
  }
  for (size_t i = 0; i < type_words.size(); ++i) p.object_type += (i ? " " : "") + type_words[i];
  return p;
}

bool aw_list_has(const json& list, const std::string& s) {
  return list.is_array() && std::find(list.begin(), list.end(), json(s)) != list.end();
}

// Removes the first match only and returns at once, because erase invalidates the loop's iterator.
void aw_list_remove(json& list, const std::string& s) {
  if (!list.is_array()) return;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == s) {
      list.erase(it);
      return;
    }
}

json& aw_alarm_section(json& state) {
  if (!state.contains("Alarm") || !state["Alarm"].is_object()) state["Alarm"] = json::object();
  return state["Alarm"];
}

// Use the returned reference before asking for another severity: ordered_json keeps its members in
// a vector, so adding a key can move the lists already there.
json& aw_severity_list(json& state, const std::string& severity) {
  json& alarms = aw_alarm_section(state);
  if (!alarms.contains(severity) || !alarms[severity].is_array()) alarms[severity] = json::array();
  return alarms[severity];
}

// One GPON string raised or cleared: state list, event-log record, NOTICE and
// the queued history update.
void aw_gpon_change(const AlarmEnv& env, const std::string& onu_id, const std::string& severity,
                    const std::string& alarm, bool raised, const AlarmEnqueue& queue) {
  // The log texts and the parsed history fields go without the "GPON:" prefix, while the state
  // list keeps the full string.
  const std::string text = alarm.substr(alarm.rfind("GPON:", 0) == 0 ? 5 : 0);
  env.db.log_update("ONU", severity, onu_id, (raised ? "ALARM ON: " : "ALARM OFF: ") + text);
  LOG_NOTICE("ONU {}  {} ALARM {}: {}", onu_id, severity, raised ? "ON" : "OFF", text);
  const AwParsedAlarm p = aw_parse_alarm_text(text);
  // The event record and the notice are already out at this point; a text that does not parse
  // loses only its history update.
  if (p.alarm_type.empty() || p.object_type.empty() || p.object_instance.empty()) {
    LOG_ERROR("ONU {}  Unable to update Alarm History for alarm: {}", onu_id, alarm);
    return;
  }
  const json entry =
      alarm_create_hist_entry(p.alarm_type, p.object_type, p.object_instance, severity, std::nullopt, "GPON");
  queue(alarm_entry_update_history(env.clock, "ONU", onu_id, entry, raised));
}

struct AwField {
  const char* name;
  // Present accepts any value but null, so false, 0 and an empty list pass. NotEmpty also refuses
  // empty text, lists and objects, and NotZero refuses null, false and 0.
  enum { Present, NotEmpty, NotZero } rule;
};

// The fields each operation needs, checked in order.
std::vector<AwField> aw_required_fields(AlarmOperation op) {
  switch (op) {
    case AlarmOperation::AckAlarm:
    case AlarmOperation::PurgeAlarm:
      // The count may not be 0, since handle reads a missing count in the state as 0 and would
      // take such a request as already done.
      return {{"alarmIDs", AwField::Present}, {"count", AwField::NotZero}};
    case AlarmOperation::UpdateAlarmState:
      return {{"alarms", AwField::NotEmpty}, {"alarmType", AwField::NotEmpty}};
    case AlarmOperation::UpdateAlarmHistory:
      return {{"alarm", AwField::NotEmpty}, {"raised", AwField::Present}};
    case AlarmOperation::UpdateDpoeOnuAlarmState:
      return {{"alarm", AwField::NotEmpty}, {"raised", AwField::Present}, {"severity", AwField::NotEmpty}};
    case AlarmOperation::UpdateGponOnuAlarmState:
      // An empty alarms object must pass: it is how an object reports that none of its alarms is
      // active any more, which clears those still listed.
      return {{"alarms", AwField::Present}, {"object_name", AwField::NotEmpty}};
    default:
      return {};
  }
}

// Text is never true, not even "true".
bool aw_true(const json& v) { return v.is_boolean() ? v.get<bool>() : (v.is_number() && v.get<double>() != 0); }

json aw_member(const json& doc, const char* outer, const char* key) {
  if (!doc.is_object()) return json();
  auto o = doc.find(outer);
  if (o == doc.end() || !o->is_object()) return json();
  auto k = o->find(key);
  return k == o->end() ? json() : *k;
}

}  // namespace

// ---- The worker ----

AlarmWorker::AlarmWorker(int worker_id, WorkFifo<json>& queue, ControllerAttrs& attrs, AlarmPurgeScope purge_scope)
    : id_(worker_id), queue_(queue), attrs_(attrs), purge_scope_(std::move(purge_scope)) {}

AlarmWorker::~AlarmWorker() { stop(); }

// The order matters. The old body sets body_running_ to false as it ends, so the flags may be
// raised only after the join; otherwise the new worker could look dead. They are raised before the
// new thread exists, so a check made during the launch finds it alive.
void AlarmWorker::start() {
  finish();
  thread_.join();  // a dead body has returned already; a live one was asked to end
  running_ = true;
  body_running_ = true;
  thread_ = common::OwnedThread(thread_label(), common::with_exception_hook([this](std::stop_token st) {
                                  // Marked dead also when an error escapes, so the
                                  // main loop sees it and starts it again.
                                  struct Dead {
                                    std::atomic<bool>& flag;
                                    ~Dead() { flag = false; }
                                  } dead{body_running_};
                                  run(st);
                                }));
}

// Only asks the body to end and returns at once; stop also waits for it. An entry being handled is
// completed first, because the loop looks at the flag and the token only between entries.
void AlarmWorker::finish() {
  running_ = false;
  thread_.request_stop();
}

void AlarmWorker::stop() {
  finish();
  thread_.join();
}

void AlarmWorker::run(std::stop_token st) {
  common::set_thread_name(thread_label());
  LOG_INFO("Alarm Worker {} - Starting", id_);
  while (running_ && !st.stop_requested()) {
    // Bounded, and woken by stop: a stop never waits for the next entry.
    std::optional<json> entry = queue_.get(kTakeWait, st);
    if (!entry) continue;
    // The destructor counts the entry after its handling, on each way out of the loop body,
    // including the skip of an empty entry and an escaping error. A wait that ends without an
    // entry is not counted.
    struct Count {
      std::atomic<long>& n;
      ~Count() { ++n; }
    } count{handled_};
    if (entry->is_null() || (entry->is_object() && entry->empty())) continue;
    handle(*entry);
  }
  LOG_INFO("Alarm Worker {} - Closing", id_);
}

// The entry must be an object, since value() throws on other types and the try block starts only
// after the checks and reads. Those return early with an error logged and nothing written. From
// the switch on, handlers work on local copies of history and state, which are stored after it.
void AlarmWorker::handle(const json& entry) {
  const json op_value = entry.value("operation", json());
  const std::optional<AlarmOperation> op = alarm_operation_of(op_value);
  const std::string op_text = op ? std::string(alarm_operation_name(*op)) : op_value.dump();
  const std::string type = aw_text(entry, "deviceType");
  const std::string id = aw_text(entry, "deviceId");
  if (type.empty()) {
    LOG_ERROR("Alarm Worker {} - Device Type Lookup Failed - Operation: {}", id_, op_text);
    return;
  }
  // A purge of old alarms covers a whole device type, so it alone may come without a device id.
  if (id.empty() && op != AlarmOperation::PurgeOldAlarms) {
    LOG_ERROR("Alarm Worker {} - Device ID Lookup Failed - Operation: {}", id_, op_text);
    return;
  }
  if (!op || *op == AlarmOperation::NoOperation) {
    LOG_ERROR("{} {}  Alarm Operation ({}) Lookup Failed", type, id, op_text);
    return;
  }

  common::Clock& clock = attrs_.clock();
  const common::Clock::time_point started = clock.now();
  const std::string ctx = fmt::format("{} {}  Alarm Operation: {:25} ", type, id, alarm_operation_name(*op));
  const bool quiet = *op == AlarmOperation::UpdateAlarmState;
  if (!quiet) {
    // The entry's time is compared with the wall clock in seconds since the epoch: queued at 100.0
    // and taken at 101.25, it shows a delay of 1.250s. Without a numeric time the delay shows as
    // 0.
    const json t = entry.value("time", json());
    const double queued = t.is_number() ? t.get<double>() : 0.0;
    const double now = std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
    LOG_DEBUG("{}- Processing  Delayed: {:.3f}s  Queue: {}", ctx, t.is_number() ? now - queued : 0.0,
              queue_.size());
  }

  // The switch below reads these fields with the const operator[], which is undefined for an
  // absent key. A new operation that indexes the entry that way must list its field in
  // aw_required_fields.
  for (const AwField& f : aw_required_fields(*op)) {
    const bool has = entry.contains(f.name);
    const json& v = has ? entry[f.name] : json();
    const bool ok = f.rule == AwField::Present    ? has && !v.is_null()
                    : f.rule == AwField::NotEmpty ? has && !aw_empty(v)
                                                  : has && !aw_is_zero(v);
    if (!ok) {
      LOG_ERROR("{}- {} Lookup Failed", ctx, f.name);
      return;
    }
  }

  Collections& db = attrs_.get_db();
  const bool onu = type == "ONU";
  json history;
  // The two exceptions fetch history in their own way: the state update only when it needs it, the
  // timed purge for a whole device type instead of one id.
  if (*op != AlarmOperation::UpdateAlarmState && *op != AlarmOperation::PurgeOldAlarms) {
    std::optional<json> h = db.db_get_alarm_history(type, id, attrs_.get_version());
    if (!h) {
      LOG_ERROR("{} Get Alarm History Failed", ctx);
      return;
    }
    history = std::move(*h);
  }
  json state;
  if (*op != AlarmOperation::PurgeOldAlarms) {
    // An ONU's state is read through attrs_ and written back the same way below; other devices go
    // straight to the database. A failed read becomes null and ends the operation here.
    state = onu ? attrs_.get_onu_state(id, "Alarm Worker") : db.db_get_state(type, id).value_or(json());
    if (!state.is_object() || state.empty()) {
      LOG_ERROR("{} Get State Failed", ctx);
      return;
    }
  }

  try {
    // The handlers change state in place, so the two sections they may touch are copied first and
    // compared afterwards. A missing section is held as null, which differs from an empty one.
    const json alarm_before = state.is_object() && state.contains("Alarm") ? state["Alarm"] : json();
    const json ahist_before = state.is_object() && state.contains("Alarm History") ? state["Alarm History"] : json();
    bool history_changed = false;
    const AlarmEnv env = aw_env(attrs_);
    const AlarmEnqueue enqueue = aw_enqueue(attrs_);

    switch (*op) {
      case AlarmOperation::AckAlarm:
      case AlarmOperation::PurgeAlarm: {
        const bool ack = *op == AlarmOperation::AckAlarm;
        const json count = entry["count"];
        const json have = aw_member(state, "Alarm History", ack ? "Ack Count" : "Purge Count");
        // The count marks a request as done. With a stored count of 3, an entry with 3 does
        // nothing, while any other number runs, even a lower one. A missing stored count is read
        // as 0, so a first request with 1 runs.
        if (count == (have.is_null() ? json(0) : have)) break;
        const json ids = entry["alarmIDs"];
        // Written whenever the handler changed it: one unknown id must not
        // lose the acknowledgement or purge of the others, since the count
        // is taken as done either way.
        const json before = history;
        const bool ok = ack ? hdl_ack_alarms(clock, type, id, ids, aw_text(entry, "operator"), count, state, history)
                            : hdl_purge_alarms(type, id, ids, count, state, history);
        if (!ok) {
          if (ack)
            LOG_ERROR("{} {}  Unable to Ack alarms in Alarm History", type, id);
          else
            LOG_ERROR("{} {}  Unable to Purge alarms in Alarm History", type, id);
        }
        // Compared by content instead of relying on ok, as a handler that reports failure may
        // still have changed part of the history.
        history_changed = history != before;
        break;
      }
      case AlarmOperation::UpdateAlarmState: {
        // The history is read only when a string needs it, with no version.
        json lazy;
        // If no history was needed, lazy stays null, and the is_object test before the database
        // write keeps that null from being stored.
        history_changed = alarm_update(aw_env(attrs_, false), type, id, state, entry["alarms"],
                                       aw_text(entry, "alarmType"), lazy);
        history = std::move(lazy);
        break;
      }
      case AlarmOperation::UpdateAlarmHistory:
        history_changed = alarm_history_update(clock, state, history, aw_true(entry["raised"]), entry["alarm"]);
        break;
      case AlarmOperation::PurgeOldAlarms:
        // An OLT's or ONU's history is purged only while its OLT is on this
        // controller: with none, the query could find nothing to purge.
        if (!attrs_.is_paused() && (type == "CNTL" || !attrs_.get_curr_olts().empty()))
          chk_alarm_history_timed_purge(env, purge_scope_, type, attrs_.get_alarm_history_duration());
        // Reached for each device type and also when the purge was skipped, but not when the purge
        // throws.
        attrs_.kick_onu_purge_alarm_timer();
        break;
      case AlarmOperation::ClearAlarmsOnReset:
        history_changed = clear_alarms_on_reset(clock, type, id, state, history).history_changed;
        break;
      case AlarmOperation::UpdateDpoeOnuAlarmState:
        // The result is not needed: a change shows up when the "Alarm" section is compared below.
        // The history is left alone, as history_changed stays false.
        alarm_dpoe_state_update(env, id, state, aw_text(entry, "severity"), aw_text(entry, "alarm"),
                                aw_true(entry["raised"]));
        break;
      case AlarmOperation::UpdateGponOnuAlarmState:
        // The history changes go out as entries of their own, so the history read above is not
        // written back here.
        alarm_gpon_state_update(env, id, state, entry["alarms"], aw_text(entry, "object_name"), enqueue);
        break;
      case AlarmOperation::NoOperation:
        break;
    }

    // Written before the state. If this throws, the state update is skipped too, so a new
    // acknowledge or purge count is not stored for a history that was not.
    if (history_changed && history.is_object()) db.db_put_alarm_history(type, id, history);
    if (*op != AlarmOperation::PurgeOldAlarms) {
      const json alarm_after = state.contains("Alarm") ? state["Alarm"] : json();
      const json ahist_after = state.contains("Alarm History") ? state["Alarm History"] : json();
      json fields = json::object();
      if (alarm_after != alarm_before) fields["Alarm"] = alarm_after;
      if (ahist_after != ahist_before) fields["Alarm History"] = ahist_after;
      // An operation that changed neither section writes nothing, and so leaves the state's "Time"
      // as it was.
      if (!fields.empty()) {
        fields["Time"] = common::utc_now_text(clock, common::Fraction::IfNonZero);
        if (onu)
          attrs_.update_onu_state(id, fields, "Alarm Worker");
        else
          db.db_update_state(type, id, fields);
      }
    }
    // Must follow the update above, which still works on the ONU's state.
    if (*op == AlarmOperation::ClearAlarmsOnReset && onu) attrs_.delete_onu_state(id, "Alarm Worker");
    if (!quiet) LOG_DEBUG("{}- Processing Complete  Elapsed: {:.3f}", ctx, common::Clock::in_seconds(clock.now() - started));
  } catch (...) {
    // The error ends here, so one failing entry does not end the worker thread. Writes made before
    // it stay in place.
    LOG_ERROR("{}- Processing Aborted: {}", ctx, report_caught_exception());
  }
}

// ---- Device alarm states ----

bool alarm_dpoe_state_update(const AlarmEnv& env, const std::string& onu_id, json& state, const std::string& severity,
                             const std::string& alarm, bool raised) {
  json& list = aw_severity_list(state, severity);
  const bool present = aw_list_has(list, alarm);
  // Raising a listed alarm or clearing an absent one changes nothing, so a repeated report makes
  // no second log record.
  if (raised == present) return false;
  if (raised)
    list.push_back(alarm);
  else
    aw_list_remove(list, alarm);
  const std::string text = alarm.substr(alarm.rfind("EPON:", 0) == 0 ? 5 : 0);
  env.db.log_update("ONU", severity, onu_id, (raised ? "ALARM ON: " : "ALARM OFF: ") + text);
  LOG_NOTICE("ONU {}  {} ALARM {}: {}", onu_id, severity, raised ? "ON" : "OFF", text);
  return true;
}

// Works by difference. If A and B are listed for the object and the report holds B and C, then B
// is dropped from previous, A is cleared and C is raised. Alarms that stay active cause no log
// record or history entry. A report that is not an object clears all the strings found for the
// object.
bool alarm_gpon_state_update(const AlarmEnv& env, const std::string& onu_id, json& state, const json& alarms,
                             const std::string& object_name, const AlarmEnqueue& queue) {
  // The object's previous strings, by severity.
  std::vector<std::pair<std::string, std::string>> previous;
  // Collected as copies, because the lists themselves are changed further down.
  for (const auto& [sev, list] : aw_alarm_section(state).items()) {
    if (!list.is_array()) continue;
    for (const auto& s : list)
      if (s.is_string()) {
        const std::string text = s.get<std::string>();
        if (text.rfind("GPON:", 0) == 0 && text.find(object_name) != std::string::npos) previous.emplace_back(sev, text);
      }
  }
  std::vector<std::pair<std::string, std::string>> raises;
  if (alarms.is_object())
    for (const auto& [sev, list] : alarms.items()) {
      if (!list.is_array()) continue;
      for (const auto& s : list) {
        if (!s.is_string()) continue;
        const std::string text = s.get<std::string>();
        // Severity and text must both match. The same text under another severity is thus one
        // clear and one raise.
        auto at = std::find(previous.begin(), previous.end(), std::make_pair(sev, text));
        if (at != previous.end())
          previous.erase(at);  // still active: no longer a candidate for clearing
        else
          raises.emplace_back(sev, text);
      }
    }
  // Clears first: a string that moved to another severity keeps one history
  // entry, which must end up raised.
  for (const auto& [sev, text] : previous) {
    aw_list_remove(aw_severity_list(state, sev), text);
    aw_gpon_change(env, onu_id, sev, text, false, queue);
  }
  for (const auto& [sev, text] : raises) {
    aw_severity_list(state, sev).push_back(text);
    aw_gpon_change(env, onu_id, sev, text, true, queue);
  }
  return !previous.empty() || !raises.empty();
}

// ---- OLT events ----

OltAlarm::OltAlarm(std::string event_type, std::string cond_field, std::string cleared_value,
                   std::vector<std::string> shown_fields, std::string alarm_type)
    : event_type_(std::move(event_type)),
      cond_field_(std::move(cond_field)),
      cleared_value_(std::move(cleared_value)),
      shown_fields_(std::move(shown_fields)),
      alarm_type_(std::move(alarm_type)) {}

// Only the exact cleared value gives OFF; a missing or non-text condition counts as ON. For
// "PonOperState", "Enabled" gives OFF and "Disabled" gives ON. This version always returns a
// value; the optional is there for OltEnvAlarm.
std::optional<std::string> OltAlarm::get_alarm_state(const json& event) const {
  const json& cond = aw_child(aw_child(event, "detail"), cond_field_);
  return std::string(cond.is_string() && cond.get<std::string>() == cleared_value_ ? "OFF" : "ON");
}

// A "HardwareFailure" event with failure "Fan" and details "Slot 2" gives "OLT:Hardware Failure -
// Fan Slot 2". Null or missing fields are left out, and the dash appears only if at least one
// field is shown.
std::string OltAlarm::get_alarm_state_text(const json& event) const {
  std::string out = "OLT:";
  if (!alarm_type_.empty()) {
    out += alarm_type_;
  } else {
    const json& text = aw_child(event, "text");
    out += text.is_string() ? text.get<std::string>() : alarm_value_text(text);
  }
  const json& detail = aw_child(event, "detail");
  bool first = true;
  for (const std::string& f : shown_fields_) {
    const json& v = aw_child(detail, f);
    if (v.is_null()) continue;
    if (first) out += " -";
    first = false;
    out += " " + (v.is_string() ? v.get<std::string>() : alarm_value_text(v));
  }
  return out;
}

// No value means that the event says nothing about the alarm, which differs from OFF. Only events
// whose detail type is "alarm" go on to the common rule.
std::optional<std::string> OltEnvAlarm::get_alarm_state(const json& event) const {
  const json& kind = aw_child(aw_child(event, "detail"), "type");
  if (!kind.is_string() || kind.get<std::string>() != "alarm") return std::nullopt;
  return OltAlarm::get_alarm_state(event);
}

namespace {

// Built once at the first call, which C++ makes safe between threads, and not changed after that.
// Pointers handed out by olt_alarms therefore stay valid until the program exits.
const std::vector<std::unique_ptr<OltAlarm>>& aw_olt_alarm_table() {
  static const std::vector<std::unique_ptr<OltAlarm>> table = [] {
    std::vector<std::unique_ptr<OltAlarm>> t;
    auto plain = [&](const char* ev, const char* field, const char* cleared, std::vector<std::string> shown,
                     const char* type) {
      t.push_back(std::make_unique<OltAlarm>(ev, field, cleared, std::move(shown), type));
    };
    // Environment alerts differ only in event name and alarm type. Their cleared value is
    // "cleared" in lower case, unlike the "Cleared" of "PonInactivityAlarm", and the comparison
    // respects case.
    auto env = [&](const char* ev, const char* type) {
      t.push_back(std::make_unique<OltEnvAlarm>(ev, "state", "cleared", std::vector<std::string>{"level"}, type));
    };
    plain("PonOperState", "state", "Enabled", {}, "PON Port Disabled");
    env("TecCurrentAlert", "TEC Current");
    env("LaserTempAlert", "Laser Temperature");
    env("RxPowerAlert", "Receive Power");
    env("TxPowerAlert", "Transmit Power");
    env("TxBiasAlert", "Transmit Bias");
    env("VoltageAlert", "Voltage");
    env("TransTempAlert", "Transceiver Temperature");
    env("AsicTempAlert", "ASIC Temperature");
    plain("HardwareFailure", "failure", "No Failure", {"failure", "details"}, "Hardware Failure");
    plain("PonInactivityAlarm", "state", "Cleared", {}, "PON Inactivity");
    plain("Warranty", "status", "Valid", {"status", "details"}, "Warranty Invalid");
    return t;
  }();
  return table;
}

}  // namespace

// Needs an exact match and returns null for an event type without an alarm. The table keeps
// ownership of the result.
const OltAlarm* olt_alarms(std::string_view event_type) {
  for (const auto& a : aw_olt_alarm_table())
    if (a->event_type() == event_type) return a.get();
  return nullptr;
}

std::vector<std::string> olt_alarm_event_types() {
  std::vector<std::string> out;
  for (const auto& a : aw_olt_alarm_table()) out.push_back(a->event_type());
  return out;
}

}  // namespace veltrin
