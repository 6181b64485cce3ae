#pragma once
// The OLT's autonomous events turned into its event table, the 10G-EPON
// link-registration table the DPoE ONU objects wait on, and the OLT's log:
// log events handed to callbacks, the OLT log table and log configuration.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "wuro/lib/orvik_lock.h"
#include "wuro/lib/code_map.h"
#include "wuro/lib/paxu/paxu_handlers.h"
#include "wuro/wuro3/olt_event_sink.h"

namespace wuro {

class Olt;

namespace paxu {
class Wuro_Paxu_Messages;
}  // namespace paxu

inline constexpr std::size_t DEFAULT_EVENT_TABLE_SIZE = 256;
inline constexpr int MAX_ALERT_FLAG_BITS = 18;
// Name of each environment alert flag bit, bit 0 the least significant.
extern const std::array<std::string_view, MAX_ALERT_FLAG_BITS> AlertFlagStringList;

namespace event_type {
inline constexpr int PonOperState = 1, PonLinkState = 2, TecCurrentAlert = 3, LaserTempAlert = 4;
inline constexpr int RxPowerAlert = 5, TxPowerAlert = 6, TxBiasAlert = 7, VoltageAlert = 8;
inline constexpr int TransTempAlert = 9, AsicTempAlert = 10, HardwareFailure = 11, PonInactivityAlarm = 12;
inline constexpr int PonProtectionModeChange = 13, StatNearFull = 14, Warranty = 15;
inline constexpr int TimingOperStateChange = 16, CascadingOperStateChange = 17;
}  // namespace event_type
extern const paxu::CodeToName EventTypeEnum;
extern const paxu::NameToCode EventTypes;

// A log callback gets the OLT (null once it is gone, or when the events
// serve no Olt) and the decoded "Last Log" value. Runs on the OLT log pump
// thread.
using OltLogCallbackFn = std::function<void(const std::shared_ptr<Olt>& olt, const nlohmann::ordered_json& entry)>;
// Callbacks are told apart by identity, so the same one is never added twice.
using OltLogCallback = std::shared_ptr<const OltLogCallbackFn>;
OltLogCallback make_olt_log_callback(OltLogCallbackFn fn);

// What the events need of their OLT. Immutable after construction.
struct OltEventsParams {
  std::string address;
  // Weak: the OLT owns its events (as its event sink), not the reverse.
  std::weak_ptr<Olt> olt;
  // The OLT's PAXU transport, null when it has none.
  std::function<std::shared_ptr<paxu::Wuro_Paxu_Messages>()> transport;
  // Guards both tables; it must outlive the events. Null: a lock of their own.
  OrvikLock* lock = nullptr;
  common::Clock* clock = nullptr;
  // The cached PON mode is "EPON".
  std::function<bool()> is_epon;
  // Tells the link object with this id (or the ONU it manages) its new
  // registration state; false when the OLT knows no such link.
  std::function<bool(std::uint32_t link_id, bool registered)> link_registration;
};

// Event state of one OLT. Any thread: the tables are guarded by the lock,
// the alert memory and the callbacks by mutexes of their own. Event
// handlers run on the thread that calls processEvents, log callbacks on the
// one that calls processLogEvents.
class OltEvents final : public OltEventSink {
 public:
  explicit OltEvents(OltEventsParams p);
  ~OltEvents() override;
  OltEvents(const OltEvents&) = delete;
  OltEvents& operator=(const OltEvents&) = delete;

  // Events for this OLT, installed as its event sink. Shared: the OLT keeps
  // its sink, and callers keep what they were handed.
  static std::shared_ptr<OltEvents> attach(const std::shared_ptr<Olt>& olt);
  // The events installed on the OLT, or null.
  static std::shared_ptr<OltEvents> of(const Olt& olt);

  // OltEventSink.
  void handleEvent(OltEvent event, const paxu::PaxuEntry& entry, const std::vector<paxu::PaxuEntry>& all) override;
  bool enableLogEvents(bool enable) override { return enableLogEvents(enable, nullptr); }
  void clearRegEvents() override { clearRegEventTable(); }

  void processEvents(bool wait = false);
  void processLogEvents();

  // Event table. Reads return empty results and clears report false when
  // the lock is busy.
  nlohmann::ordered_json getEventTable(bool clear = true);
  // The oldest event, or an empty record.
  nlohmann::ordered_json getEvent(bool clear = true);
  bool clearEventTable();
  std::size_t getEventTableSize();
  std::size_t getEventTableMaxSize();
  // Drops the newest events beyond `size`, setting the overflow flag.
  bool setEventTableMaxSize(std::size_t size = DEFAULT_EVENT_TABLE_SIZE);
  // Cleared by reading.
  bool getEventTableOverflow();
  // Appends a record of the given type; false when the table is full or
  // the lock is busy (the event is then lost, with an ERROR for the lock).
  bool appendEvent(int type, std::string text, nlohmann::ordered_json detail);

  // Registration table (10G-EPON), keyed by link MAC.
  nlohmann::ordered_json getRegEventTableEntry(const std::string& link_mac);
  nlohmann::ordered_json getRegEventTable(bool clear = true);
  // Null empties the table; a list removes the MACs listed.
  bool clearRegEventTable(const nlohmann::ordered_json& macs = nullptr);

  // The event handlers: the VC the event is about and every entry of its
  // frame (its object context first).
  void on_link_registration(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_pon_oper_state(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_env_alert(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_hw_failure(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_pon_inactivity(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_protection_mode(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_stat_near_full(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_warranty_seal(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_timing_state(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_cascading_state(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);
  void on_log_event(const paxu::PaxuEntry& e, const std::vector<paxu::PaxuEntry>& all);

  // OLT log.
  std::optional<nlohmann::ordered_json> getLogConfig();
  bool setLogConfig(const std::string& component, const nlohmann::ordered_json& table_level,
                    const nlohmann::ordered_json& event_level);
  std::optional<std::uint64_t> getLogTableMaxSize();
  bool setLogTableMaxSize(std::uint64_t size);
  bool clearLogTable();
  std::optional<nlohmann::ordered_json> getLogTable(bool clear = true);
  std::optional<bool> getLogEvents();
  bool logEventsEnabled();
  std::string getLogLevel() const;
  bool setLogLevel(const std::string& level = "INFO");
  bool enableLogEvents(bool enable, const OltLogCallback& callback);
  // The callback enableLogEvents adds when given none: prints entries up to
  // logLevel on the "OLT" logger.
  static const OltLogCallback& default_log_callback();
  std::vector<OltLogCallback> log_callbacks() const;

  const std::string& address() const { return p_.address; }

 private:
  struct AlertMemory {
    std::uint64_t alarm = 0;
    std::uint64_t warn = 0;
  };
  OrvikLock& lock() { return p_.lock ? *p_.lock : own_lock_; }
  void alert_events(std::uint64_t old_flags, std::uint64_t new_flags, bool alarm);
  void enum_event(const paxu::PaxuEntry& e, const paxu::CodeToName& names, int type, std::string_view unknown,
                  std::string_view text);
  void print_log_entry(const nlohmann::ordered_json& entry) const;

  std::shared_ptr<paxu::Wuro_Paxu_Messages> transport() const { return p_.transport ? p_.transport() : nullptr; }

  const OltEventsParams p_;
  common::Clock& clock_;
  OrvikLock own_lock_;

  // Under lock().
  std::deque<nlohmann::ordered_json> eventTable;
  std::size_t eventTableMaxSize = DEFAULT_EVENT_TABLE_SIZE;
  std::uint64_t eventIndex = 1;
  bool eventOverflow = false;
  nlohmann::ordered_json regEventDict = nlohmann::ordered_json::object();
  std::uint64_t regEventIndex = 1;

  std::mutex alert_m_;
  AlertMemory lastEnv;

  mutable std::mutex log_m_;
  std::vector<OltLogCallback> logCallbacks;
  int logLevel = 6;
};

}  // namespace wuro
