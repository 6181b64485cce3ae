// The OLT's registry of ONU and link objects: look-ups, additions and the
// removal of an ONU with its links in an order the OLT accepts.

#include <algorithm>
#include <stdexcept>

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu.h"

namespace wuro {

namespace {

bool same_link(const std::shared_ptr<Link>& a, const std::shared_ptr<Link>& b) { return a && b && *a == *b; }

// The switching domains find the links of their inlets in this registry.
// Any thread: it only reads the registry's copies.
class RegistryLinkDirectory final : public LinkDirectory {
 public:
  explicit RegistryLinkDirectory(std::weak_ptr<Olt> olt) : olt_(std::move(olt)) {}
  std::shared_ptr<InletLink> linkByLinkId(std::uint32_t linkId) override {
    auto o = olt_.lock();
    return o ? o->getLinkByLinkId(linkId) : nullptr;
  }
  std::shared_ptr<InletLink> linkByPonId(std::uint32_t llid_or_xgem_id) override {
    auto o = olt_.lock();
    if (!o) return nullptr;
    for (const auto& l : o->getLinks())
      if (l->getPonId() == llid_or_xgem_id) return l;
    return nullptr;
  }

 private:
  // Weak: the OLT owns its directory.
  std::weak_ptr<Olt> olt_;
};

}  // namespace

std::shared_ptr<OltOnu> Olt::getOnuByLinkId(std::uint32_t link_id) {
  for (const auto& onu : getOnus())
    if (onu && onu->mgmtLinkId() == link_id) return onu;
  return nullptr;
}

std::shared_ptr<Link> Olt::getLinkByLinkId(std::uint32_t link_id) {
  for (const auto& l : getLinks())
    if (l->linkId == link_id) return l;
  return nullptr;
}

bool Olt::doesLinkExist(const std::shared_ptr<Link>& link) {
  if (!link) return false;
  const auto all = getLinks();
  return std::any_of(all.begin(), all.end(), [&](const auto& l) { return same_link(l, link); });
}

std::vector<std::shared_ptr<Link>> Olt::getLinks() {
  std::vector<std::shared_ptr<Link>> copy;
  if (my_lock_.tryLock()) {
    copy = links;
    my_lock_.unlock();
  }
  return copy;
}

std::vector<std::shared_ptr<Link>> Olt::getDataLinks() {
  auto all = getLinks();
  std::erase_if(all, [](const auto& l) { return l->linkType == link_type::Mgmt; });
  return all;
}

bool Olt::addLink(std::shared_ptr<Link> link) {
  if (!link) return false;
  if (!my_lock_.tryLock(kRegistryLockWait)) {
    ERROR("OLT {}  Unable to add Link 0x{:08x} - list is busy", address, link->linkId);
    return false;
  }
  const bool listed = std::any_of(links.begin(), links.end(), [&](const auto& l) { return same_link(l, link); });
  const std::uint32_t id = link->linkId;
  if (!listed) links.push_back(std::move(link));
  my_lock_.unlock();
  if (listed) INFO("OLT {}  Link 0x{:08x} is already on OLT list.", address, id);
  // From the first link on, the domains look their inlets' links up here.
  if (!listed && !linkDirectory()) setLinkDirectory(std::make_shared<RegistryLinkDirectory>(weak_from_this()));
  return !listed;
}

bool Olt::removeLink(const std::shared_ptr<Link>& link) {
  if (!link) return false;
  if (!my_lock_.tryLock(kRegistryLockWait)) {
    ERROR("OLT {}  Unable to remove Link 0x{:08x} - list is busy", address, link->linkId);
    return false;
  }
  auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return same_link(l, link); });
  const bool found = it != links.end();
  if (found) links.erase(it);
  my_lock_.unlock();
  return found;
}

bool Olt::removeOnu(const std::shared_ptr<OltOnu>& onu, bool update_olt, bool* links_removed) {
  if (!onu) throw std::invalid_argument("removeOnu: no ONU given");
  if (!my_lock_.tryLock(kRegistryLockWait)) {
    ERROR("OLT {}  Unable to remove ONU - list is busy", address);
    return false;
  }
  const bool listed = std::find(onuList_.begin(), onuList_.end(), onu) != onuList_.end();
  my_lock_.unlock();
  const auto as_onu = std::dynamic_pointer_cast<Onu>(onu);
  bool removed = false;
  if (listed) {
    std::vector<std::shared_ptr<Link>> own;
    if (as_onu)
      for (const auto& l : getLinks())
        if (l->getOnu() == as_onu) own.push_back(l);
    if (own.size() > 1) {
      if (mode() == PonMode::EPON) {
        // The base link goes last: the OLT drops an ONU's other links with it.
        auto base = std::find_if(own.begin(), own.end(), [](const auto& l) { return l->linkType == link_type::Both; });
        if (base != own.end()) std::rotate(base, base + 1, own.end());
      } else {
        // What depends on a link goes before it: XGEM ports, their data
        // links, then the OMCC link.
        std::vector<std::shared_ptr<Link>> order;
        for (int type : {link_type::Xgem, link_type::Data})
          for (auto it = own.rbegin(); it != own.rend(); ++it)
            if ((*it)->linkType == type) order.push_back(*it);
        for (const auto& l : own)
          if (l->linkType != link_type::Xgem && l->linkType != link_type::Data) order.push_back(l);
        own = std::move(order);
      }
    }
    bool all = true;
    for (const auto& l : own) {
      INFO("OLT {}  Removing Link {:#x} from OLT's Link List", address, l->linkId);
      all = l->cleanup(update_olt) && all;
      removeLink(l);
    }
    if (links_removed) *links_removed = all;
    INFO("OLT {}  Removing ONU {} from OLT", address, as_onu ? as_onu->address : std::string());
    if (my_lock_.tryLock(kRegistryLockWait)) {
      auto it = std::find(onuList_.begin(), onuList_.end(), onu);
      removed = it != onuList_.end();
      if (removed) onuList_.erase(it);
      my_lock_.unlock();
    } else {
      ERROR("OLT {}  Unable to remove ONU - list is busy", address);
    }
  }
  // The ONU's own clean-up may talk to the OLT: never under my_lock_.
  onu->removeFromOlt(update_olt && !getIsGone());
  return removed;
}

void Olt::removeAllOnus(bool update_olt) {
  for (const auto& onu : getOnus()) removeOnu(onu, update_olt);
}

bool Olt::linkRegistration(std::uint32_t link_id, bool registered) {
  auto link = getLinkByLinkId(link_id);
  if (!link) return false;
  if (auto onu = std::dynamic_pointer_cast<Onu>(getOnuByLinkId(link_id))) {
    OnuRegisteredArgs a;
    a.state = registered;
    a.reacquire_onu = options->reacquireOnu;
    onu->setRegistered(a);
  } else {
    link->setRegistered(registered);
  }
  return true;
}

}  // namespace wuro
