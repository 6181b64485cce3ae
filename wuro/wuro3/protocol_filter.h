#pragma once
// An entry of the OLT's list of its kind; the OLT's reset and clean-up reach
// it through OltObject.

#include "wuro/wuro3/olt_object.h"

namespace wuro {

// Owner thread only (the OLT's worker).
class ProtocolFilter : public OltObject {
 public:
  ~ProtocolFilter() override = default;
};

}  // namespace wuro
