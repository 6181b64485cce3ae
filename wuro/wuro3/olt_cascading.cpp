/*
 * Reads and writes an OLT's cascading settings over its OAM transport and keeps the last known
 * values. A getter answers from the cache unless it is empty or a refresh is forced; a setter
 * checks the ranges, writes to the OLT and updates the cache only once the OLT has accepted.
 * Single attributes share one try-lock and use a generation count to drop outdated reads, while m_
 * guards the slave table and the shaping state. Rate and burst live in a traffic profile, so
 * shape() needs the control and profile ids that the constructor looks up.
 */
#include "wuro/wuro3/olt_cascading.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/utils.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/table_instances.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/port_attribute.h"
#include "wuro/wuro3/sla_setter.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro {

using json = nlohmann::ordered_json;
namespace px = paxu;

namespace {

constexpr const char* kCascBranch = "Cascading";
constexpr const char* kCascObject = "ETH Port";

// Strings come out bare for log messages; dump() alone would put JSON quotes around them.
std::string casc_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Floats, booleans, strings and null all fail here, so a later get to an integer type neither
// throws nor truncates a fraction.
bool casc_is_int(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// An empty name from the lookup is shown as "no answer", so the log line does not end in a blank.
std::string casc_code_text(const std::vector<int>& codes) {
  const std::string name = paxu_response_name(codes);
  return name.empty() ? std::string("no answer") : name;
}

}  // namespace

// --- CascAttribute ---

CascAttribute::CascAttribute(const CascShared& shared, std::string leaf, const CodeToName* get_enum,
                             const NameToCode* set_enum, std::string display_name)
    : shared_(shared),
      leaf_(std::move(leaf)),
      get_enum_(get_enum),
      set_enum_(set_enum),
      display_(display_name.empty() ? leaf_ : std::move(display_name)) {}

// Null means unknown: the lock was busy, nothing has been stored, or the generation has moved on
// since the value was stored. Callers cannot tell these apart and treat each as a reason to ask
// the OLT.
json CascAttribute::cached() const {
  if (!shared_.lock.tryLock()) return nullptr;
  json v = value_gen_ == gen_.load() ? value_ : json();
  shared_.lock.unlock();
  return v;
}

// gen must be the generation sampled before the OLT was asked, not the one at the time of this
// call.
void CascAttribute::store_read(const json& v, std::uint64_t gen) {
  // A busy lock leaves the cache as it was: a read is no change of the OLT.
  if (!shared_.lock.tryLock()) return;
  // If a read starts at generation 4 and a write completes meanwhile, gen_ is 5 and the answer is
  // dropped, because it may predate the write.
  if (gen == gen_.load()) {
    value_ = v;
    value_gen_ = gen;
  }
  shared_.lock.unlock();
}

void CascAttribute::store_written(const json& v) {
  if (!shared_.lock.tryLock()) {
    // The OLT holds a new value the cache cannot take: unknown, so the next
    // read asks the OLT instead of trusting the old one.
    gen_.fetch_add(1);
    return;
  }
  // Under the lock, so a read that began before this write cannot cache
  // its older answer over it.
  value_ = v;
  // fetch_add returns the old count, so the added 1 makes value_gen_ match the new generation:
  // from 4, both become 5. The value is then valid for cached(), while reads that sampled 4 can no
  // longer store.
  value_gen_ = gen_.fetch_add(1) + 1;
  shared_.lock.unlock();
}

// Returns the value or null. An OLT that is gone or fails the version check yields the cached copy
// even when an update is forced; a failed read yields null but leaves the cache untouched.
json CascAttribute::get_attr_val(bool forceUpdate) {
  // Sampled before anything else, so that a write finishing at any later point in this read is
  // noticed by store_read().
  const std::uint64_t gen = gen_.load();
  json copy = cached();
  auto olt = shared_.olt.lock();
  if (!olt || !olt->chkFwVersion("R3.0.0")) return copy;
  if (!copy.is_null() && !forceUpdate) return copy;
  auto m = olt->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", shared_.log_ctxt);
    return nullptr;
  }
  const common::ReadResult r = olt->paxu().paxu_get(leaf_, [&] {
    return m->get_attribute(kCascBranch, leaf_, kCascObject, 0, px::PaxuStore::ram, get_enum_);
  });
  if (!r.has_value() || r.value().is_null()) {
    ERROR("{} Unable to get Branch: {} Leaf: {} value", shared_.log_ctxt, kCascBranch, leaf_);
    return nullptr;
  }
  DEBUG("{} Retrieved Branch: {} Leaf: {} value: {}", shared_.log_ctxt, kCascBranch, leaf_, r.value().dump());
  store_read(r.value(), gen);
  return r.value();
}

// Takes the value in its readable form, such as "Master", and translates it for the OLT where a
// set_enum_ is given. Returns true when the OLT accepted the write or when the value was already
// held.
bool CascAttribute::set_attr_val(const json& value, bool always_write) {
  auto olt = shared_.olt.lock();
  if (!olt || !olt->chkFwVersion("R3.0.0")) {
    ERROR("{} Setting the Cascading {} is not supported on this OLT version", shared_.log_ctxt, display_);
    return false;
  }
  auto m = olt->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", shared_.log_ctxt);
    return false;
  }
  // An unknown current value falls through to the write. ordered_json compares objects with their
  // key order, so a record with equal fields in another order counts as different and is written
  // again.
  if (!always_write) {
    const json current = get_attr_val(false);
    if (!current.is_null() && current == value) {
      DEBUG("{} Skipping change of {} ({}) - value is the same", shared_.log_ctxt, display_, casc_text(value));
      return true;
    }
  }
  // Only this copy is translated to a code. The cache later receives the readable value, which is
  // the form callers pass in for the comparison above.
  json wire = value;
  if (set_enum_) {
    // A value that is not a string leaves code unset and is rejected together with unknown names,
    // before anything is sent.
    std::optional<std::uint32_t> code;
    if (value.is_string()) code = set_enum_->find(value.get<std::string>());
    if (!code) {
      std::string names;
      for (const auto& e : set_enum_->entries()) {
        if (!names.empty()) names += ", ";
        names += fmt::format("'{}'", e.name);
      }
      ERROR("{} Invalid {} '{}'.  Must be one of {}", shared_.log_ctxt, display_, casc_text(value), names);
      return false;
    }
    wire = *code;
  }
  const DeviceReply r = m->set_attribute(kCascBranch, leaf_, wire, kCascObject, 0, px::PaxuStore::ram,
                                         PortAttribute::kSetTimeout);
  if (!r.ok()) {
    if (!r.codes().empty())
      ERROR("{} Failed to set {} to {} - {}", shared_.log_ctxt, display_, casc_text(value), first_code_name(r));
    return false;
  }
  store_written(value);
  return true;
}

// --- OltCascading ---

OltCascading::OltCascading(Olt& olt)
    : olt_address_(olt.address),
      shared_(fmt::format("OLT {} Cascading ", olt.address), olt.weak_from_this(), &olt.clock()),
      configState_(shared_, "Admin State", &px::PaxuCascadingStateEnum, &px::PaxuCascadingStates),
      operState_(shared_, "Operational State", &px::PaxuCascadingStateEnum),
      id_(shared_, "ID"),
      respTimeout_(shared_, "Response Timeout"),
      inactTimeout_(shared_, "Inactivity Timeout"),
      reqPeriod_(shared_, "Request Period"),
      mcastMacAddress_(shared_, "Multicast Mac Address"),
      vlan_(shared_, "VLAN") {
  // Without a usable firmware version or a matching control the ids stay unset, and construction
  // still completes; shape() then refuses to work.
  if (fw_ok()) findTrafficControl();
  std::optional<std::uint32_t> prof;
  {
    std::lock_guard g(m_);
    // Copied out so that m_ is free while the profile is looked up.
    prof = trafProfId_;
  }
  if (!prof) return;
  if (auto p = olt.getTrafficProfile(*prof)) {
    const json f = p->get();
    std::lock_guard g(m_);
    // Rate and burst are taken over separately: a field that is absent or not an integer leaves
    // its member at the value it had.
    if (auto r = f.find("Best Effort Rate"); r != f.end() && casc_is_int(*r)) maxRate_ = r->get<std::int64_t>();
    if (auto b = f.find("Best Effort MBS"); b != f.end() && casc_is_int(*b)) maxBurst_ = b->get<std::int64_t>();
  }
}

// The OLT is held weakly, so this can be null. The returned pointer keeps the OLT alive for as
// long as the caller holds it.
std::shared_ptr<Olt> OltCascading::olt() const { return shared_.olt.lock(); }

// Also false when the OLT no longer exists.
bool OltCascading::fw_ok() const {
  auto o = olt();
  return o && o->chkFwVersion("R3.0.0");
}

// Walks the controls referenced by the cascading port and keeps the first one whose scheduling
// policy is "Cascading", along with its profile. With no match, both ids stay as they were.
void OltCascading::findTrafficControl() {
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return;
  }
  const common::ReadResult refs = o->paxu().paxu_get("OltCascading", [&] {
    return m->get_attribute(kCascBranch, "Traffic Control Reference Table", kCascObject);
  });
  std::optional<std::vector<std::uint32_t>> ids;
  // An empty table is a valid answer with no controls to walk, unlike a failed read, which leaves
  // ids unset and is logged.
  if (refs.is_empty()) ids = std::vector<std::uint32_t>{};
  if (refs.has_value()) ids = table_instances(refs.value());
  if (!ids) {
    ERROR("{} Failed to get Traffic Control Reference Table", log_ctxt());
    return;
  }
  for (std::uint32_t ctl : *ids) {
    const auto items = m->get_attributes(
        {px::PaxuGetItem{"Traffic Control", "Scheduling Policy", &px::PaxuSchedulingPolicyEnum, std::nullopt},
         px::PaxuGetItem{"Traffic Control", "Traffic Profile", nullptr, std::nullopt}},
        "Traffic Control", ctl);
    // Trouble with one control only skips it; a later one in the table may still be the cascading
    // control.
    if (items.size() < 2) {
      ERROR("{} Failed to get Traffic Control attributes", log_ctxt());
      continue;
    }
    const auto why = [](const px::PaxuGetItemResult& i) {
      return i.rc ? paxu_response_name({*i.rc}) : std::string("no answer");
    };
    if (!items[0].value.has_value()) {
      ERROR("{} Failed to get {} - {}", log_ctxt(), "Scheduling Policy", why(items[0]));
      continue;
    }
    // Controls with another policy are expected here, so they are passed over without a message.
    if (items[0].value.value() != "Cascading") continue;
    const auto prof = items[1].value.has_value() ? table_instances(items[1].value.value()) : std::nullopt;
    // Exactly one profile is required, since shape() replaces a single reference; none or several
    // would leave no clear profile to start from.
    if (!prof || prof->size() != 1) {
      ERROR("{} Failed to get {} - {}", log_ctxt(), "Traffic Profile", why(items[1]));
      continue;
    }
    // Both ids are set under one lock, so that the control is stored together with the profile it
    // refers to.
    std::lock_guard g(m_);
    trafCtrlId_ = ctl;
    trafProfId_ = prof->front();
    return;
  }
}

// Fills the caches from the OLT and stops at the first value that is missing or of the wrong type,
// leaving the later ones unread. An empty slave table still counts as success.
bool OltCascading::initAttributes() {
  if (!getConfigState(true)) return false;
  if (!getOperState()) return false;
  if (!getId(true)) return false;
  if (!getResponseTimeout(true)) return false;
  if (!getRequestPeriod(true)) return false;
  if (!getInactivityTimeout(true)) return false;
  if (!getMcastMacAddress(true)) return false;
  if (!getVlan(true)) return false;
  return getSlavePortIdTable(true).has_value();
}

std::optional<std::int64_t> OltCascading::read_int(CascAttribute& a, bool forceUpdate) {
  const json v = a.get_attr_val(forceUpdate);
  if (!casc_is_int(v)) return std::nullopt;
  return v.get<std::int64_t>();
}

std::optional<std::string> OltCascading::getConfigState(bool forceUpdate) {
  const json v = configState_.get_attr_val(forceUpdate);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The state is written even when the cache already holds it, so repeating a call sends it to the
// OLT again.
bool OltCascading::setConfigState(const std::string& state) {
  if (state != "Disabled" && state != "Master" && state != "Slave") {
    ERROR("{} Invalid {} value: {} - must be either 'Disabled', 'Master' or 'Slave'", log_ctxt(), "Admin State",
          state);
    return false;
  }
  return configState_.set_attr_val(state, true);
}

// Asks the OLT on each call, as nothing in this class sets the operational state and a cached one
// could go stale unnoticed.
std::optional<std::string> OltCascading::getOperState() {
  const json v = operState_.get_attr_val(true);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<json> OltCascading::getId(bool forceUpdate) {
  json v = id_.get_attr_val(forceUpdate);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Both halves are checked before the write because they travel as one record; a bad port therefore
// leaves the group unchanged too.
bool OltCascading::setId(int group, int port) {
  if (group < GROUP_ID_MIN || group > GROUP_ID_MAX) {
    ERROR("{} Invalid {} value: {} - must be between {} and {}", log_ctxt(), "ID", group, GROUP_ID_MIN, GROUP_ID_MAX);
    return false;
  }
  if (port < PORT_ID_MIN || port > PORT_ID_MAX) {
    ERROR("{} Invalid {} value: {} - must be between {} and {}", log_ctxt(), "ID", port, PORT_ID_MIN, PORT_ID_MAX);
    return false;
  }
  return id_.set_attr_val(json{{"group", group}, {"port", port}});
}

std::optional<std::int64_t> OltCascading::getResponseTimeout(bool forceUpdate) {
  return read_int(respTimeout_, forceUpdate);
}
std::optional<std::int64_t> OltCascading::getRequestPeriod(bool forceUpdate) { return read_int(reqPeriod_, forceUpdate); }
std::optional<std::int64_t> OltCascading::getInactivityTimeout(bool forceUpdate) {
  return read_int(inactTimeout_, forceUpdate);
}

// Sets either time or both. An omitted one is filled in from the value held, because the two are
// checked as a pair; if that value cannot be obtained, nothing is written.
bool OltCascading::setMasterTimes(std::optional<std::int64_t> respTimeout, std::optional<std::int64_t> reqPeriod) {
  const auto resp = respTimeout ? respTimeout : getResponseTimeout();
  const auto period = reqPeriod ? reqPeriod : getRequestPeriod();
  if (!resp || !period) return false;
  if (*resp < RESP_TIMEOUT_NANOSEC_MIN || *resp > RESP_TIMEOUT_NANOSEC_MAX) {
    ERROR("{} Invalid {} value: {} - must be between {} and {} nanoseconds", log_ctxt(), respTimeout_.leaf(), *resp,
          RESP_TIMEOUT_NANOSEC_MIN, RESP_TIMEOUT_NANOSEC_MAX);
    return false;
  }
  if (*period < RQST_PERIOD_NANOSEC_MIN || *period > RQST_PERIOD_NANOSEC_MAX) {
    ERROR("{} Invalid {} value: {} - must be between {} and {} nanoseconds", log_ctxt(), reqPeriod_.leaf(), *period,
          RQST_PERIOD_NANOSEC_MIN, RQST_PERIOD_NANOSEC_MAX);
    return false;
  }
  // Equal times are allowed; only a time-out longer than the period is refused.
  if (*resp > *period) {
    ERROR("{} {} ({}) must be greater than or equal to {} ({})", log_ctxt(), reqPeriod_.leaf(), *period,
          respTimeout_.leaf(), *resp);
    return false;
  }
  // The OLT refuses to hold a time-out above its period: a time-out that
  // fits the period held now goes first, else the new period goes first.
  const auto held = getRequestPeriod();
  // With a held period of 100, going to time-out 40 and period 50 writes the time-out first, as 40
  // fits 100. Going to 150 and 200 writes the period first, as does an unknown held period. There
  // is no rollback: if the second write fails, the first stays in force.
  if (held && *resp <= *held) {
    if (!respTimeout_.set_attr_val(*resp)) return false;
    return reqPeriod_.set_attr_val(*period);
  }
  if (!reqPeriod_.set_attr_val(*period)) return false;
  return respTimeout_.set_attr_val(*resp);
}

bool OltCascading::setInactivityTimeout(std::int64_t inactTimeout) {
  // The disabled value is tested apart from the range, so it is accepted whatever the minimum is.
  if (inactTimeout != INACT_TIMEOUT_NANOSEC_DISABLED &&
      (inactTimeout < INACT_TIMEOUT_NANOSEC_MIN || inactTimeout > INACT_TIMEOUT_NANOSEC_MAX)) {
    ERROR("{} Invalid {} value: {} - must be 0 (disabled), or between {} and {} nanoseconds", log_ctxt(),
          inactTimeout_.leaf(), inactTimeout, INACT_TIMEOUT_NANOSEC_MIN, INACT_TIMEOUT_NANOSEC_MAX);
    return false;
  }
  return inactTimeout_.set_attr_val(inactTimeout);
}

std::optional<std::string> OltCascading::getMcastMacAddress(bool forceUpdate) {
  const json v = mcastMacAddress_.get_attr_val(forceUpdate);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool OltCascading::setMcastMacAddress(const std::string& mac) {
  if (!is_valid_mac(mac)) {
    ERROR("{} Invalid {} value: {}", log_ctxt(), mcastMacAddress_.leaf(), mac);
    return false;
  }
  // Separators are dropped and letters lowered, so "AB-CD" and "ab:cd" both become "abcd" and one
  // address written in two styles gives the same value for the comparison with the cache.
  std::string digits;
  for (char c : mac)
    if (c != ':' && c != '-') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mcastMacAddress_.set_attr_val(mac_ascii_str_to_hex_str(digits));
}

std::optional<json> OltCascading::getVlan(bool forceUpdate) {
  json v = vlan_.get_attr_val(forceUpdate);
  if (!v.is_object()) return std::nullopt;
  return v;
}

// Accepts a partial record: keys left out keep their current value, and the merged record is
// checked and written as a whole.
bool OltCascading::setVlan(const json& vlan) {
  if (!vlan.is_object()) {
    ERROR("{} Invalid {} value: {}", log_ctxt(), vlan_.leaf(), vlan.dump());
    return false;
  }
  const auto current = getVlan();
  json rec = json::object();
  // With tpid T, cos 3 and vid 5 held, passing only vid 100 builds T, 3, 100. A key found in
  // neither place becomes null and fails its check below; so does a key passed explicitly as null,
  // which does not fall back to the held value.
  for (const char* key : {"tpid", "cos", "vid"}) {
    if (vlan.contains(key))
      rec[key] = vlan[key];
    else if (current && current->contains(key))
      rec[key] = (*current)[key];
    else
      rec[key] = nullptr;
  }
  // Anything but an integer becomes an empty optional, so each check below covers a wrong type and
  // a wrong range in one test.
  const auto as_int = [](const json& v) { return casc_is_int(v) ? std::optional<std::int64_t>(v.get<std::int64_t>()) : std::nullopt; };
  const auto tpid = as_int(rec["tpid"]), cos = as_int(rec["cos"]), vid = as_int(rec["vid"]);
  if (!tpid || (*tpid != px::CTAG_TPID && *tpid != px::STAG_TPID)) {
    ERROR("{} Invalid {} TPID value: {} - must be either {} or {}", log_ctxt(), vlan_.leaf(), casc_text(rec["tpid"]),
          px::CTAG_TPID, px::STAG_TPID);
    return false;
  }
  if (!cos || *cos < COS_MIN || *cos > COS_MAX) {
    ERROR("{} Invalid {} CoS value: {} - must be in range of {} to {}", log_ctxt(), vlan_.leaf(), casc_text(rec["cos"]),
          COS_MIN, COS_MAX);
    return false;
  }
  if (!vid || *vid < VID_MIN || *vid > VID_MAX) {
    ERROR("{} Invalid {} VID value: {} - must be in range of {} to {}", log_ctxt(), vlan_.leaf(), casc_text(rec["vid"]),
          VID_MIN, VID_MAX);
    return false;
  }
  return vlan_.set_attr_val(rec);
}

// An empty vector means the OLT has no slaves listed; no value means the table is unknown. m_ is
// released before the OLT is asked, so another call can change the table in the meantime.
std::optional<std::vector<int>> OltCascading::getSlavePortIdTable(bool forceUpdate) {
  {
    std::lock_guard g(m_);
    if (!fw_ok() || (slavePortIdTable_ && !forceUpdate)) return slavePortIdTable_;
  }
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    std::lock_guard g(m_);
    return slavePortIdTable_;
  }
  const common::ReadResult r =
      o->paxu().paxu_get("getSlavePortIdTable", [&] { return m->get_attribute(kCascBranch, "Slaves", kCascObject); });
  std::optional<std::vector<int>> table;
  if (r.is_empty() || (r.has_value() && r.value().is_null())) {
    table = std::vector<int>{};
  } else if (r.has_value()) {
    std::vector<int> ids;
    bool ok = true;
    const json& v = r.value();
    if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_null()) continue;  // the empty list's one empty element
        // One element that is not an integer spoils the whole list, since a partial table would
        // look like a complete one. Nothing more is collected after it.
        ok = ok && casc_is_int(e);
        if (ok) ids.push_back(e.get<int>());
      }
    } else if (casc_is_int(v)) {
      // A lone number is taken as a list of one: 7 gives {7}, while an array holding only null
      // gives an empty list.
      ids.push_back(v.get<int>());
    } else {
      ok = false;
    }
    if (ok) table = std::move(ids);
  }
  std::lock_guard g(m_);
  // A failed or malformed read clears the cached table, so the next call asks again. A missing
  // transport, in contrast, returned above with the cache intact.
  slavePortIdTable_ = table;
  return table;
}

bool OltCascading::setSlavePortIdTable(std::vector<int> ids) {
  if (!fw_ok()) {
    ERROR("{} Setting the {} is not supported on this OLT version", log_ctxt(), "Slave Port ID Table");
    return false;
  }
  // Sorting makes the comparison with the cached table independent of the caller's order: {3, 1}
  // matches a held {1, 3}. Duplicates are kept.
  std::sort(ids.begin(), ids.end());
  // The loop runs to its end so that each bad id is logged, and the list is refused as a whole.
  bool bad = false;
  for (int id : ids) {
    if (id < PORT_ID_MIN || id > PORT_ID_MAX) {
      ERROR("{} Invalid {} value: {} - must be in range of {} to {}", log_ctxt(), "Slave Port ID Table", id,
            PORT_ID_MIN, PORT_ID_MAX);
      bad = true;
    }
  }
  if (bad) return false;
  {
    std::lock_guard g(m_);
    // An unknown table never equals ids, so the write goes ahead.
    if (slavePortIdTable_ == ids) return true;
  }
  auto o = olt();
  auto m = o ? o->getOamTransport() : nullptr;
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return false;
  }
  const DeviceReply r = m->set_attribute(kCascBranch, "Slaves", json(ids), kCascObject, 0, px::PaxuStore::ram,
                                         PortAttribute::kSetTimeout);
  if (!r.ok()) {
    ERROR("{} Failed to set {} - {}", log_ctxt(), "Slave Port ID Table",
          r.codes().empty() ? std::string(r.answered() ? "failed" : "no answer") : paxu_response_name(r.codes()));
    return false;
  }
  // Stored only after the OLT accepted, in the sorted form that the next call compares against.
  std::lock_guard g(m_);
  slavePortIdTable_ = std::move(ids);
  return true;
}

// empty_is_failure decides whether an answer without content is an error for the caller or is
// passed on as it is.
std::optional<json> OltCascading::read_report(const char* leaf, const char* what, bool empty_is_failure) {
  if (!fw_ok()) return std::nullopt;
  auto o = olt();
  auto m = o->getOamTransport();
  if (!m) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return std::nullopt;
  }
  // Read once and never cached: the OLT clears the report as it answers.
  const common::ReadResult r =
      o->paxu().paxu_get(leaf, [&] { return m->get_attribute(kCascBranch, leaf, kCascObject); });
  // Null and an empty array or object count as empty. A plain number does not, so a zero is still
  // a real answer.
  const bool empty = !r.has_value() || r.value().is_null() || (r.value().is_structured() && r.value().empty());
  if (!r.has_value() || (empty_is_failure && empty)) {
    ERROR("{} Unable to get Cascading {}", log_ctxt(), what);
    return std::nullopt;
  }
  return r.value();
}

// Zero means false and any other integer true. An empty answer passes read_report() but fails the
// integer test here, so it ends as no value rather than as false.
std::optional<bool> OltCascading::getDuplicateMasterDetect() {
  const auto v = read_report("Duplicate Master", "Duplicate Master Detect", false);
  if (!v) return std::nullopt;
  if (!casc_is_int(*v)) {
    ERROR("{} Unable to get Cascading Duplicate Master Detect", log_ctxt());
    return std::nullopt;
  }
  return v->get<std::uint64_t>() != 0;
}

std::optional<json> OltCascading::getErroredSlaves() {
  return read_report("Faulty Slaves", "Errored Slaves", true);
}

std::optional<json> OltCascading::getSlaveResponseDelays() {
  return read_report("Slave Delays", "Slave Response Delays", true);
}

// --- shaping ---

std::optional<std::uint32_t> OltCascading::trafCtrlId() const {
  std::lock_guard g(m_);
  return trafCtrlId_;
}

std::optional<std::uint32_t> OltCascading::trafProfId() const {
  std::lock_guard g(m_);
  return trafProfId_;
}

// Answers from memory without asking the OLT: the value is what the constructor found or what
// shape() last applied.
std::optional<std::int64_t> OltCascading::getMaxRate() {
  if (!fw_ok()) return std::nullopt;
  std::lock_guard g(m_);
  return maxRate_;
}

std::optional<std::int64_t> OltCascading::getMaxBurst() {
  if (!fw_ok()) return std::nullopt;
  std::lock_guard g(m_);
  return maxBurst_;
}

bool OltCascading::setMaxRate(std::int64_t rate) {
  if (!fw_ok()) {
    ERROR("{} Setting the Max Rate is not supported on this OLT version", log_ctxt());
    return false;
  }
  if (rate < BE_RATE_KBPS_MIN || rate > BE_RATE_KBPS_MAX) {
    ERROR("{} Invalid Max Rate value: {} - must be between {} and {}", log_ctxt(), rate, BE_RATE_KBPS_MIN,
          BE_RATE_KBPS_MAX);
    return false;
  }
  std::int64_t burst = 0;
  {
    // The profile holds rate and burst together, so the burst in force is carried along. The lock
    // ends with this block because shape() takes m_ itself.
    std::lock_guard g(m_);
    if (rate == maxRate_) return true;
    burst = maxBurst_;
  }
  return shape(rate, burst);
}

bool OltCascading::setMaxBurst(std::int64_t burst) {
  if (!fw_ok()) {
    ERROR("{} Setting the Max Burst is not supported on this OLT version", log_ctxt());
    return false;
  }
  if (burst < BE_BURST_BYTES_MIN || burst > BE_BURST_BYTES_MAX) {
    ERROR("{} Invalid Max Burst value: {} - must be between {} and {}", log_ctxt(), burst, BE_BURST_BYTES_MIN,
          BE_BURST_BYTES_MAX);
    return false;
  }
  std::int64_t rate = 0;
  {
    // The mirror of setMaxRate(): the rate in force goes along with the new burst.
    std::lock_guard g(m_);
    if (burst == maxBurst_) return true;
    rate = maxRate_;
  }
  return shape(rate, burst);
}

// Moves the cascading control to a profile with this rate and burst, by keeping the current one,
// reusing a matching one or creating one. Profiles are not edited in place, as another user of the
// current one would be changed with it.
bool OltCascading::shape(std::int64_t rate, std::int64_t burst) {
  const auto fail = [&] {
    ERROR("{} Unable to modify Max Rate and Max Burst", log_ctxt());
    return false;
  };
  auto o = olt();
  if (!o || !o->getOamTransport()) {
    ERROR("{} Unable to acquire OLT OAM Transport", log_ctxt());
    return false;
  }
  const auto ctl = trafCtrlId();
  const auto prof = trafProfId();
  const auto current = prof ? o->getTrafficProfile(*prof) : nullptr;
  if (!current) {
    ERROR("{} Unable to get Traffic Profile", log_ctxt());
    return fail();
  }
  const json fields{{"Best Effort Rate", rate}, {"Best Effort MBS", burst}};
  // Success means the cascading control ends on a profile holding both
  // values: without a known control nothing can be attached.
  if (!ctl) {
    ERROR("{} Unable to get the Cascading Traffic Control", log_ctxt());
    return fail();
  }
  // If the current profile already holds both values, nothing is sent and only the remembered
  // numbers are brought up to date.
  std::shared_ptr<TrafficProfile> chosen = current;
  if (current->isDifferent(fields)) {
    chosen = o->getTrafficProfileByFields(fields);
    // Marks a profile made by this call, so that a failure further down deletes only that one and
    // not a reused profile that existed before.
    bool created = false;
    if (!chosen) {
      chosen = o->createTrafficProfile();
      if (!chosen) {
        ERROR("{} Unable to create Traffic Profile", log_ctxt());
        return fail();
      }
      created = true;
      if (!o->modifyTrafficProfile(chosen, fields)) {
        o->deleteTrafficProfile(chosen);
        return fail();
      }
    }
    // The control is switched before the old profile is deleted; the other order would leave it
    // pointing at a profile that is gone.
    const DeviceReply w = writeTrafficControlProfile(*o, *ctl, chosen->id());
    if (!w.ok()) {
      if (!w.codes().empty())
        ERROR("{} Failed to update Profile on Traffic Control: {} - {}", log_ctxt(), *ctl, casc_code_text(w.codes()));
      if (created) o->deleteTrafficProfile(chosen);
      return fail();
    }
    INFO("{} Using Traffic Profile {}", log_ctxt(), chosen->id());
    // The old profile goes only if the control really moved to another id and nothing else uses
    // it.
    if (current->id() != chosen->id() && !o->isTrafficProfileInUse(current->id())) o->deleteTrafficProfile(current);
  }
  // Reached only on success, so after a failure the old id, rate and burst remain together.
  std::lock_guard g(m_);
  trafProfId_ = chosen->id();
  maxRate_ = rate;
  maxBurst_ = burst;
  return true;
}

// --- info ---

json OltCascading::getInfo() {
  json info = json::object();
  const auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  info["OLT"] = olt_address_;
  info["Admin State"] = opt(getConfigState());
  info["Operational State"] = opt(getOperState());
  info["ID"] = opt(getId());
  info["Inactivity Timeout"] = opt(getInactivityTimeout());
  info["Response Timeout"] = opt(getResponseTimeout());
  info["Request Period"] = opt(getRequestPeriod());
  info["Multicast Mac Address"] = opt(getMcastMacAddress());
  info["VLAN"] = opt(getVlan());
  info["Slave Port IDs"] = opt(getSlavePortIdTable());
  info["Max Rate"] = opt(getMaxRate());
  info["Max Burst"] = opt(getMaxBurst());
  info["Traffic Profile ID"] = opt(trafProfId());
  info["Traffic Control ID"] = opt(trafCtrlId());
  return info;
}

std::string OltCascading::dumpText() {
  std::string out;
  const json info = getInfo();
  // Keys print in the order getInfo() inserted them, as ordered_json keeps it. The width of 23
  // fits the longest label, "Multicast Mac Address:", with its 22 characters plus one space.
  for (const auto& [key, value] : info.items())
    out += fmt::format("{:<23}{}\n", key + ":", value.is_string() ? value.get<std::string>() : value.dump());
  return out;
}

// fputs adds no newline of its own; the text already ends with one.
void OltCascading::dump() { std::fputs(dumpText().c_str(), stdout); }

}  // namespace wuro
