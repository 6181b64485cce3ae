#pragma once
// The objects an OLT's refresh and reset build or ask for, supplied by the
// layers above the OLT object (ports, layer-2 and QoS lists, PLOAM actions).

#include <memory>
#include <string>

#include "wuro/wuro3/olt_nni_port.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace wuro {

class CrossConnect;
class Olt;

// Called on the OLT's owner thread; one instance may serve many OLTs.
class OltParts {
 public:
  virtual ~OltParts() = default;
  virtual std::unique_ptr<NniPort> makeNniPort(Olt& olt, int number) = 0;
  virtual std::unique_ptr<OltPonPort> makePonPort(Olt& olt, int number) = 0;
  // Rebuilds the OLT's traffic profiles, protocol filters, networks and
  // cross-connects from what the OLT holds; false when a read failed.
  virtual bool loadObjectLists(Olt& olt) = 0;
  // The cross-connect object for a domain of that name; by default the
  // plain one, the ONU layer gives its own.
  virtual std::shared_ptr<CrossConnect> makeCrossConnect(Olt& olt, const std::string& name);
  // PLOAM deactivation of one ONU-ID before an OLT reset (GPON).
  virtual bool deactivateOnuId(Olt& olt, int onu_id) = 0;
  // ONU discovery: builds the OLT's ONU objects from the ONUs registered on
  // it (Olt::addOnu) and, with remove_unreg_onus, drops those that are not
  // (Olt::removeOnu). False when it could not read the OLT or these parts
  // have no ONU discovery.
  virtual bool discoverOnus(Olt& olt, bool remove_unreg_onus) {
    (void)olt;
    (void)remove_unreg_onus;
    return false;
  }
};

}  // namespace wuro
