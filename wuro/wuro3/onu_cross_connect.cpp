/*
 * Keeps an ONU cross connect and its links pointing at each other. Adding an inlet also lists the
 * cross connect on the link; removing one takes it off only when no other inlet uses that link.
 */
#include "wuro/wuro3/onu_cross_connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/link.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

OnuCrossConnect::OnuCrossConnect(Olt& olt, std::string name) : CrossConnect(olt, std::move(name)) {
  switching_mode_.reset();  // the OLT sets "PointToPoint" right after creating the domain
  setLogCtxt(fmt::format("OLT {} Cross Connect {} ({:#x}) ", olt_mac_, this->name(), 0));
}

// The id is part of the log prefix, so both change under one hold of the lock; if it is busy,
// neither does.
void OnuCrossConnect::setNetworkId(std::uint32_t id) {
  TryHold g(my_lock_);
  if (!g) {
    ERROR("{}  Unable to set Network Id: {:#x}", log_ctxt(), id);
    return;
  }
  SwitchDomain::setNetworkId(id);
  setLogCtxt(fmt::format("OLT {} Cross Connect {} ({:#x}) ", olt_mac_, name(), id));
}

std::shared_ptr<CrossConnect> OnuCrossConnect::self() {
  return std::static_pointer_cast<CrossConnect>(shared_from_this());
}

std::shared_ptr<NetworkInlet> OnuCrossConnect::addPonInlet(const std::shared_ptr<InletLink>& link,
                                                           const TagMatch& tagMatch,
                                                           const std::optional<TagOps>& tagOps) {
  auto inlet = CrossConnect::addPonInlet(link, tagMatch, tagOps);
  // Only an inlet that was really added is noted on the link, and only if the InletLink is a Link.
  if (inlet)
    if (auto l = std::dynamic_pointer_cast<Link>(link)) l->addCrossConnect(self());
  return inlet;
}

bool OnuCrossConnect::removePonInlet(const std::shared_ptr<NetworkInlet>& inlet, bool update_olt) {
  if (!inlet) {
    ERROR("{} Inlet passed to removePonInlet() was not valid", log_ctxt());
    return false;
  }
  if (!doesPonInletExist(*inlet)) return false;
  // Cleanup comes before the list is touched, so after a failure the inlet is still listed and can
  // be removed again.
  if (!inlet->cleanup(update_olt)) return false;
  const std::uint32_t id = inlet->inletId();
  bool others = false;
  {
    TryHold g(my_lock_);
    if (!g) {
      // Without the list the link's inlets are unknown: its list stays.
      ERROR("{} Unable to drop Inlet 0x{:X} from the list - lock busy", log_ctxt(), id);
      return false;
    }
    std::erase_if(pon_inlets_, [&](const auto& i) { return *i == *inlet; });
    // Several inlets can share a link id with different tag matches.
    others = std::any_of(pon_inlets_.begin(), pon_inlets_.end(), [&](const auto& i) { return i->inletId() == id; });
  }
  // Runs after the lock is released, so the calls into the OLT and the link are made without
  // holding it.
  if (!others)
    if (auto o = olt())
      if (auto l = o->getLinkByLinkId(id)) l->removeCrossConnect(self());
  return true;
}

std::string OnuCrossConnect::dumpText() {
  std::string out = fmt::format("networkId:     {:#x}\nname:          {}\nswitchingMode: {}\n", getNetworkId(), name(),
                                getSwitchingMode().value_or("None"));
  for (const auto& i : getAllPonInlets()) out += i->dumpText();
  return out;
}

void OnuCrossConnect::dump() { std::fputs(dumpText().c_str(), stdout); }

}  // namespace wuro
