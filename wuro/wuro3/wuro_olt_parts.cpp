#include "wuro/wuro3/wuro_olt_parts.h"

#include "wuro/lib/paxu/wuro_paxu_messages.h"
#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/onu_cross_connect.h"

namespace wuro {

std::unique_ptr<NniPort> WuroOltParts::makeNniPort(Olt& olt, int number) {
  return std::make_unique<NniPort>(olt, number);
}

std::unique_ptr<OltPonPort> WuroOltParts::makePonPort(Olt& olt, int number) {
  return std::make_unique<OltPonPort>(olt, number);
}

bool WuroOltParts::loadObjectLists(Olt& olt) {
  // Profiles first: the networks, cross-connects and links built after
  // them look their profiles up in the registry.
  const bool profiles = olt.updateProfileList();
  olt.updateProtocolFilterList();
  olt.updateNetworkList();
  olt.updateCrossConnectList();
  return profiles;
}

bool WuroOltParts::deactivateOnuId(Olt& olt, int onu_id) { return olt.deactivateOnuId(onu_id); }

std::shared_ptr<CrossConnect> WuroOltParts::makeCrossConnect(Olt& olt, const std::string& name) {
  return std::make_shared<OnuCrossConnect>(olt, name);
}

bool WuroOltParts::discoverOnus(Olt& olt, bool remove_unreg_onus) {
  return olt.discoverOnus(remove_unreg_onus).has_value();
}

}  // namespace wuro
