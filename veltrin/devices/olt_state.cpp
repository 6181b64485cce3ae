/*
 * Keeps one OLT's state as a JSON document and applies section-level reads and edits to it under a
 * mutex, so that passes on several threads can share one object. Public methods take the lock and
 * work through the file-local helpers and the _locked methods, which expect it to be held; the
 * mutex is not recursive, so a public method must not be called under it. Unicast ids move from a
 * reservation list into the document: get_next_avail_llid or reserve_llid claims one, and
 * add_onu_service stores it and drops the claim. Pending protocol filters live under a second
 * mutex, each with its own wake-up event.
 */
#include "veltrin/devices/olt_state.h"

#include <algorithm>
#include <set>

#include "veltrin/log/veltrin_logger.h"
#include "veltrin/utils/network.h"

namespace veltrin {

namespace {

using json = nlohmann::ordered_json;

// Documents compare by keys and values whatever their order: ordered_json's
// own == is order-sensitive, and the same action map may be built in
// different key orders by different passes.
bool same_value(const json& a, const json& b) {
  if (a.is_object() && b.is_object()) {
    // Keys are unique within an object, so equal sizes plus every key of a found in b prove
    // equality without a second pass over b. {"a":1,"b":2} equals {"b":2,"a":1}, also when nested
    // deeper.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto found = b.find(it.key());
      if (found == b.end() || !same_value(it.value(), *found)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    // Order still counts in arrays: [1,2] differs from [2,1].
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool list_holds(const json& list, const json& value) {
  // A missing section that reads as null, or a value of another type, holds nothing.
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const json& e) { return same_value(e, value); });
}

// The child document, created (or put in place of a non-document) when needed.
json& child_object(json& parent, const std::string& key) {
  // operator[] inserts a null for a missing key, which the next line turns into an object.
  // ordered_json stores members in a vector, so the returned reference is good only until a key is
  // added to or erased from this same parent.
  json& c = parent[key];
  if (!c.is_object()) c = json::object();
  return c;
}

json& child_array(json& parent, const std::string& key) {
  json& c = parent[key];
  if (!c.is_array()) c = json::array();
  return c;
}

// Looks up without inserting, which keeps the read paths const. The pointer leads into the parent,
// so it may be used only while the lock is held and the parent unchanged; null stands for both a
// missing key and a parent that is not an object.
const json* find_child(const json& parent, const std::string& key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

std::optional<int64_t> int_at(const json& parent, const std::string& key) {
  const json* v = find_child(parent, key);
  // Strings, floats and booleans count as absent instead of throwing, so a malformed field falls
  // back to the caller's default.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Reads a string two levels down; a missing section, a missing key and a non-string value all give
// "", which callers cannot tell apart from a stored empty string.
std::string text_at(const json& parent, const std::string& k1, const std::string& k2) {
  const json* s = find_child(parent, k1);
  const json* v = s ? find_child(*s, k2) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string service_name(int n) { return "OLT-Service " + std::to_string(n); }

// Service ids of every ONU entry of an "ONUs" section.
template <class F>
void for_each_service_id(const json& onus, int num_services, F&& f) {
  // Probes the names built by service_name instead of listing the keys, so with num_services 2
  // only "OLT-Service 0" and "OLT-Service 1" are seen. Counters such as "Enable Count" are passed
  // over, and so are services numbered num_services or higher.
  if (!onus.is_object()) return;
  for (auto it = onus.begin(); it != onus.end(); ++it) {
    for (int n = 0; n < num_services; ++n) {
      std::string svc = service_name(n);
      if (auto id = int_at(it.value(), svc)) f(it.key(), svc, *id);
    }
  }
}

}  // namespace

// dict_ is an object from the start and update and clear keep it one, so the methods can call find
// and operator[] on it without checking its type.
OltState::OltState(std::string olt_addr, const json& initial, bool read_only, common::Clock* clock)
    : olt_addr_(std::move(olt_addr)),
      read_only_(read_only),
      clock_(clock ? *clock : common::default_clock()),
      dict_(initial.is_object() ? initial : json::object()) {}

// Serves mostly as the log prefix. The pending-filter methods log olt_addr_ instead, because they
// do not hold the state lock this needs.
std::string OltState::mac_locked() const { return text_at(dict_, "NNI", "MAC Address"); }

// Never creates the entry: null tells add_onu_service that onus_init_entry has not run for this
// ONU. The pointer leads into dict_ and must not be used after the lock is released.
json* OltState::onu_entry_locked(const std::string& onu_id) {
  auto onus = dict_.find("ONUs");
  if (onus == dict_.end() || !onus->is_object()) return nullptr;
  auto e = onus->find(onu_id);
  if (e == onus->end() || !e->is_object()) return nullptr;
  return &*e;
}

void OltState::release_locked(int64_t id) {
  auto it = std::find(reserved_.begin(), reserved_.end(), id);
  // An id without a reservation is ignored, so callers may release any id they store or remove.
  // One erase is enough, as both places that add to reserved_ first make sure the id is not in it.
  if (it == reserved_.end()) return;
  reserved_.erase(it);
  LOG_DEBUG("OLT {}  Unreserve LLID {}", mac_locked(), id);
}

std::vector<int64_t> OltState::llids_locked(int num_services) const {
  // The set both sorts the ids and drops repeats. Zero is left out as meaning no id, while 65535
  // is kept, unlike in get_allocIds_dict.
  std::set<int64_t> ids;
  if (const json* onus = find_child(dict_, "ONUs"))
    for_each_service_id(*onus, num_services, [&](const std::string&, const std::string&, int64_t id) {
      if (id != 0) ids.insert(id);
    });
  return {ids.begin(), ids.end()};
}

// ---- Whole dictionary ----

json OltState::get_dict() const {
  std::lock_guard lk(state_mu_);
  // A full copy, so the caller can read it without the lock but sees no later change.
  return dict_;
}

json OltState::update(const json& new_state) {
  std::lock_guard lk(state_mu_);
  // Replaces the whole document and does not merge, so sections missing from new_state are gone
  // afterwards. Reservations, active ONUs and the transmit level sit outside dict_ and survive.
  if (new_state.is_object() && !new_state.empty()) dict_ = new_state;
  return dict_;
}

void OltState::clear() {
  std::lock_guard lk(state_mu_);
  dict_ = json::object();
}

// ---- "ONUs" entries ----

bool OltState::onus_init_entry(const std::string& onu_id) {
  std::lock_guard lk(state_mu_);
  json& entry = child_object(child_object(dict_, "ONUs"), onu_id);
  // Set on each call, so a disabled ONU becomes enabled again, while the two counters below start
  // at 0 only when absent and otherwise keep their values.
  entry["Disable"] = false;
  if (!entry.contains("Enable Count")) entry["Enable Count"] = 0;
  if (!entry.contains("Disable Count")) entry["Disable Count"] = 0;
  // The matching "_internal" record is where the upstream CoS settings of the ONU's services are
  // kept; an existing one is left as it is.
  json& internal = child_object(child_object(dict_, "_internal"), "ONUs");
  if (!internal.contains(onu_id) || !internal[onu_id].is_object()) internal[onu_id] = json::object();
  return true;
}

bool OltState::add_onu_service(const std::string& onu_id, const std::string& service, int64_t unicast_id) {
  std::lock_guard lk(state_mu_);
  json* entry = onu_entry_locked(onu_id);
  // An empty entry is refused like a missing one. onus_init_entry must come first; the fields it
  // writes make the entry non-empty.
  if (!entry || entry->empty()) {
    LOG_ERROR("ONU {}  Unable to add Service {} with Unicast ID {} - entry in ONUs does not exist", onu_id, service,
              unicast_id);
    return false;
  }
  (*entry)[service] = unicast_id;
  // Dropped in the same hold that stored the id. get_next_avail_llid therefore sees the id either
  // as reserved or as stored, with no moment between in which it looks free.
  release_locked(unicast_id);
  return true;
}

bool OltState::remove_onu_service(const std::string& onu_id, const std::string& service) {
  std::lock_guard lk(state_mu_);
  if (json* entry = onu_entry_locked(onu_id)) {
    auto it = entry->find(service);
    if (it != entry->end()) {
      // The id is read before the erase below invalidates the iterator. Any reservation still held
      // for it goes too, so the id can be handed out again.
      if (it->is_number_integer()) release_locked(it->get<int64_t>());
      entry->erase(it);
    }
  }
  // Walks down with find rather than child_object, so that removing a service does not create
  // empty "_internal" sections. This part runs even when the ONU had no "ONUs" entry.
  auto internal = dict_.find("_internal");
  if (internal != dict_.end() && internal->is_object()) {
    auto onus = internal->find("ONUs");
    if (onus != internal->end() && onus->is_object()) {
      auto e = onus->find(onu_id);
      if (e != onus->end() && e->is_object()) e->erase(service);
    }
  }
  // Removing something that is not there also counts as success, which makes repeated calls
  // harmless.
  return true;
}

bool OltState::clear_onu_services(const std::string& onu_id, int num_services) {
  // The lock is taken anew for each service, since remove_onu_service locks for itself. Another
  // thread may therefore see the ONU with only some of its services gone.
  for (int n = 0; n < num_services; ++n) remove_onu_service(onu_id, service_name(n));
  return true;
}

std::vector<int64_t> OltState::get_llids(int num_services) const {
  std::lock_guard lk(state_mu_);
  return llids_locked(num_services);
}

AllocIdMap OltState::get_allocIds_dict(int num_services) const {
  std::lock_guard lk(state_mu_);
  AllocIdMap out;
  if (const json* onus = find_child(dict_, "ONUs"))
    for_each_service_id(*onus, num_services, [&](const std::string& onu, const std::string& svc, int64_t id) {
      // Zero is kept here. When two services share an id, the one visited later overwrites the
      // earlier, in document order of the ONUs and then by service number.
      if (id != NO_UNICAST_ID) out[id] = {onu, svc};
    });
  return out;
}

std::optional<int64_t> OltState::get_service_llid(const std::string& onu_id, const std::string& service) const {
  std::lock_guard lk(state_mu_);
  const json* onus = find_child(dict_, "ONUs");
  const json* entry = onus ? find_child(*onus, onu_id) : nullptr;
  return entry ? int_at(*entry, service) : std::nullopt;
}

int64_t OltState::get_omcc_allocId(const std::string& onu_id) const {
  std::lock_guard lk(state_mu_);
  const json* onus = find_child(dict_, "ONUs");
  const json* entry = onus ? find_child(*onus, onu_id) : nullptr;
  // 65535 stands for no id, whether the ONU, the field or an integer value is lacking.
  return (entry ? int_at(*entry, "ALLOC ID (OMCC)") : std::nullopt).value_or(NO_UNICAST_ID);
}

// ---- Reservations ----

bool OltState::reserve_llid(int64_t id) {
  std::lock_guard lk(state_mu_);
  // Only the reservation list is checked, not the ids already stored in the document.
  if (std::find(reserved_.begin(), reserved_.end(), id) != reserved_.end()) {
    LOG_ERROR("OLT {}  Failed to Reserve LLID {} - already reserved", mac_locked(), id);
    return false;
  }
  reserved_.push_back(id);
  LOG_DEBUG("OLT {}  Reserve LLID {}", mac_locked(), id);
  return true;
}

void OltState::unreserve_llids(const std::vector<int64_t>& ids) {
  std::lock_guard lk(state_mu_);
  // All the ids are released in one hold; those not reserved are skipped.
  for (int64_t id : ids) release_locked(id);
}

std::vector<int64_t> OltState::get_reserved_llids() const {
  std::lock_guard lk(state_mu_);
  return reserved_;
}

std::optional<int64_t> OltState::get_next_avail_llid(const json& olt_cfg, int num_services) {
  // Configured ids are gathered before locking, since olt_cfg belongs to the caller and not to the
  // guarded state.
  std::set<int64_t> used;
  if (const json* cfg_onus = find_child(olt_cfg, "ONUs"))
    for_each_service_id(*cfg_onus, num_services, [&](const std::string&, const std::string&, int64_t id) {
      if (id != 0) used.insert(id);
    });
  // The state's ids and the reservations are read in the same hold as the
  // pick: an id stored or reserved by another pass in between cannot slip
  // through.
  std::lock_guard lk(state_mu_);
  // Uses the _locked variant because get_llids would lock the same mutex again and deadlock.
  for (int64_t id : llids_locked(num_services)) used.insert(id);
  used.insert(reserved_.begin(), reserved_.end());
  // Any mode other than exactly "EPON", a missing one included, uses the XGS range.
  const bool epon = text_at(dict_, "OLT", "PON Mode") == "EPON";
  const int64_t first = epon ? MIN_EPON_UNICAST_ID : MIN_XGS_UNICAST_ID;
  const int64_t last = epon ? MAX_EPON_UNICAST_ID : MAX_XGS_UNICAST_ID;
  for (int64_t id = first; id <= last; ++id) {
    // Takes the lowest id that is neither used nor blocked. If the first two of the range are used
    // and the third is blocked, the fourth is returned.
    if (used.count(id) || blocked_unicast_id(static_cast<int>(id))) continue;
    // Reserving before the lock is released makes the next caller skip this id. The claim lasts
    // until add_onu_service stores it, or unreserve_llids or the removal of a service holding it
    // lets it go.
    reserved_.push_back(id);
    LOG_DEBUG("OLT {}  Next Avail {} {}", mac_locked(), epon ? "LLID" : "Alloc ID", id);
    return id;
  }
  return std::nullopt;
}

// ---- "_internal" upstream CoS ----

std::pair<std::string, int64_t> OltState::get_service_us_cos(const std::string& onu_id,
                                                             const std::string& service) const {
  std::lock_guard lk(state_mu_);
  const json* internal = find_child(dict_, "_internal");
  const json* onus = internal ? find_child(*internal, "ONUs") : nullptr;
  const json* onu = onus ? find_child(*onus, onu_id) : nullptr;
  const json* svc = onu ? find_child(*onu, service) : nullptr;
  // With no record the defaults apply together; below, each field falls back by itself. A record
  // holding only a value of 3 gives ("copy", 3).
  if (!svc || !svc->is_object()) return {"copy", 0};
  const json* t = find_child(*svc, "US CoS Treatment");
  return {t && t->is_string() ? t->get<std::string>() : std::string("copy"),
          int_at(*svc, "US CoS Value").value_or(0)};
}

bool OltState::set_service_us_cos(const std::string& onu_id, const std::string& service,
                                  const std::string& treatment, int64_t value) {
  std::lock_guard lk(state_mu_);
  // Builds whatever levels are missing, so the setting can be stored before the ONU has an "ONUs"
  // entry. Other fields of the service record are kept.
  json& svc = child_object(child_object(child_object(child_object(dict_, "_internal"), "ONUs"), onu_id), service);
  svc["US CoS Treatment"] = treatment;
  svc["US CoS Value"] = value;
  return true;
}

// ---- Networks and maps ----

bool OltState::add_nni_network(const std::string& tag_match, int64_t unicast_id) {
  std::lock_guard lk(state_mu_);
  json& networks = child_array(dict_, "NNI Networks");
  int idx = network_index(networks, tag_match);
  // network_index answers ANY_TAG when no entry matches, and a new entry is then appended. Its
  // flood id stays at 65535 until add_flood_id_to_nni_networks sets it.
  if (idx == ANY_TAG) {
    networks.push_back({{"TAG MATCH", tag_match},
                        {"UNICAST ID", json::array({unicast_id})},
                        {"PON FLOOD ID", NO_UNICAST_ID},
                        {"LEARNING TABLE", json::object()},
                        {"SLA-CFG", json::object()},
                        {"Learning Limit", NEW_NNI_LEARNING_LIMIT}});
    return true;
  }
  json& entry = networks[static_cast<size_t>(idx)];
  if (!entry.is_object()) entry = json::object();
  json& ids = child_array(entry, "UNICAST ID");
  // A known network only gains the id, and only once: adding 5, 6 and 5 again for one tag leaves
  // [5, 6]. Its flood id, learning table and limit are not reset.
  if (!list_holds(ids, unicast_id)) ids.push_back(unicast_id);
  return true;
}

bool OltState::add_flood_id_to_nni_networks(const std::string& tag_match, int64_t flood_id) {
  std::lock_guard lk(state_mu_);
  auto networks = dict_.find("NNI Networks");
  int idx = networks == dict_.end() ? ANY_TAG : network_index(*networks, tag_match);
  // ANY_TAG is tested first so that it is never used as an index. Unlike add_nni_network, this
  // creates nothing, so the network must have been added before.
  if (idx == ANY_TAG || !(*networks)[static_cast<size_t>(idx)].is_object()) {
    LOG_ERROR("OLT {}  Unable to add Flood ID {} to NNI Network {} - network does not exist", mac_locked(), flood_id,
              tag_match);
    return false;
  }
  (*networks)[static_cast<size_t>(idx)]["PON FLOOD ID"] = flood_id;
  return true;
}

json OltState::get_nni_network(const std::string& tag_match) const {
  std::lock_guard lk(state_mu_);
  const json* networks = find_child(dict_, "NNI Networks");
  if (networks && networks->is_array())
    for (const json& n : *networks) {
      const json* t = find_child(n, "TAG MATCH");
      // An exact comparison, whereas the add methods match through network_index, which ignores
      // case. A network stored as "A" and extended through "a" is found here only as "A".
      if (t && t->is_string() && t->get<std::string>() == tag_match) return n;
    }
  return json::object();
}

bool OltState::add_internal_network(const std::string& name) {
  std::lock_guard lk(state_mu_);
  if (name.empty()) {
    LOG_ERROR("OLT {}  Unable to add entry to Internal Networks - name not specified", mac_locked());
    return false;
  }
  // An existing entry keeps its contents; only a missing or non-object one becomes an empty
  // object.
  child_object(child_object(dict_, "Internal Networks"), name);
  return true;
}

bool OltState::add_ds_mapping(const json& ds_map) {
  if (!ds_map.is_object() || ds_map.empty()) return false;
  std::lock_guard lk(state_mu_);
  json& maps = child_array(dict_, "DS-MAP-CFG");
  // False covers a duplicate as well as an empty or non-object map, so it does not by itself mean
  // an error.
  if (list_holds(maps, ds_map)) return false;
  maps.push_back(ds_map);
  return true;
}

// ---- Upstream protocol filters ----

std::vector<OltState::PendingFilter>::iterator OltState::find_pending_locked(const json& actions) {
  // Compared by value, so the map may be rebuilt with its keys in another order by whoever waits
  // for or removes the filter.
  return std::find_if(pending_.begin(), pending_.end(),
                      [&](const PendingFilter& p) { return same_value(p.actions, actions); });
}

bool OltState::create_pending_pon_filter(const json& actions) {
  std::lock_guard lk(filter_mu_);
  // The check and the insertion share one hold, so of two threads creating the same filter just
  // one gets true. That one should later call remove_pending_pon_filter, or waiters run into their
  // timeout.
  if (!actions.is_object() || actions.empty() || find_pending_locked(actions) != pending_.end()) {
    LOG_ERROR("OLT {}  Unable to create Pending Proto Filter - {}", olt_addr_, actions.dump());
    return false;
  }
  pending_.push_back({actions, std::make_shared<FilterEvent>()});
  return true;
}

bool OltState::remove_pending_pon_filter(const json& actions) {
  std::lock_guard lk(filter_mu_);
  auto it = actions.is_object() && !actions.empty() ? find_pending_locked(actions) : pending_.end();
  if (it == pending_.end()) {
    LOG_ERROR("OLT {}  Unable to remove Pending Proto Filter - {}", olt_addr_, actions.dump());
    return false;
  }
  // This copy keeps the event alive once the erase drops the list's share, even when nobody is
  // waiting.
  std::shared_ptr<FilterEvent> ev = it->event;
  pending_.erase(it);
  {
    // The flag is set under the event's own mutex so that the change cannot fall between a
    // waiter's test of the flag and its going to sleep, where the notification would be lost.
    std::lock_guard elk(ev->mu);
    ev->set = true;
  }
  ev->cv.notify_all();
  return true;
}

bool OltState::pon_filter_being_created(const json& actions) const {
  std::lock_guard lk(filter_mu_);
  // Scans directly because find_pending_locked is not const. An empty map is simply not found, as
  // create_pending_pon_filter refuses those.
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const PendingFilter& p) { return same_value(p.actions, actions); });
}

std::optional<bool> OltState::wait_for_pending_pon_filter(const json& actions, common::Clock::duration timeout) {
  if (!actions.is_object() || actions.empty()) return std::nullopt;
  std::shared_ptr<FilterEvent> ev;
  {
    std::lock_guard lk(filter_mu_);
    auto it = find_pending_locked(actions);
    if (it == pending_.end()) {
      LOG_DEBUG("OLT {}  No wait for Pending Proto Filter - {} - {}", olt_addr_, actions.dump(),
                common::Clock::in_seconds(timeout));
      // Not pending means there is nothing to wait for. It does not tell whether the filter was
      // ever created.
      return true;
    }
    // Taking a share lets the filter lock go before the wait; holding it would block
    // remove_pending_pon_filter, the very call that ends the wait.
    ev = it->event;
  }
  std::unique_lock elk(ev->mu);
  // The flag stays true once set, so a removal that happens between the lookup and this line is
  // still noticed. A negative timeout is raised to zero.
  bool released = clock_.wait_for(ev->cv, elk, std::max(timeout, common::Clock::duration::zero()),
                                  [&] { return ev->set; });
  elk.unlock();
  LOG_DEBUG("OLT {}  Waited for Pending Proto Filter - {} - {}", olt_addr_, actions.dump(), released);
  return released;
}

bool OltState::add_pon_filter(const json& actions) {
  if (!actions.is_object() || actions.empty()) return false;
  // Filter lock first, then state lock, as the class's lock order demands; the reverse order could
  // deadlock against this method. The pending list itself is not changed, so the creator still has
  // to remove its pending filter.
  std::lock_guard flk(filter_mu_);
  std::lock_guard slk(state_mu_);
  json& filters = child_array(dict_, "PON Filters");
  if (list_holds(filters, actions)) return false;
  filters.push_back(actions);
  LOG_DEBUG("OLT {}  Added Proto Filter - {}", mac_locked(), actions.dump());
  return true;
}

// ---- Values read from the state ----

std::string OltState::get_pon_mode() const {
  std::lock_guard lk(state_mu_);
  return text_at(dict_, "OLT", "PON Mode");
}

bool OltState::get_olt_pon_enable() const {
  std::lock_guard lk(state_mu_);
  const json* olt = find_child(dict_, "OLT");
  const json* v = olt ? find_child(*olt, "PON Enable") : nullptr;
  // A missing or non-boolean value counts as enabled.
  return v && v->is_boolean() ? v->get<bool>() : true;
}

int64_t OltState::get_olt_max_rtt() const {
  std::lock_guard lk(state_mu_);
  const json* olt = find_child(dict_, "OLT");
  return (olt ? int_at(*olt, "Max Round Trip Time") : std::nullopt).value_or(DFLT_OLT_MAX_RTT);
}

std::string OltState::get_protection_peer() const {
  std::lock_guard lk(state_mu_);
  return text_at(dict_, "Protection", "Peer");
}

std::string OltState::get_olt_mac_addr() const {
  std::lock_guard lk(state_mu_);
  return mac_locked();
}

// ---- Firmware upgrades ----

bool OltState::update_fw_upgrades(const json& upgrades) {
  std::lock_guard lk(state_mu_);
  // Only null is refused. An empty list or object is accepted and replaces the earlier data, which
  // leaves no ONU marked as being upgraded.
  if (upgrades.is_null()) {
    LOG_ERROR("OLT {}  Unable to update FW Upgrades - no data", mac_locked());
    return false;
  }
  child_object(dict_, "ONU")["FW Upgrades"] = upgrades;
  return true;
}

std::vector<std::string> OltState::get_fw_upgrades() const {
  std::lock_guard lk(state_mu_);
  std::vector<std::string> out;
  const json* onu = find_child(dict_, "ONU");
  const json* up = onu ? find_child(*onu, "FW Upgrades") : nullptr;
  if (!up) return out;
  // Both shapes are understood: an object gives its keys as ONU ids, an array gives its string
  // elements and skips the others.
  if (up->is_object()) {
    for (auto it = up->begin(); it != up->end(); ++it) out.push_back(it.key());
  } else if (up->is_array()) {
    for (const json& e : *up)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool OltState::onu_being_upgraded(const std::string& onu_id) const {
  // Called without the lock, since get_fw_upgrades takes it; the search then runs on a copy.
  std::vector<std::string> ids = get_fw_upgrades();
  return std::find(ids.begin(), ids.end(), onu_id) != ids.end();
}

// ---- Levels ----

void OltState::update_minmax_onu_rx_level(const std::string& onu_id, double level) {
  std::lock_guard lk(state_mu_);
  json& gpon = child_object(dict_, "GPON");
  auto level_at = [&](const char* key) {
    const json* v = find_child(gpon, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  double min = level_at("Min ONU RX Level");
  // 0.0 means not yet set, so the first reading becomes both minimum and maximum. Readings of -20,
  // -25 and -18 leave a minimum of -25 and a maximum of -18.
  if (min == 0.0 || min > level) {
    gpon["Min ONU RX Level"] = level;
    LOG_DEBUG("OLT: {} ONU: {}  Min ONU RX Level set: {}", olt_addr_, onu_id, level);
  }
  double max = level_at("Max ONU RX Level");
  if (max == 0.0 || max < level) {
    gpon["Max ONU RX Level"] = level;
    LOG_DEBUG("OLT: {} ONU: {}  Max ONU RX Level set: {}", olt_addr_, onu_id, level);
  }
}

void OltState::set_tx_level(double level) {
  std::lock_guard lk(state_mu_);
  tx_level_ = level;
}

double OltState::get_tx_level() const {
  std::lock_guard lk(state_mu_);
  return tx_level_;
}

// ---- "ONU States" ----

bool OltState::update_onu_states(const std::string& onu_id, const std::string& state) {
  std::lock_guard lk(state_mu_);
  auto states = dict_.find("ONU States");
  // The state must already be a key of the section. Checking this before any list is touched
  // leaves the ONU where it was when the state is unknown.
  if (states == dict_.end() || !states->is_object() || !states->contains(state)) {
    LOG_ERROR("OLT: {} ONU: {}  Unknown 'ONU States' state: {}", mac_locked(), onu_id, state);
    return false;
  }
  // Every list is cleaned, not just the first: an id listed twice by an
  // older state would otherwise keep a stale state.
  const json id = onu_id;
  for (auto it = states->begin(); it != states->end(); ++it) {
    json& list = it.value();
    if (!list.is_array()) continue;
    // Runs from the back because an erase shifts only the elements after it, which have already
    // been checked. In ["a","b","a"], removing "a" erases index 2, keeps 1 and erases 0.
    for (size_t i = list.size(); i-- > 0;)
      if (list[i] == id) list.erase(i);
  }
  // Appended after the cleaning, so the id ends up exactly once even when it was already in this
  // state.
  child_array(*states, state).push_back(id);
  return true;
}

// ---- Active ONUs ----

void OltState::set_active_onus(std::vector<std::string> onus) {
  std::lock_guard lk(state_mu_);
  active_onus_ = std::move(onus);
}

std::vector<std::string> OltState::get_active_onus() const {
  std::lock_guard lk(state_mu_);
  return active_onus_;
}

bool OltState::remove_active_onu(const std::string& onu_id) {
  std::lock_guard lk(state_mu_);
  // With several passes removing the same ONU, only the one that really erased it gets true.
  return std::erase(active_onus_, onu_id) > 0;
}

}  // namespace veltrin
