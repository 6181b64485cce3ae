// The OLT's flooding links: the list that follows the PON port's Multicast
// Link Table, creation with a chosen or an OLT-assigned id, deletion and
// look-ups.

#include <fmt/format.h>

#include <algorithm>

#include "wuro/lib/paxu/paxu_enums.h"
#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/paxu_response_name.h"

namespace wuro {

using json = nlohmann::ordered_json;

namespace {

// Keeps the OLT's in-memory list of flooding links in step with the PON port's table, and makes
// and removes the links behind it. A refresh builds objects for new ids and drops those that are
// gone. Creation works on the device first, settles the LLID (EPON) or XGEM port id (other modes),
// and lists the link only once that id can be read. The list is shared under my_lock_, taken with
// tryLock around list work alone, so device requests run outside it.
bool flood_listed(const std::vector<std::shared_ptr<FloodingLink>>& list, std::uint32_t id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& l) { return l->getLinkId() == id; });
}

}  // namespace

// A busy lock gives an empty result, just as an OLT without flooding links does, so callers cannot
// tell the two apart.
std::vector<std::shared_ptr<FloodingLink>> Olt::listedFloodingLinks() const {
  if (!my_lock_.tryLock()) return {};
  auto copy = lists_.floodingLinks;
  my_lock_.unlock();
  return copy;
}

// Without forceUpdate a non-empty list is returned as it is, while an empty one still leads to a
// read of the table. When the transport, the read or the final lock fails, the caller gets the
// copy taken at the start.
std::vector<std::shared_ptr<FloodingLink>> Olt::getFloodingLinks(bool forceUpdate) {
  auto known = listedFloodingLinks();
  if (!forceUpdate && !known.empty()) return known;
  auto m = getOamTransport();
  if (!m) return known;
  const common::ReadResult r = paxu().paxu_get("getFloodingLinks", [&] {
    return m->get_attribute("PON Port", "Multicast Link Table", "PON Port");
  });
  // An empty array is handled like a failed read: the known links stay listed and none is cleaned
  // up.
  if (!r.has_value() || !r.value().is_array() || r.value().empty()) return known;
  std::vector<std::uint32_t> ids;
  for (const auto& id : r.value())
    if (id.is_number_unsigned()) ids.push_back(id.get<std::uint32_t>());
  const bool epon = mode() == PonMode::EPON;
  std::vector<std::shared_ptr<FloodingLink>> added;
  for (std::uint32_t id : ids) {
    if (flood_listed(known, id)) continue;
    auto link = std::make_shared<FloodingLink>(id, *this);
    const auto got = epon ? link->getLlid(true) : link->getXGemPortId(true);
    if (got) {
      added.push_back(std::move(link));
    } else if (link->lastIdReadAnswered()) {
      // The OLT says the link has no id: a half-made link, taken off.
      link->cleanup(true);
    }
    // Unanswered: left unlisted, and asked again at the next refresh.
  }
  // With links 5 and 7 known and a table of [7, 9], link 9 is added if its id can be read, 5 is
  // cleaned up and dropped, and the list ends as 7, 9.
  std::vector<std::shared_ptr<FloodingLink>> dropped;
  for (const auto& l : known) {
    if (std::find(ids.begin(), ids.end(), l->getLinkId()) != ids.end()) continue;
    INFO("OLT {}  Removing Flooding Link 0x{:04X} from OLT's List", address, l->getLinkId());
    l->cleanup(true);
    dropped.push_back(l);
  }
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to update the Flooding Link list - lock busy", address);
    return known;
  }
  auto& list = lists_.floodingLinks;
  // Compares pointers, not ids, so another object listed under the same id in the meantime is
  // kept.
  for (const auto& d : dropped) list.erase(std::remove(list.begin(), list.end(), d), list.end());
  // The copy in known may be out of date, or empty because the lock was busy, so each id is
  // checked again against the live list to avoid listing it twice.
  for (auto& a : added)
    if (!flood_listed(list, a->getLinkId())) list.push_back(std::move(a));
  auto copy = list;
  my_lock_.unlock();
  return copy;
}

// Undoes a creation that failed before a FloodingLink object existed. A failure here is only
// logged, as the caller returns null either way.
void Olt::dropNewFloodingLink(paxu::Wuro_Paxu_Messages& m, std::uint32_t link_id) {
  const DeviceReply d = paxu().paxu_set_w_rc_list("createFloodingLink", [&] { return m.delete_pon_link(link_id, true); });
  if (!d.ok()) ERROR("OLT {}  Failed to cleanup Flooding Link {} - {}", address, link_id, paxu_response_name(d.codes()));
}

// Returns a link that is already listed, or null. Once the OLT has given an instance, each later
// failure takes the new link off again before returning.
std::shared_ptr<FloodingLink> Olt::createFloodingLink(std::optional<std::uint32_t> llid_or_xgem_id) {
  auto m = getOamTransport();
  if (!m) {
    ERROR("OLT {}  Unable to acquire OLT OAM Transport", address);
    return nullptr;
  }
  // From R2.2.0 the link is made by the same request that sets its fields: created goes in empty
  // and the reply brings the instance. Older firmware needs a separate create first.
  const bool one_request = chkFwVersion("R2.2.0");
  std::optional<std::uint32_t> created;
  if (!one_request) {
    const DeviceReply c = m->create_pon_link();
    if (!c.instance()) {
      ERROR("OLT {}  Failed to create Multicast Link - {}", address,
            c.code() ? paxu::response_code_name(*c.code()) : std::string("None"));
      return nullptr;
    }
    created = c.instance();
  }
  const DeviceReply r = m->set_mcast_link_fields(created, json{{"Unicast", 0}});
  // Taken before the result is checked, because a failed reply may still name a link that was made
  // and has to be removed.
  if (one_request && r.instance()) created = r.instance();
  bool ok = r.ok();
  if (!ok) {
    const auto codes = paxu::codes_by_key(r, json::array({"Unicast"}));
    if (codes.empty())
      ERROR("OLT {}  Failed to set attributes on Link {}", address, created ? std::to_string(*created) : "");
    for (const auto& [key, code] : codes) {
      if (code == paxu::kRcNoError) continue;
      if (key == "Action Create")
        ERROR("OLT {}  Failed to create Multicast Link", address);
      else
        ERROR("OLT {}  Failed to set {} to {} on Link {} - {}", address, key.get<std::string>(), 0,
              created ? std::to_string(*created) : "", paxu::response_code_name(code));
    }
  }
  // Without an instance there is nothing to delete, so this comes ahead of the roll-back below.
  if (!created) return nullptr;
  const bool epon = mode() == PonMode::EPON;
  if (ok && llid_or_xgem_id) {
    const DeviceReply w = epon ? m->set_attribute("MPCP", "LLID", *llid_or_xgem_id, "PON Link", *created)
                               : m->set_attribute("PLOAM", "XGEM Port ID", *llid_or_xgem_id, "PON Link", *created);
    if (!w.ok()) {
      ERROR("OLT {}  Failed to set LLID/XGEM Port-ID {:04X} on Link {} - {}", address, *llid_or_xgem_id, *created,
            paxu_response_name(w.codes()));
      ok = false;
    }
  } else if (ok && !epon) {
    // No id was given on an OLT that is not in EPON mode, so the OLT has to assign one. Which port
    // setting governs that depends on the firmware, with R2.3.0 as the divide.
    auto port = ponPort();
    if (!port) {
      ERROR("OLT {}  PON Port has not been instantiated", address);
      ok = false;
    } else {
      const auto automatic =
          chkFwVersion("R2.3.0") ? port->getAutoOnuIdAssignment() : port->getAutoAllocIdAssignment();
      // A setting that could not be read counts as disabled.
      if (!automatic.value_or(false)) {
        ERROR("OLT {}  XGEM PORT-ID for flooding link must be specified if Automatic Alloc-ID assignment is disabled",
              address);
        ok = false;
      }
    }
  }
  if (!ok) {
    if (llid_or_xgem_id)
      ERROR("OLT {}  Unable to set LLID/XGEM Port-ID {:04X} on newly-created Flooding Link", address,
            *llid_or_xgem_id);
    dropNewFloodingLink(*m, *created);
    return nullptr;
  }
  auto link = std::make_shared<FloodingLink>(*created, *this);
  if (!llid_or_xgem_id && chkFwVersion("R2.1.0")) {
    if (epon)
      link->allocateLlid();
    else
      link->allocateXGemPortId();
  }
  // Decides for both the chosen and the assigned id whether the link is usable. The object exists
  // by now, so a failure is undone through its own cleanup().
  const auto id = epon ? link->getLlid() : link->getXGemPortId();
  if (!id) {
    link->cleanup(true);
    return nullptr;
  }
  if (!my_lock_.tryLock()) {
    // Unlisted, the link would escape the OLT's clean-up: take it off.
    ERROR("OLT {}  Unable to list Flooding Link {} - lock busy", address, *created);
    link->cleanup(true);
    return nullptr;
  }
  lists_.floodingLinks.push_back(link);
  my_lock_.unlock();
  return link;
}

// The device comes first: if cleanup() fails the link stays listed and can be deleted again. False
// can also mean that the link was cleaned up but is still on the list.
bool Olt::deleteFloodingLink(const std::shared_ptr<FloodingLink>& linkObj) {
  if (!linkObj || !linkObj->cleanup(true)) return false;
  if (!my_lock_.tryLock()) {
    ERROR("OLT {}  Unable to remove Flooding Link {} from the list - lock busy", address, linkObj->getLinkId());
    return false;
  }
  auto& l = lists_.floodingLinks;
  // Compares the links themselves, not the pointers, so a caller may pass its own object for a
  // listed link.
  l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& f) { return *f == *linkObj; }), l.end());
  my_lock_.unlock();
  return true;
}

bool Olt::doesFloodingLinkExist(const std::shared_ptr<FloodingLink>& link) {
  return link && getFloodingLinkByLinkId(link->getLinkId()) != nullptr;
}

// The first match in list order wins. Null means no match, or that the list could not be copied.
std::shared_ptr<FloodingLink> Olt::getFloodingLinkByLinkId(std::uint32_t linkId) {
  for (const auto& l : listedFloodingLinks())
    if (l->getLinkId() == linkId) return l;
  return nullptr;
}

std::shared_ptr<FloodingLink> Olt::getFloodingLinkByLlid(std::uint32_t llid) {
  for (const auto& l : listedFloodingLinks())
    if (l->cachedLlid() == llid) return l;
  return nullptr;
}

std::shared_ptr<FloodingLink> Olt::getFloodingLinkByXGemPortId(std::uint32_t xgemId) {
  for (const auto& l : listedFloodingLinks())
    if (l->cachedXGemPortId() == xgemId) return l;
  return nullptr;
}

}  // namespace wuro
