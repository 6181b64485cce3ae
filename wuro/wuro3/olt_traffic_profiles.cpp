// The OLT's registry of traffic profiles.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/table_instances.h"
#include "wuro/wuro3/paxu_response_name.h"
#include "wuro/wuro3/traffic_profile.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// A profile just created on the OLT must not be lost for want of the lock:
// the wait is longer than a look-up's, but bounded.
constexpr common::Clock::duration kRegisterWait = std::chrono::seconds(10);

// Gives a separate object, so that registry entries and the profiles callers hold can change
// independently. Null stays null.
std::shared_ptr<TrafficProfile> copy_of(const std::shared_ptr<TrafficProfile>& p) {
  return p ? std::make_shared<TrafficProfile>(*p) : nullptr;
}

}  // namespace

// Ids 0 and 1 are defaults in every mode; 2 is a default except in EPON, where it is an ordinary
// profile.
bool Olt::isDefaultTrafficProfile(std::uint32_t prof_id) const {
  return prof_id == 0 || prof_id == 1 || (prof_id == 2 && mode() != PonMode::EPON);
}

// Null means either that no profile has this id or that the lock stayed busy; the caller cannot
// tell which. The result is a copy, so changes to it reach the registry only through
// modifyTrafficProfile().
std::shared_ptr<TrafficProfile> Olt::getTrafficProfile(std::uint32_t prof_id) const {
  if (!my_lock_.tryLock()) return nullptr;
  std::shared_ptr<TrafficProfile> found;
  for (const auto& p : lists_.profList)
    if (p->id() == prof_id) {
      found = copy_of(p);
      break;
    }
  my_lock_.unlock();
  return found;
}

// Returns the first entry in list order that does not differ from the given fields, so with
// several matches the earliest registered wins. Null also covers a busy lock.
std::shared_ptr<TrafficProfile> Olt::getTrafficProfileByFields(const json& prof_fields) const {
  if (!my_lock_.tryLock()) return nullptr;
  std::shared_ptr<TrafficProfile> found;
  for (const auto& p : lists_.profList)
    if (!p->isDifferent(prof_fields)) {
      found = copy_of(p);
      break;
    }
  my_lock_.unlock();
  return found;
}

bool Olt::doesTrafficProfileExist(std::uint32_t prof_id) const { return getTrafficProfile(prof_id) != nullptr; }

std::vector<std::shared_ptr<TrafficProfile>> Olt::getTrafficProfileList() const {
  std::vector<std::shared_ptr<TrafficProfile>> out;
  // A busy lock gives an empty list, the same as an empty registry.
  if (!my_lock_.tryLock()) return out;
  out.reserve(lists_.profList.size());
  // Copies: a caller's set() must not change the registry behind its back.
  for (const auto& p : lists_.profList) out.push_back(copy_of(p));
  my_lock_.unlock();
  return out;
}

// Brings the registry in line with the OLT's table. With 0, 1, 5 registered and 0, 1, 7 in the
// table, 7 is read and added and 5 is dropped. Profiles already registered are kept as they are,
// not read again.
bool Olt::updateProfileList() {
  auto m = getOamTransport();
  if (!m) return false;
  const DeviceReply r = m->get_attribute("Device", "Traffic Profile Table", "Device");
  const auto ids = table_instances(r.value());
  // An unreadable table must stop here: treated as an empty one, it would erase the whole registry
  // below.
  if (!ids) {
    ERROR("OLT {}  Unable to read the Traffic Profile Table", address);
    return false;
  }
  std::vector<std::uint32_t> unknown;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Traffic Profile list - lock busy", address);
    return false;
  }
  // The second test drops ids that the table repeats, which would otherwise be read twice.
  for (auto id : *ids)
    if (std::none_of(lists_.profList.begin(), lists_.profList.end(), [id](const auto& p) { return p->id() == id; }) &&
        std::find(unknown.begin(), unknown.end(), id) == unknown.end())
      unknown.push_back(id);
  my_lock_.unlock();
  // The reads of the new profiles go out without the lock.
  std::vector<std::shared_ptr<TrafficProfile>> fresh;
  for (auto id : unknown) fresh.push_back(std::make_shared<TrafficProfile>(id, *this));
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Traffic Profile list - lock busy", address);
    return false;
  }
  auto& list = lists_.profList;
  // The list may have changed while the lock was free, so each id is checked again; otherwise a
  // profile registered meanwhile would be listed twice.
  for (auto& p : fresh)
    if (std::none_of(list.begin(), list.end(), [&p](const auto& q) { return q->id() == p->id(); }))
      list.push_back(std::move(p));
  std::erase_if(list, [&ids](const auto& p) { return std::find(ids->begin(), ids->end(), p->id()) == ids->end(); });
  my_lock_.unlock();
  return true;
}

// Counts users by asking every traffic control for its profile, whereas isTrafficProfileShared()
// asks the profile for its references. This costs one request per control, so it stops at the
// second match: for profile 7 and controls naming 7, 3, 7, 9, the fourth is not asked. False can
// also mean that the OLT gave no usable answer.
bool Olt::isTrafficProfileSharedFromOlt(std::uint32_t prof_id) {
  auto m = getOamTransport();
  if (!m) return false;
  const auto controls = table_instances(m->get_attribute("Device", "Traffic Control Table", "Device").value());
  if (!controls) return false;
  int count = 0;
  for (auto c : *controls) {
    const DeviceReply r = m->get_attribute("Traffic Control", "Traffic Profile", "Traffic Control", c);
    const auto named = table_instances(r.value());
    // A control counts only if its answer names exactly one profile; unreadable answers are
    // skipped.
    if (named && named->size() == 1 && named->front() == prof_id && ++count >= 2) break;
  }
  return count > 1;
}

namespace {

// Nullopt when the OLT gave no usable answer.
std::optional<std::size_t> control_references(Olt& olt, std::uint32_t prof_id) {
  auto m = olt.getOamTransport();
  if (!m) return std::nullopt;
  const DeviceReply r = m->get_attribute("Traffic Profile", "Traffic Control Reference Table", "Traffic Profile", prof_id);
  const auto refs = table_instances(r.value());
  // An empty table is a real answer and counts as 0; only an unusable one gives nullopt. The two
  // callers below treat that case in opposite ways.
  if (!refs) return std::nullopt;
  if (refs->empty()) DEBUG("OLT {} Traffic Profile {}  Has no control references", olt.address, prof_id);
  else DEBUG("OLT {} Traffic Profile {}  Has {} control references", olt.address, prof_id, refs->size());
  return refs->size();
}

}  // namespace

// Defaults count as shared without asking the OLT. No answer gives false here, so false does not
// prove that there is a single user.
bool Olt::isTrafficProfileShared(std::uint32_t prof_id) {
  if (isDefaultTrafficProfile(prof_id)) return true;
  const auto n = control_references(*this, prof_id);
  return n && *n > 1;
}

// No answer counts as in use, so a failed query is not taken as leave to delete. With one
// reference a profile is in use but not shared; with none it is neither.
bool Olt::isTrafficProfileInUse(std::uint32_t prof_id) {
  if (isDefaultTrafficProfile(prof_id)) return true;
  const auto n = control_references(*this, prof_id);
  return !n || *n > 0;
}

std::shared_ptr<TrafficProfile> Olt::createTrafficProfile() {
  auto m = getOamTransport();
  if (!m) return nullptr;
  const DeviceReply r = m->create_traffic_profile();
  // Success needs an instance as well as an ok code, since the OLT picks the new profile's id.
  if (!r.ok() || !r.instance()) {
    const std::string why = paxu_response_name(r.codes());
    ERROR("OLT {}  Failed to create Traffic Profile - {}", address, why.empty() ? "no answer" : why);
    return nullptr;
  }
  // Built before the lock is taken, so that the lock is held only for the registration.
  auto p = std::make_shared<TrafficProfile>(*r.instance(), *this);
  if (!my_lock_.tryLock(kRegisterWait)) {
    // Unregistered it would stay on the OLT with nothing to find it by.
    ERROR("OLT {} Traffic Profile {}  Unable to register the new profile - lock busy", address, p->id());
    const DeviceReply d = m->delete_traffic_profile(p->id());
    if (!d.ok())
      ERROR("OLT {} Traffic Profile {}  Could not be deleted - {}", address, p->id(), paxu_response_name(d.codes()));
    return nullptr;
  }
  // The registry keeps its own copy and the caller gets the original.
  lists_.profList.push_back(copy_of(p));
  my_lock_.unlock();
  INFO("OLT {} Traffic Profile {}  Created", address, p->id());
  return p;
}

bool Olt::modifyTrafficProfile(const std::shared_ptr<TrafficProfile>& profile, const json& prof_fields) {
  if (!profile || !doesTrafficProfileExist(profile->id())) return false;
  if (!profile->set(prof_fields)) {
    ERROR("OLT {} Traffic Profile {}  Could not be updated", address, profile->id());
    return false;
  }
  INFO("OLT {} Traffic Profile {}  Updated", address, profile->id());
  // set() has already succeeded by now, so false from here does not mean nothing changed: the
  // caller's profile has the new fields and the registry still has the old ones.
  if (!my_lock_.tryLock()) {
    ERROR("OLT {} Traffic Profile {}  Unable to record the update - lock busy", address, profile->id());
    return false;
  }
  // If the entry was removed in the meantime, nothing matches, the profile is not added back, and
  // the result is still true.
  for (auto& p : lists_.profList)
    if (p->id() == profile->id()) p = copy_of(profile);
  my_lock_.unlock();
  return true;
}

// With update_olt false only the registry entry goes and nothing is sent. Neither default status
// nor use is checked here; isTrafficProfileInUse() answers both.
bool Olt::deleteTrafficProfile(const std::shared_ptr<TrafficProfile>& profile, bool update_olt) {
  if (!profile || !doesTrafficProfileExist(profile->id())) return false;
  if (update_olt) {
    auto m = getOamTransport();
    if (!m) return false;
    const DeviceReply d = m->delete_traffic_profile(profile->id());
    // The OLT is asked first, so a refused deletion leaves the registry entry in place.
    if (!d.ok()) {
      const std::string why = paxu_response_name(d.codes());
      ERROR("OLT {} Traffic Profile {}  Could not be deleted - {}", address, profile->id(),
            why.empty() ? "no answer" : why);
      return false;
    }
    INFO("OLT {} Traffic Profile {}  Deleted", address, profile->id());
  }
  // If this fails after a deletion on the OLT, the entry lingers until updateProfileList() finds
  // its id missing from the table, or until a call with update_olt false removes it.
  if (!my_lock_.tryLock()) {
    ERROR("OLT {} Traffic Profile {}  Unable to forget the profile - lock busy", address, profile->id());
    return false;
  }
  // Matched by id, because callers hold copies and never the registry's own object.
  std::erase_if(lists_.profList, [&profile](const auto& p) { return p->id() == profile->id(); });
  my_lock_.unlock();
  return true;
}

}  // namespace wuro
