#pragma once
// The parts a production OLT is built with: the device objects of this
// library. OrvikApi hands them to every OLT whose services name none.

#include <memory>

#include "wuro/wuro3/olt_parts.h"

namespace wuro {

// Stateless; any thread (each call works on the OLT it is given).
class WuroOltParts final : public OltParts {
 public:
  std::unique_ptr<NniPort> makeNniPort(Olt& olt, int number) override;
  std::unique_ptr<OltPonPort> makePonPort(Olt& olt, int number) override;
  // The traffic profiles, then the protocol filters.
  bool loadObjectLists(Olt& olt) override;
  bool deactivateOnuId(Olt& olt, int onu_id) override;
  // An OnuCrossConnect, which keeps its links' cross-connect lists.
  std::shared_ptr<CrossConnect> makeCrossConnect(Olt& olt, const std::string& name) override;
  // The OLT's own discovery (Olt::discoverOnus) with the OLT's ONU classes.
  bool discoverOnus(Olt& olt, bool remove_unreg_onus) override;
};

}  // namespace wuro
