#pragma once
// One Traffic Profile of the OLT, as the OLT's profile registry holds it.

#include "wuro/wuro3/olt_object.h"

namespace wuro {

// Owner thread only (the OLT's worker).
class TrafficProfile : public OltObject {
 public:
  ~TrafficProfile() override = default;
};

}  // namespace wuro
