// The OLT's protocol filter list: rebuilt from the Device's filter table,
// look-ups by id and by actions, creation and deletion.

#include <algorithm>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/protocol_filter.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

bool filter_listed(const std::vector<std::shared_ptr<ProtocolFilter>>& list, std::uint32_t id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& f) { return f->getId() == id; });
}

}  // namespace

// Brings the list in line with the table in both directions. With filters 1 and 2 listed and a
// table of [2, 3], filter 3 is added and filter 1 is dropped.
void Olt::updateProtocolFilterList() {
  auto m = getOamTransport();
  if (!m) return;
  const common::ReadResult r = paxu().paxu_get("updateProtocolFilterList", [&] {
    return m->get_attribute("Control Frame Redirect", "Filter Table", "Device");
  });
  // An empty table is a list with no filter; no answer changes nothing.
  std::vector<std::uint32_t> ids;
  if (r.has_value()) {
    const json& v = r.value();
    // An answer of another shape is treated like no answer: the list stays as it was.
    if (!v.is_array()) return;
    for (const auto& id : v)
      if (id.is_number_unsigned()) ids.push_back(id.get<std::uint32_t>());
  } else if (!r.is_empty()) {
    return;
  }
  const auto known = listedProtocolFilters();
  std::vector<std::shared_ptr<ProtocolFilter>> added;
  for (std::uint32_t id : ids)
    if (!filter_listed(known, id)) added.push_back(std::make_shared<ProtocolFilter>(id, *this));
  // These ids have already left the OLT's table, so false limits the deletion to the list. It must
  // run before my_lock_ is taken below, since deleteProtocolFilter takes that lock itself.
  for (const auto& f : known)
    if (std::find(ids.begin(), ids.end(), *f->getId()) == ids.end()) deleteProtocolFilter(f, false);
  if (added.empty()) return;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Protocol Filter list - lock busy", address);
    return;
  }
  // The second check keeps out an id that createProtocolFilter or another update listed while the
  // lock was free.
  for (auto& f : added)
    if (!filter_listed(lists_.protocolFilterList, *f->getId())) lists_.protocolFilterList.push_back(std::move(f));
  my_lock_.unlock();
}

// Returns nothing when the lock is busy, just as for an empty list; getProtocolFilterList answers
// either case with a fresh read.
std::vector<std::shared_ptr<ProtocolFilter>> Olt::listedProtocolFilters() const {
  if (!my_lock_.tryLock()) return {};
  auto copy = lists_.protocolFilterList;
  my_lock_.unlock();
  return copy;
}

std::vector<std::shared_ptr<ProtocolFilter>> Olt::getProtocolFilterList(bool forceUpdate) {
  if (forceUpdate || listedProtocolFilters().empty()) updateProtocolFilterList();
  return listedProtocolFilters();
}

// Hands out a copy of the listed filter, not the list's own object. The copy can still be given to
// deleteProtocolFilter, which finds its target by id.
std::shared_ptr<ProtocolFilter> Olt::getProtocolFilter(std::uint32_t filter_id) {
  for (const auto& f : getProtocolFilterList())
    if (f->getId() == filter_id) return std::make_shared<ProtocolFilter>(*f);
  return nullptr;
}

bool Olt::doesProtocolFilterExist(std::uint32_t filter_id) { return getProtocolFilter(filter_id) != nullptr; }

// Searches the list as it stands, without rereading the table when it is empty, and returns the
// listed object itself.
std::shared_ptr<ProtocolFilter> Olt::getProtocolFilterByActions(const std::string& direction,
                                                                const json& protocol_actions) {
  // The list is copied under the lock and the filters asked outside it: a
  // filter whose state is unknown reads it from the OLT.
  for (const auto& f : listedProtocolFilters())
    if (f->getDirection() == direction && f->getProtocolActions() == protocol_actions) return f;
  return nullptr;
}

std::shared_ptr<ProtocolFilter> Olt::createProtocolFilter(const std::string& direction,
                                                          const json& protocol_actions) {
  std::shared_ptr<ProtocolFilter> f;
  try {
    // A ProtocolFilterError from the constructor becomes nullptr, before the list has been
    // touched.
    f = std::make_shared<ProtocolFilter>(*this, direction, protocol_actions);
  } catch (const ProtocolFilterError&) {
    return nullptr;
  }
  if (!my_lock_.tryLock()) {
    // Unlisted, the filter would be lost to the OLT's clean-up: take it off.
    ERROR("OLT {}  Unable to list Protocol Filter {} - lock busy", address, *f->getId());
    f->removeFromOlt(true);
    return nullptr;
  }
  lists_.protocolFilterList.push_back(f);
  my_lock_.unlock();
  return f;
}

// The OLT comes first and the list second, so a failed removal leaves the filter listed. If just
// the list step fails, the entry stays until a later updateProtocolFilterList finds its id gone
// from the table.
bool Olt::deleteProtocolFilter(const std::shared_ptr<ProtocolFilter>& frame_filter, bool update_olt) {
  if (!frame_filter || !frame_filter->getId()) return false;
  const std::uint32_t id = *frame_filter->getId();
  std::shared_ptr<ProtocolFilter> listed;
  // The caller's object may be a copy from getProtocolFilter, so the listed object with the same
  // id is the one that is removed from the OLT.
  for (const auto& f : listedProtocolFilters())
    if (f->getId() == id) listed = f;
  if (!listed) return false;
  if (update_olt && !listed->removeFromOlt(true)) return false;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to remove Protocol Filter {} from the list - lock busy", address, id);
    return false;
  }
  auto& l = lists_.protocolFilterList;
  l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& f) { return f->getId() == id; }), l.end());
  my_lock_.unlock();
  return true;
}

}  // namespace wuro
