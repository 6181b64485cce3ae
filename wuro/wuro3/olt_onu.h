#pragma once
// An ONU as its OLT's reset, PON-mode change and clean-up handle it, and as
// the library entry looks it up and resets it.

#include <cstdint>
#include <optional>
#include <string>

#include "wuro/lib/wuro_log.h"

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
  // True when the ONU id names this ONU: EPON its MAC, GPON its serial
  // number (normalised) or its registration id as given. The ONU classes
  // implement it; an ONU without it matches nothing.
  virtual bool matchesOnuId(const std::string& onu_id) const {
    (void)onu_id;
    return false;
  }
  // True when the link MAC (lower-case colon text) is one of this ONU's
  // links other than its base link. The OLT's ONU states leave such a MAC
  // out of the unprovisioned ones. The base ONU has no secondary links.
  virtual bool isLinkSecondary(const std::string& mac) const {
    (void)mac;
    return false;
  }
  // The OLT's PON Link of the ONU's management (EPON) or OMCC (GPON) link,
  // when the ONU has one.
  virtual std::optional<std::uint32_t> mgmtLinkId() const { return std::nullopt; }
  // An OMCI MIB reset before the OLT deactivates the ONU (GPON); ONUs
  // without OMCI have nothing to reset.
  virtual bool sendMibReset() { return false; }
  // Resets the ONU (with no_delay, at once); true when the ONU took it.
  virtual bool reset(bool no_delay) {
    (void)no_delay;
    ERROR("ONU reset is not available for this ONU object");
    return false;
  }
};

}  // namespace wuro
