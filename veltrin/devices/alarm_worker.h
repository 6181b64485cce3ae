#pragma once
// The alarm worker, the one reader and writer of ONU alarm data (the "Alarm"
// and "Alarm History" sections of ONU-STATE and the ONU alarm histories):
// producers queue alarm operations and this thread applies them one at a
// time, in queue order, so a history's read-modify-write needs no lock.
// Also here: the builders of the ONUs' device-alarm entries and the
// translation of OLT events into alarms.

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "veltrin/devices/onu_alarms.h"
#include "veltrin/devices/supervised_thread.h"
#include "veltrin/devices/work_queues.h"
#include "veltrin/utils/alarms.h"

namespace veltrin {

class ControllerAttrs;

// Owner thread only (start, stop, finish, alive); the thread reads the
// queue and the attributes, which outlive it. The body waits for an entry at
// most a second at a time, so stop (which joins) takes at most that second
// or the entry in hand. An error escaping an entry's handling outside the
// operation itself ends the body through the exception hook; the main loop
// then starts it again.
class AlarmWorker final : public SupervisedThread {
 public:
  static constexpr auto kTakeWait = std::chrono::seconds(1);

  // purge_scope: which histories the ONU purge may touch.
  AlarmWorker(int worker_id, WorkFifo<nlohmann::ordered_json>& queue, ControllerAttrs& attrs,
              AlarmPurgeScope purge_scope);
  ~AlarmWorker() override;
  AlarmWorker(const AlarmWorker&) = delete;
  AlarmWorker& operator=(const AlarmWorker&) = delete;

  std::string thread_label() const override { return "Alarm Worker " + std::to_string(id_); }
  void start() override;
  // Clears the running flag, wakes the thread and joins it.
  void stop() override;
  // Clears the running flag and wakes the thread; never blocks.
  void finish();
  bool alive() const override { return body_running_.load(); }
  bool should_run() const override { return running_.load(); }
  // Entries done with, the dropped ones too.
  long entries_handled() const { return handled_.load(); }

 private:
  void run(std::stop_token st);
  void handle(const nlohmann::ordered_json& entry);

  const int id_;
  WorkFifo<nlohmann::ordered_json>& queue_;
  ControllerAttrs& attrs_;
  const AlarmPurgeScope purge_scope_;
  std::atomic<bool> running_{false};
  std::atomic<bool> body_running_{false};
  std::atomic<long> handled_{0};
  common::OwnedThread thread_;
};

// The EPON alarm state: appends a raised string missing from the state's
// list of that severity or removes a cleared one that is there; on a change
// writes the ONU's event-log record and logs NOTICE. Whether it changed.
bool alarm_dpoe_state_update(const AlarmEnv& env, const std::string& onu_id, nlohmann::ordered_json& state,
                             const std::string& severity, const std::string& alarm, bool raised);

// The GPON alarm state of one ME instance (object_name " (<class> <instance>)"):
// its strings missing from the state are added and raised, its strings no
// longer current removed and cleared, each with its event-log record and a
// queued UpdateAlarmHistory entry. Whether the state changed.
bool alarm_gpon_state_update(const AlarmEnv& env, const std::string& onu_id, nlohmann::ordered_json& state,
                             const nlohmann::ordered_json& alarms, const std::string& object_name,
                             const AlarmEnqueue& queue);

// ---- OLT events as alarms ----

// One OLT event type's alarm. Immutable.
class OltAlarm {
 public:
  OltAlarm(std::string event_type, std::string cond_field, std::string cleared_value,
           std::vector<std::string> shown_fields, std::string alarm_type);
  virtual ~OltAlarm() = default;

  // "OFF" when the detail's condition field holds the cleared value, else
  // "ON"; nullopt: the event raises and clears nothing.
  virtual std::optional<std::string> get_alarm_state(const nlohmann::ordered_json& event) const;
  // "OLT:" + the alarm type (the event's "text" when it has none), then
  // " -" and each shown detail field that is present and not null.
  std::string get_alarm_state_text(const nlohmann::ordered_json& event) const;

  const std::string& event_type() const { return event_type_; }
  const std::string& alarm_type() const { return alarm_type_; }

 private:
  std::string event_type_;
  std::string cond_field_;
  std::string cleared_value_;
  std::vector<std::string> shown_fields_;
  std::string alarm_type_;
};

// An environmental alert: only a detail "type" of "alarm" makes an alarm;
// warnings raise nothing.
class OltEnvAlarm final : public OltAlarm {
 public:
  using OltAlarm::OltAlarm;
  std::optional<std::string> get_alarm_state(const nlohmann::ordered_json& event) const override;
};

// The alarm of an OLT event type name ("PonOperState"), null for one that
// makes none.
const OltAlarm* olt_alarms(std::string_view event_type);
// Every event type with an alarm, in table order.
std::vector<std::string> olt_alarm_event_types();

}  // namespace veltrin
