#pragma once
// An ONU as its OLT's reset, PON-mode change and clean-up handle it.

#include <optional>

namespace wuro {

// Owner thread only (the OLT's worker).
class OltOnu {
 public:
  virtual ~OltOnu() = default;
  // The ONU-ID the OLT assigned (GPON), when known.
  virtual std::optional<int> getOnuId() const = 0;
  // The OLT drops this ONU; with update_olt its objects on the OLT are
  // removed too.
  virtual void removeFromOlt(bool update_olt) = 0;
};

}  // namespace wuro
