#pragma once
// An entry of one of the OLT's layer-2 and QoS lists (networks,
// cross-connects, traffic profiles, flooding links, protocol filters,
// priority maps), as the OLT's reset and clean-up handle it.

namespace wuro {

// Owner thread only (the OLT's worker).
class OltObject {
 public:
  virtual ~OltObject() = default;
  // Takes the object off the OLT (with update_olt) and forgets its state;
  // false when the OLT refused.
  virtual bool removeFromOlt(bool update_olt) = 0;
  // An OLT reset dropped the PON inlets the object referred to.
  virtual void clearPonInlets() {}
};

}  // namespace wuro
