#pragma once
// An entry of the OLT's list of its kind; the OLT's reset and clean-up reach
// it through OltObject.

#include "wuro/wuro3/olt_object.h"

namespace wuro {

// Owner thread only (the OLT's worker).
class FloodingLink : public OltObject {
 public:
  ~FloodingLink() override = default;
};

}  // namespace wuro
