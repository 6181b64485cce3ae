/*
 * Turns an OLT's autonomous events into records that callers poll, and hands its log entries to
 * registered callbacks. `attach` builds the object around a weak reference to the OLT and installs
 * it as the event sink. Handlers then decode each PAXU value and append a record to a bounded
 * table, and EPON registrations also go into a second table keyed by MAC. One try-lock covers both
 * tables and is not held during exchanges with the OLT, while alert flags and log callbacks have
 * their own mutexes. The remaining methods read and write the OLT's logging settings.
 */
#include "wuro/wuro3/olt_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "common/text.h"
#include "wuro/lib/paxu/paxu_defs.h"
#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/paxu_transport.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

using json = nlohmann::ordered_json;
using paxu::PaxuEntry;

// The index is the bit number in the alert flags. From bit 2 on, even bits are the low alerts and
// odd bits the high ones, and alert_events derives the level from that, so the order must not
// change.
const std::array<std::string_view, MAX_ALERT_FLAG_BITS> AlertFlagStringList{
    "Reserved",
    "Reserved",
    "TEC Current Low",
    "TEC Current High",
    "Laser Temperature Low",
    "Laser Temperature High",
    "Receive Power Low",
    "Receive Power High",
    "Transmit Power Low",
    "Transmit Power High",
    "Transmit Bias Low",
    "Transmit Bias High",
    "Voltage Low",
    "Voltage High",
    "Transceiver Temperature Low",
    "Transceiver Temperature High",
    "ASIC Temperature Low",
    "ASIC Temperature High",
};

namespace {

// One table feeds both lookups below, so names and numbers cannot drift apart. The numbers appear
// as "type" in the records and must agree with the event_type constants.
constexpr paxu::CodeName kEventTypeEntries[] = {
    {1, "PonOperState"},
    {2, "PonLinkState"},
    {3, "TecCurrentAlert"},
    {4, "LaserTempAlert"},
    {5, "RxPowerAlert"},
    {6, "TxPowerAlert"},
    {7, "TxBiasAlert"},
    {8, "VoltageAlert"},
    {9, "TransTempAlert"},
    {10, "AsicTempAlert"},
    {11, "HardwareFailure"},
    {12, "PonInactivityAlarm"},
    {13, "PonProtectionModeChange"},
    {14, "StatNearFull"},
    {15, "Warranty"},
    {16, "TimingOperStateChange"},
    {17, "CascadingOperStateChange"},
};

// Alert type by the words of a flag's name, first match wins.
struct AlertWord {
  std::string_view word;
  int type;
};
// "Temperature" occurs in three alerts and "Transmit" in two, so the words chosen are the ones
// that tell them apart: "Transmit Bias Low" matches "Bias" but not "Transmit Power".
constexpr AlertWord kAlertWords[] = {
    {"Current", event_type::TecCurrentAlert},   {"Laser", event_type::LaserTempAlert},
    {"Receive Power", event_type::RxPowerAlert}, {"Transmit Power", event_type::TxPowerAlert},
    {"Bias", event_type::TxBiasAlert},          {"Voltage", event_type::VoltageAlert},
    {"Transceiver", event_type::TransTempAlert}, {"ASIC", event_type::AsicTempAlert},
};

// The JSON library counts unsigned numbers as integers too, so both kinds pass. Floats, strings
// and booleans give nullopt.
std::optional<std::int64_t> as_int(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The unsigned test comes first so that values beyond the signed range survive. Negative numbers
// give nullopt.
std::optional<std::uint64_t> as_uint(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Names the first code that is not a success. A code without a name is shown in hex, so 160
// becomes 0xA0, and a list with no failure code gives "Unknown".
std::string response_name(const std::vector<int>& codes) {
  for (int c : codes)
    if (c != paxu::kRcNoError) {
      auto n = paxu::PaxuVariableResponseEnum.find(static_cast<std::uint32_t>(c));
      return n ? std::string(*n) : fmt::format("0x{:02X}", c);
    }
  return "Unknown";
}

using common::lower;

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A level given as a PAXU level name (any case) or number.
std::optional<std::int64_t> paxu_log_level(const json& v) {
  // A number is taken as it is, with no check that the level exists.
  if (auto n = as_int(v)) return n;
  if (v.is_string()) {
    std::string name = lower(v.get<std::string>());
    // The short form is accepted as well, which lets the "EMERG" that getLogLevel returns be read
    // back here.
    if (name == "emerg") name = "emergency";
    if (auto c = paxu::PaxuLogLevelEnum.find(name)) return static_cast<std::int64_t>(*c);
  }
  return std::nullopt;
}

const json kDeviceObject = "Device";

}  // namespace

// constinit has these built at compile time, so static initialisers in other files can already use
// them.
constinit const paxu::CodeToName EventTypeEnum{kEventTypeEntries};
constinit const paxu::NameToCode EventTypes{kEventTypeEntries};

// Callbacks are compared by pointer, since std::function has no equality. To remove a callback
// later, the caller must keep and pass the same pointer.
OltLogCallback make_olt_log_callback(OltLogCallbackFn fn) {
  return std::make_shared<const OltLogCallbackFn>(std::move(fn));
}

// The other initialisers read p_, so it has to be declared before clock_ and own_lock_ in the
// class.
OltEvents::OltEvents(OltEventsParams p)
    : p_(std::move(p)), clock_(p_.clock ? *p_.clock : common::default_clock()), own_lock_(false, p_.clock) {}

OltEvents::~OltEvents() = default;

std::shared_ptr<OltEvents> OltEvents::attach(const std::shared_ptr<Olt>& olt) {
  if (!olt) return nullptr;
  // The OLT gets this object as its sink, so the closures hold the OLT weakly to avoid a reference
  // cycle.
  std::weak_ptr<Olt> weak = olt;
  OltEventsParams p;
  p.address = olt->address;
  p.olt = weak;
  p.clock = &olt->clock();
  p.transport = [weak]() -> std::shared_ptr<paxu::Wuro_Paxu_Messages> {
    auto o = weak.lock();
    // Once the OLT is gone this yields null, which the users of transport() check for before any
    // exchange.
    return o ? o->getOamTransport() : nullptr;
  };
  // The mode is the cached one refresh wrote.
  p.is_epon = [weak] {
    auto o = weak.lock();
    return o && o->mode() == PonMode::EPON;
  };
  p.link_registration = [weak](std::uint32_t link_id, bool registered) {
    auto o = weak.lock();
    return o && o->linkRegistration(link_id, registered);
  };
  auto events = std::make_shared<OltEvents>(std::move(p));
  olt->setEventSink(events);
  return events;
}

std::shared_ptr<OltEvents> OltEvents::of(const Olt& olt) {
  // Null when the OLT has no sink or one of another type.
  return std::dynamic_pointer_cast<OltEvents>(olt.getEventSink());
}

void OltEvents::handleEvent(OltEvent event, const PaxuEntry& e, const std::vector<PaxuEntry>& all) {
  // There is no default label, so compiler warnings can point out a new OltEvent that has no case
  // yet.
  switch (event) {
    case OltEvent::LinkRegistration: return on_link_registration(e, all);
    case OltEvent::PonPortState: return on_pon_oper_state(e, all);
    case OltEvent::EnvironmentAlerts: return on_env_alert(e, all);
    case OltEvent::HardwareFailure: return on_hw_failure(e, all);
    case OltEvent::PonInactivity: return on_pon_inactivity(e, all);
    case OltEvent::ProtectionMode: return on_protection_mode(e, all);
    case OltEvent::StatNearFull: return on_stat_near_full(e, all);
    case OltEvent::WarrantySeal: return on_warranty_seal(e, all);
    case OltEvent::TimingState: return on_timing_state(e, all);
    case OltEvent::CascadingState: return on_cascading_state(e, all);
  }
}

// The argument is ignored; events are processed the same way for either value.
void OltEvents::processEvents(bool) {
  if (auto t = transport()) t->response().process_events();
}

void OltEvents::processLogEvents() {
  if (auto t = transport()) t->response().process_log_events();
}

namespace {

// The records' "timestamp": seconds since the epoch, as the documents hold it.
double timestamp_of(common::Clock::wall_time t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

// ---- event table ----

bool OltEvents::appendEvent(int type, std::string text, json detail) {
  // The record is prepared before the lock is taken to keep the locked part short. Index and time
  // are added under the lock, so table order follows the index.
  json rec = json::object();
  rec["type"] = type;
  rec["text"] = std::move(text);
  rec["detail"] = std::move(detail);
  if (!lock().tryLock()) {
    // A busy lock drops the event before it takes an index, so this loss leaves no gap in the
    // numbering.
    ERROR("OLT {}  Event table busy: {} event lost", p_.address, EventTypeEnum.find(type).value_or("unknown"));
    return false;
  }
  // The index advances even when the table is full, so a gap shows how many records were refused.
  // With room for 2, events 0 and 1 are kept and 2 is refused; after a clear the next record has
  // index 3.
  rec["index"] = eventIndex++;
  rec["timestamp"] = timestamp_of(clock_.wall_now());
  // A full table keeps its old records and refuses the new one.
  bool kept = eventTable.size() < eventTableMaxSize;
  if (kept) {
    eventTable.push_back(std::move(rec));
  } else {
    eventOverflow = true;
  }
  lock().unlock();
  return kept;
}

json OltEvents::getEventTable(bool clear) {
  json out = json::array();
  // A busy lock returns the same empty array as an empty table.
  if (!lock().tryLock()) return out;
  for (const auto& e : eventTable) out.push_back(e);
  // Clearing under the same lock as the copy means no record can arrive in between and vanish
  // unseen.
  if (clear) eventTable.clear();
  lock().unlock();
  return out;
}

// Gives the oldest record, or an empty object when there is none or the lock is busy. Without
// `clear` the next call sees the same record again.
json OltEvents::getEvent(bool clear) {
  json out = json::object();
  if (!lock().tryLock()) return out;
  if (!eventTable.empty()) {
    out = eventTable.front();
    if (clear) eventTable.pop_front();
  }
  lock().unlock();
  return out;
}

// Leaves the overflow flag and the running index as they are.
bool OltEvents::clearEventTable() {
  if (!lock().tryLock()) return false;
  eventTable.clear();
  lock().unlock();
  return true;
}

std::size_t OltEvents::getEventTableSize() {
  // Zero can mean an empty table or a busy lock.
  if (!lock().tryLock()) return 0;
  std::size_t n = eventTable.size();
  lock().unlock();
  return n;
}

std::size_t OltEvents::getEventTableMaxSize() {
  if (!lock().tryLock()) return 0;
  std::size_t n = eventTableMaxSize;
  lock().unlock();
  return n;
}

bool OltEvents::setEventTableMaxSize(std::size_t size) {
  if (!lock().tryLock()) return false;
  if (eventTable.size() > size) {
    // Shrinking cuts from the back, so the newest records go: five records cut to a size of 3
    // leave the oldest three. The loss is reported as an overflow.
    eventTable.resize(size);
    eventOverflow = true;
  }
  eventTableMaxSize = size;
  lock().unlock();
  return true;
}

bool OltEvents::getEventTableOverflow() {
  if (!lock().tryLock()) return false;
  bool v = eventOverflow;
  // Reading resets the flag, so each overflow is reported to one caller only.
  eventOverflow = false;
  lock().unlock();
  return v;
}

// ---- registration table ----

json OltEvents::getRegEventTableEntry(const std::string& link_mac) {
  // Keys are stored in lower case, so the lookup accepts a MAC in any case.
  const std::string mac = lower(link_mac);
  DEBUG("Looking for Link: {} in Reg Event Table", mac);
  if (!lock().tryLock()) return nullptr;
  json out = nullptr;
  if (auto it = regEventDict.find(mac); it != regEventDict.end()) {
    // Found entries are copied out and then removed, so a registration is delivered once. Null
    // means no entry or a busy lock.
    out = *it;
    regEventDict.erase(mac);
  }
  lock().unlock();
  if (!out.is_null()) DEBUG("Link: {} in Reg Event Table retrieved", mac);
  return out;
}

json OltEvents::getRegEventTable(bool clear) {
  json out = json::array();
  if (!lock().tryLock()) return out;
  // The keys can be left out because each entry carries its own "mac_address".
  for (const auto& [mac, entry] : regEventDict.items()) out.push_back(entry);
  if (clear) regEventDict = json::object();
  lock().unlock();
  return out;
}

bool OltEvents::clearRegEventTable(const json& macs) {
  if (!lock().tryLock()) return false;
  std::vector<std::string> cleared;
  // An array removes just the MACs it lists, so an empty array removes nothing. Any other value,
  // null included, empties the whole table.
  if (macs.is_array()) {
    for (const auto& m : macs) {
      if (!m.is_string()) continue;
      std::string mac = lower(m.get<std::string>());
      if (regEventDict.erase(mac) > 0) cleared.push_back(mac);
    }
  } else {
    regEventDict = json::object();
  }
  lock().unlock();
  if (macs.is_array()) {
    // Logging waits until the lock is released, which is why the removed MACs were collected.
    for (const auto& mac : cleared) DEBUG("Link: {} in Reg Event Table cleared", mac);
  } else {
    DEBUG("Reg Event Table cleared");
  }
  return true;
}

// ---- event handlers ----

void OltEvents::on_link_registration(const PaxuEntry& e, const std::vector<PaxuEntry>& all) {
  static const auto kPonLinkType = paxu::paxu_object_types_enum_key_to_val.find("PON Link");
  const PaxuEntry* oc = nullptr;
  // The event's own value holds only the status. The link it concerns comes from the object
  // context entry of type "PON Link" among the entries delivered with it; without that entry the
  // event is ignored.
  for (const auto& x : all)
    if (x.branch == paxu::kObjectContextBranch && kPonLinkType && x.leaf == *kPonLinkType) {
      oc = &x;
      break;
    }
  if (!oc || !oc->value.has_value()) return;
  auto link_id = as_uint(oc->value.value());
  if (!link_id) return;
  auto code = e.value.has_value() ? as_int(e.value.value()) : std::nullopt;
  auto name = code ? paxu::PaxuPonLinkRegistrationStatusEnum.find(static_cast<std::uint32_t>(*code)) : std::nullopt;
  if (!name) {
    ERROR("OLT {}  Unknown registration status '{}'", p_.address, e.value.has_value() ? e.value.value().dump() : "");
    return;
  }
  const std::uint32_t id = static_cast<std::uint32_t>(*link_id);
  const bool registered = *name == "Registered";
  // The OLT is told of every recognised status change, registered or not, before any record is
  // written. The result says whether it already knew the link.
  const bool known = p_.link_registration && p_.link_registration(id, registered);
  if (!known && registered) INFO("OLT {}  New Link {:#x} registered", p_.address, id);

  std::string text = fmt::format("PON Link {:#x} is now {}", id, *name);
  json detail = {{"state", std::string(*name)}, {"link_id", id}};
  appendEvent(event_type::PonLinkState, text, detail);

  // Only EPON links go into the registration table; in other modes the general event record is
  // all.
  if (!p_.is_epon || !p_.is_epon()) return;
  if (!registered) {
    std::string removed;
    if (!lock().tryLock()) {
      ERROR("OLT {}  Reg Event Table busy: stale Link {:#x} not cleared", p_.address, id);
      return;
    }
    // The table is keyed by MAC but a deregistration names only the link, so the entry is found by
    // its "link_id".
    for (const auto& [mac, entry] : regEventDict.items())
      if (entry.contains("link_id") && entry["link_id"] == id) {
        removed = mac;
        break;
      }
    // Erasing inside the loop would invalidate its iterator, so the key is copied out and erased
    // afterwards.
    if (!removed.empty()) regEventDict.erase(removed);
    lock().unlock();
    if (!removed.empty()) DEBUG("Stale Link: {} in Reg Event Table cleared", removed);
    return;
  }
  json entry = json::object();
  entry["type"] = event_type::PonLinkState;
  entry["text"] = text;
  entry["detail"] = detail;
  if (!lock().tryLock()) {
    ERROR("OLT {}  Reg Event Table busy: Link {:#x} registration lost", p_.address, id);
    return;
  }
  // The index is taken in a short lock of its own because the lock must be free during the
  // exchange below. If the MAC then cannot be read, that index stays unused.
  entry["index"] = regEventIndex++;
  lock().unlock();
  entry["timestamp"] = timestamp_of(clock_.wall_now());
  // An exchange with the OLT: never under the lock.
  auto t = transport();
  json mpcp = t ? t->get_mpcp_link_fields(id) : json::object();
  // A missing transport gives an empty object and any other non-object reply gives end(), so the
  // check below rejects both.
  auto mac = mpcp.is_object() ? mpcp.find("mac_address") : mpcp.end();
  auto llid = mpcp.is_object() ? mpcp.find("llid") : mpcp.end();
  if (mac == mpcp.end() || !mac->is_string() || llid == mpcp.end()) return;
  const std::string key = lower(mac->get<std::string>());
  entry["mac_address"] = key;
  entry["llid"] = *llid;
  entry["link_id"] = id;
  if (!lock().tryLock()) {
    ERROR("OLT {}  Reg Event Table busy: Link {} registration lost", p_.address, key);
    return;
  }
  // A link that registers again under the same MAC replaces its earlier entry.
  regEventDict[key] = std::move(entry);
  lock().unlock();
  DEBUG("Link: {} in Reg Event Table added", key);
}

// Shared path for events whose value is one enum code. `text` needs a single {} for the state's
// name, and because fmt::runtime skips the compile-time check, a malformed string would only throw
// when the event arrives. A code without a name is logged and leaves no record.
void OltEvents::enum_event(const PaxuEntry& e, const paxu::CodeToName& names, int type, std::string_view unknown,
                           std::string_view text) {
  auto code = e.value.has_value() ? as_int(e.value.value()) : std::nullopt;
  auto name = code ? names.find(static_cast<std::uint32_t>(*code)) : std::nullopt;
  if (!name) {
    ERROR("OLT {}  Unknown {} '{}'", p_.address, unknown, e.value.has_value() ? e.value.value().dump() : "");
    return;
  }
  appendEvent(type, fmt::format(fmt::runtime(text), *name), json{{"state", std::string(*name)}});
}

void OltEvents::on_pon_oper_state(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  enum_event(e, paxu::PaxuEnabledDisabledEnum, event_type::PonOperState, "PON Port Operational State",
             "PON Port Operational State is now {}");
}

void OltEvents::on_pon_inactivity(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  enum_event(e, paxu::PaxuAlarmStateEnum, event_type::PonInactivityAlarm, "PON Port Inactivity Alarm State",
             "PON Port Inactivity Alarm {}");
}

void OltEvents::on_protection_mode(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  enum_event(e, paxu::PaxuProtectionModeEnum, event_type::PonProtectionModeChange, "PON Port Protection Mode",
             "PON Port Protection Mode changed to {}");
}

void OltEvents::on_timing_state(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  enum_event(e, paxu::PaxuTimingStateEnum, event_type::TimingOperStateChange, "Timing Operational State",
             "Timing Operational State changed to {}");
}

void OltEvents::on_cascading_state(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  enum_event(e, paxu::PaxuCascadingStateEnum, event_type::CascadingOperStateChange, "Cascading Operational State",
             "Cascading Operational State changed to {}");
}

// Appends one record per changed bit. Going from 0x40 to 0x80 changes bits 6 and 7, which gives
// "Receive Power Low Alarm is cleared" and then "Receive Power High Alarm is raised", both of type
// RxPowerAlert.
void OltEvents::alert_events(std::uint64_t old_flags, std::uint64_t new_flags, bool alarm) {
  if (old_flags == new_flags) return;
  // Bits 0 and 1 are reserved, and bits past the end of the name list are ignored.
  for (int bit = 2; bit < MAX_ALERT_FLAG_BITS; ++bit) {
    const std::uint64_t mask = std::uint64_t{1} << bit;
    if ((old_flags & mask) == (new_flags & mask)) continue;
    const std::string_view name = AlertFlagStringList[bit];
    const char* state = (new_flags & mask) ? "raised" : "cleared";
    // Every name from bit 2 on contains one of the alert words, so 0 does not reach a record
    // unless a name is added without a word.
    int type = 0;
    for (const auto& w : kAlertWords)
      if (name.find(w.word) != std::string_view::npos) {
        type = w.type;
        break;
      }
    appendEvent(type, fmt::format("{}{}{}", name, alarm ? " Alarm is " : " Warning is ", state),
                json{{"level", (bit % 2) ? "high" : "low"}, {"type", alarm ? "alarm" : "warn"}, {"state", state}});
  }
}

void OltEvents::on_env_alert(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  const json* v = e.value.has_value() && e.value.value().is_object() ? &e.value.value() : nullptr;
  // An absent field must differ from zero: absent keeps the last known flags, while zero clears
  // every alert that was raised.
  std::optional<std::uint64_t> alarm, warn;
  if (v) {
    if (auto it = v->find("Alarm Flags"); it != v->end()) alarm = as_uint(*it);
    if (auto it = v->find("Warning Flags"); it != v->end()) warn = as_uint(*it);
  }
  if (!alarm && !warn) {
    ERROR("OLT {}  Unknown Environmental Alert Event", p_.address);
    return;
  }
  // Two threads may process events (the OLT worker, a DPoE ONU waiting for
  // its links): one comparison and update at a time.
  std::lock_guard g(alert_m_);
  const std::uint64_t new_alarm = alarm.value_or(lastEnv.alarm);
  const std::uint64_t new_warn = warn.value_or(lastEnv.warn);
  // appendEvent takes the table lock while alert_m_ is held. Code that holds the table lock must
  // therefore not wait for alert_m_.
  alert_events(lastEnv.alarm, new_alarm, true);
  alert_events(lastEnv.warn, new_warn, false);
  // The new flags become the baseline even if the table refused a record, so a change is not
  // reported a second time.
  lastEnv = {new_alarm, new_warn};
}

void OltEvents::on_hw_failure(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  if (!e.value.has_value() || !e.value.value().is_object()) return;
  const json& v = e.value.value();
  auto cur = v.find("current");
  if (cur == v.end() || cur->is_null()) return;
  std::string name;
  auto code = as_int(*cur);
  auto known = code ? paxu::PaxuHwFailureEnum.find(static_cast<std::uint32_t>(*code)) : std::nullopt;
  if (known) {
    name = std::string(*known);
  } else {
    ERROR("OLT {}  Unknown Hardware Failure '{}'", p_.address, cur->dump());
    // An unknown failure is still recorded, with its number as the name, so a hardware fault is
    // not lost for want of a table entry.
    name = code ? std::to_string(*code) : cur->dump();
  }
  std::string text = "Hardware Failure ";
  // The name "No Failure" marks the end of a fault and reads "Hardware Failure Cleared".
  text += name == "No Failure" ? std::string("Cleared") : " - " + name;
  auto det = v.find("current_details");
  appendEvent(event_type::HardwareFailure, text,
              json{{"failure", name}, {"details", det != v.end() ? *det : json(nullptr)}});
}

void OltEvents::on_stat_near_full(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  json object = nullptr, stat = nullptr;
  if (e.value.has_value() && e.value.value().is_object()) {
    const json& v = e.value.value();
    // Anything but an object counts as absent, here and for "stat".
    if (auto it = v.find("object"); it != v.end() && it->is_object()) object = *it;
    if (auto it = v.find("stat"); it != v.end() && it->is_object()) stat = *it;
  }
  // The alarm is over when neither part is given; that record has an empty detail, while a raised
  // alarm has both the "object" and "stats" keys, null where absent.
  if (object.is_null() && stat.is_null()) {
    appendEvent(event_type::StatNearFull, "Statistics Near Threshold Alarm Cleared", json::object());
    return;
  }
  std::string text = "Statistics Near Threshold Alarm";
  json detail = json::object();
  if (!object.is_null()) {
    // Missing or unusable numbers become 0. A leaf of 2 with value 1 reads "Object Type: 0x0002
    // Inst: 0x0001".
    const std::uint64_t type = as_uint(object.value("leaf", json(0))).value_or(0);
    const std::uint64_t inst = as_uint(object.value("value", json(0))).value_or(0);
    text += fmt::format(" - Object Type: 0x{:04X} Inst: 0x{:04X}", type, inst);
    json o = {{"type", type}, {"instance", inst}};
    if (auto n = paxu::paxu_object_types_enum_val_to_key.find(static_cast<std::uint32_t>(type)))
      o["name"] = *n == "ETH Port" ? std::string("NNI Port") : std::string(*n);
    detail["object"] = std::move(o);
  } else {
    detail["object"] = nullptr;
  }
  if (!stat.is_null()) {
    const std::uint64_t b = as_uint(stat.value("branch", json(0))).value_or(0);
    const std::uint64_t l = as_uint(stat.value("leaf", json(0))).value_or(0);
    text += fmt::format("  Stat: 0x{:02X}/0x{:04X}", b, l);
  }
  detail["stats"] = stat;
  appendEvent(event_type::StatNearFull, text, detail);
}

void OltEvents::on_warranty_seal(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  if (!e.value.has_value() || !e.value.value().is_object()) return;
  const json& v = e.value.value();
  auto st = v.find("status");
  if (st == v.end() || st->is_null()) return;
  auto code = as_int(*st);
  auto known = code ? paxu::PaxuWarrSealEnum.find(static_cast<std::uint32_t>(*code)) : std::nullopt;
  json status;
  if (known) {
    status = std::string(*known);
  } else {
    ERROR("OLT {}  Unknown Warranty Seal '{}'", p_.address, st->dump());
    // An unknown status is kept as the OLT sent it, so "status" in the record is not necessarily a
    // string.
    status = *st;
  }
  auto det = v.find("details");
  // Missing or null details become an empty string here, whereas a hardware failure record holds
  // null.
  json details = det != v.end() && !det->is_null() ? *det : json("");
  // dump() would put quotes around a string, so strings are taken directly.
  std::string shown = status.is_string() ? status.get<std::string>() : status.dump();
  appendEvent(event_type::Warranty, fmt::format("Warranty Status - '{}'", shown),
              json{{"status", status}, {"details", details}});
}

// ---- log events ----

const OltLogCallback& OltEvents::default_log_callback() {
  // Identity only: the dispatch prints through the events object it runs for.
  static const OltLogCallback cb = make_olt_log_callback([](const std::shared_ptr<Olt>&, const json&) {});
  return cb;
}

// Returns a copy so that callbacks run without log_m_ held and may themselves add or remove
// callbacks.
std::vector<OltLogCallback> OltEvents::log_callbacks() const {
  std::lock_guard g(log_m_);
  return logCallbacks;
}

void OltEvents::print_log_entry(const json& entry) const {
  auto level = as_int(entry.value("Log Level", json(nullptr)));
  if (!level) return;
  int limit;
  {
    std::lock_guard g(log_m_);
    limit = logLevel;
  }
  // Lower numbers are more severe: with a limit of 4, an entry of level 3 is printed and one of
  // level 5 is not.
  if (limit < *level) return;
  const std::uint64_t ts = as_uint(entry.value("Timestamp", json(0))).value_or(0);
  auto text_of = [&](const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  olt_logger_print(p_.address, static_cast<int>(*level), ts, text_of("Component"), text_of("Text"));
}

void OltEvents::on_log_event(const PaxuEntry& e, const std::vector<PaxuEntry>&) {
  if (!e.value.has_value()) return;
  const json& entry = e.value.value();
  if (entry.empty()) return;
  for (const auto& cb : log_callbacks()) {
    // The default callback is recognised by its pointer and replaced by printing through this
    // object, which knows the address and the level limit. Other callbacks get the OLT, or null if
    // it no longer exists.
    if (cb == default_log_callback()) {
      print_log_entry(entry);
    } else if (cb && *cb) {
      (*cb)(p_.olt.lock(), entry);
    }
  }
}

// Adds or removes one callback and switches the OLT's log events to match. False means the OLT did
// not take the switch, and the list of callbacks is then unchanged.
bool OltEvents::enableLogEvents(bool enable, const OltLogCallback& callback) {
  const std::size_t registered = log_callbacks().size();
  bool ok = true;
  // With two or more callbacks registered, disabling must leave the OLT's events on for the
  // others, so the switch is skipped.
  if (enable || registered <= 1) {
    const std::uint32_t state = *paxu::PaxuEnabledDisabled.find(enable ? "Enabled" : "Disabled");
    auto t = transport();
    DeviceReply r = DeviceReply::no_answer();
    if (t) r = t->set_attribute("Logging", "Log Events State", state, kDeviceObject);
    ok = r.ok();
    if (!ok) {
      if (!r.codes().empty())
        ERROR("OLT {}  Failed to set Logging Events to {} - {}", p_.address, state, response_name(r.codes()));
      return false;
    }
  }
  auto t = transport();
  if (enable) {
    const OltLogCallback& cb = callback ? callback : default_log_callback();
    bool first = false;
    {
      std::lock_guard g(log_m_);
      first = logCallbacks.empty();
      // Adding the same callback twice has no further effect, so one removal is enough.
      if (std::find(logCallbacks.begin(), logCallbacks.end(), cb) == logCallbacks.end()) logCallbacks.push_back(cb);
    }
    // The first callback alone hooks into the transport; later ones are reached through the list.
    // log_m_ is already released here, and on_log_event takes it when it copies the list.
    if (first && t)
      t->response().register_event_cb("Logging", "Last Log",
                                      [this](const PaxuEntry& e, const std::vector<PaxuEntry>& all) {
                                        on_log_event(e, all);
                                      });
    return true;
  }
  bool none_left = false;
  bool removed = false;
  {
    std::lock_guard g(log_m_);
    // Nothing was registered, so there is nothing to remove and no reason to warn.
    if (logCallbacks.empty()) return true;
    auto drop = [&](const OltLogCallback& cb) {
      auto it = std::find(logCallbacks.begin(), logCallbacks.end(), cb);
      if (it == logCallbacks.end()) return false;
      logCallbacks.erase(it);
      return true;
    };
    // Drops at most one callback: the given one if it is registered, otherwise the default. With
    // the default and A registered, passing A leaves the default, and passing nothing leaves A.
    removed = (callback && drop(callback)) || drop(default_log_callback());
    none_left = logCallbacks.empty();
  }
  // A callback that was not found is only worth a warning; the call still succeeds.
  if (!removed) WARNING("OLT {}  No callback specified when disabling log events", p_.address);
  if (none_left && t) t->response().deregister_event_cb("Logging", "Last Log");
  return true;
}

bool OltEvents::setLogLevel(const std::string& level) {
  std::optional<std::int64_t> paxu_level;
  // The name must be known to the logger and to the PAXU table. It is passed on as a string, so
  // digits are looked up as a name and not taken as a number.
  if (olt_logger_args_to_log_level(level)) paxu_level = paxu_log_level(json(level));
  if (!paxu_level) {
    ERROR("OLT {}  Unknown logging level '{} ' passed to setLogLevel()", p_.address, level);
    return false;
  }
  std::lock_guard g(log_m_);
  // This limits only what print_log_entry prints; the OLT's own levels are set through
  // setLogConfig.
  logLevel = static_cast<int>(*paxu_level);
  return true;
}

std::string OltEvents::getLogLevel() const {
  int level;
  {
    std::lock_guard g(log_m_);
    level = logLevel;
  }
  auto name = paxu::PaxuLogLevel.find(static_cast<std::uint32_t>(level));
  if (!name) return std::to_string(level);
  // Reverses the name mapping used when a level is set; a level without a name was returned above
  // as digits.
  return *name == "emergency" ? std::string("EMERG") : upper(std::string(*name));
}

// ---- OLT log table and configuration ----

std::optional<bool> OltEvents::getLogEvents() {
  auto t = transport();
  // Nullopt means the state is unknown, which callers can tell from a definite "off".
  if (!t) return std::nullopt;
  paxu::PaxuWrapper w;
  auto r = w.paxu_get("getLogEvents", [&] { return t->get_attribute("Logging", "Log Events State", kDeviceObject); });
  if (!r.has_value()) return std::nullopt;
  auto code = as_int(r.value());
  auto name = code ? paxu::PaxuEnabledDisabledEnum.find(static_cast<std::uint32_t>(*code)) : std::nullopt;
  // The value may arrive as text instead of a code, and then only the exact word "Enabled" counts
  // as on.
  if (!name && r.value().is_string()) return r.value().get<std::string>() == "Enabled";
  return name && *name == "Enabled";
}

// An unknown state counts as off.
bool OltEvents::logEventsEnabled() { return getLogEvents().value_or(false); }

std::optional<json> OltEvents::getLogConfig() {
  auto t = transport();
  if (!t) return std::nullopt;
  paxu::PaxuWrapper w;
  auto r = w.paxu_get("getLogConfig",
                      [&] { return t->get_attribute("Logging", "Log Configuration Table", kDeviceObject); });
  if (!r.has_value() || !r.value().is_array()) return std::nullopt;
  // The JSON type keeps insertion order, so the rows pass through a map to come out sorted by
  // component. If a component appears twice, its last row wins.
  std::map<std::string, json> sorted;
  for (const auto& row : r.value()) {
    // Rows without a component name are skipped; a missing level is reported as null.
    if (!row.is_object() || !row.contains("Component") || !row["Component"].is_string()) continue;
    sorted[row["Component"].get<std::string>()] =
        json{{"Log Table Level", row.value("Log Table Level", json(nullptr))},
             {"Log Event Level", row.value("Log Event Level", json(nullptr))}};
  }
  json out = json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

bool OltEvents::setLogConfig(const std::string& component, const json& table_level, const json& event_level) {
  auto t = transport();
  auto tl = paxu_log_level(table_level);
  auto el = paxu_log_level(event_level);
  // Both levels are resolved before anything is sent, so a bad name returns false without changing
  // the OLT. Each may be a name in any case or a number.
  if (!t || !tl || !el) return false;
  json value = {{"Component", component}, {"Log Table Level", *tl}, {"Log Event Level", *el}};
  auto r = t->set_attribute("Logging", "Action Configure Log Level", value, kDeviceObject);
  if (!r.ok() && !r.codes().empty())
    ERROR("OLT {}  Failed to set Logging Config for component {} - {}", p_.address, component,
          response_name(r.codes()));
  return r.ok();
}

std::optional<std::uint64_t> OltEvents::getLogTableMaxSize() {
  auto t = transport();
  if (!t) return std::nullopt;
  paxu::PaxuWrapper w;
  auto r = w.paxu_get("getLogTableMaxSize", [&] { return t->get_attribute("Logging", "Log Table Size", kDeviceObject); });
  if (!r.has_value()) return std::nullopt;
  // A value that is not a whole, non-negative number gives nullopt, the same as no answer.
  return as_uint(r.value());
}

bool OltEvents::setLogTableMaxSize(std::uint64_t size) {
  auto t = transport();
  if (!t) return false;
  auto r = t->set_attribute("Logging", "Log Table Size", size, kDeviceObject);
  // Only a reply with codes is logged; without codes the false result is the only sign.
  if (!r.ok() && !r.codes().empty())
    ERROR("OLT {}  Failed to set Log Table Max Size to {} - {}", p_.address, size, response_name(r.codes()));
  return r.ok();
}

bool OltEvents::clearLogTable() {
  auto t = transport();
  if (!t) return false;
  // The action takes no argument, so null is sent as its value.
  auto r = t->set_attribute("Logging", "Action Clear Log Table", nullptr, kDeviceObject);
  if (!r.ok() && !r.codes().empty())
    ERROR("OLT {}  Failed to clear the Log Table - {}", p_.address, response_name(r.codes()));
  return r.ok();
}

std::optional<json> OltEvents::getLogTable(bool clear) {
  auto t = transport();
  if (!t) return std::nullopt;
  auto table = t->logGet();
  // The table is cleared only after a read that returned entries. The outcome of the clear does
  // not affect the result, so the caller keeps the entries even if the OLT refused it.
  if (table && clear && !table->empty()) clearLogTable();
  return table;
}

}  // namespace wuro
