// The OLT's priority map list (from R3.1.0): the PON port's fixed table of
// maps, look-ups by id and offsets, and the next free map.

#include <algorithm>

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/priority_map.h"

namespace wuro {

namespace {

// Passed to chkFwVersion before the table is read: on older firmware the list comes back empty,
// the look-ups give nullptr and no request goes to the OLT.
constexpr const char* kPriorityMapRelease = "R3.1.0";

bool map_listed(const std::vector<std::shared_ptr<PriorityMap>>& list, std::uint32_t id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m->getId() == id; });
}

}  // namespace

// The copy shares its PriorityMap objects with the list, so callers can walk it without holding
// my_lock_. An empty result means no maps or a busy lock.
std::vector<std::shared_ptr<PriorityMap>> Olt::listedPriorityMaps() const {
  if (!my_lock_.tryLock()) return {};
  auto copy = lists_.priorityMapList;
  my_lock_.unlock();
  return copy;
}

// Only adds: a listed map stays even when its id has left the table. Reading the OLT and building
// the maps happen outside my_lock_; the lock is held just for the merge.
void Olt::updatePriorityMapList() {
  if (!chkFwVersion(kPriorityMapRelease)) return;
  auto m = getOamTransport();
  if (!m) return;
  const common::ReadResult r = paxu().paxu_get("updatePriorityMapList", [&] {
    return m->get_attribute("Priority Map", "Priority Map Table", "PON Port");
  });
  if (!r.has_value() || !r.value().is_array()) return;
  const auto known = listedPriorityMaps();
  std::vector<std::shared_ptr<PriorityMap>> added;
  for (const auto& id : r.value()) {
    // With maps 1 and 2 known, a table of [1, 2, 3] builds only map 3.
    if (!id.is_number_unsigned() || map_listed(known, id.get<std::uint32_t>())) continue;
    added.push_back(std::make_shared<PriorityMap>(id.get<std::uint32_t>(), *this));
  }
  if (added.empty()) return;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Priority Map list - lock busy", address);
    return;
  }
  // Checked again under the lock, because another thread may have listed the same id since the
  // copy was taken. It also drops a repeated id: for [3, 3] two objects are built and the second
  // is not listed.
  for (auto& p : added)
    if (!map_listed(lists_.priorityMapList, p->getId())) lists_.priorityMapList.push_back(std::move(p));
  my_lock_.unlock();
}

std::vector<std::shared_ptr<PriorityMap>> Olt::getPriorityMapList(bool forceUpdate) {
  if (!chkFwVersion(kPriorityMapRelease)) return {};
  if (forceUpdate || listedPriorityMaps().empty()) updatePriorityMapList();
  return listedPriorityMaps();
}

std::shared_ptr<PriorityMap> Olt::getPriorityMap(std::uint32_t map_id) {
  for (const auto& p : getPriorityMapList())
    if (p->getId() == map_id) return p;
  return nullptr;
}

bool Olt::doesPriorityMapExist(std::uint32_t map_id) { return getPriorityMap(map_id) != nullptr; }

// An absent link_offsets is refused first, so it can never match a map. The unnamed string takes
// no part in the search.
std::shared_ptr<PriorityMap> Olt::getPriorityMapByOffsets(const std::optional<std::vector<int>>& link_offsets,
                                                          const std::string&) {
  if (!link_offsets || !chkFwVersion(kPriorityMapRelease)) return nullptr;
  for (const auto& p : getPriorityMapList())
    if (p->getLinkOffsets() == link_offsets) return p;
  return nullptr;
}

std::shared_ptr<PriorityMap> Olt::getNextAvailPriorityMap() {
  if (!chkFwVersion(kPriorityMapRelease)) return nullptr;
  for (const auto& p : getPriorityMapList()) {
    // Offsets not yet known are read now, so that isDefault() judges what the OLT holds. The first
    // default map is returned without being reserved, so a second call can return it again until
    // its offsets change.
    if (!p->offsetsKnown()) p->getLinkOffsets(true);
    if (p->isDefault()) return p;
  }
  return nullptr;
}

}  // namespace wuro
