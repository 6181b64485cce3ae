#pragma once
// The cross-connect as the ONU layer uses it: it keeps the cross-connect
// list of each link it carries in step with its PON inlets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "wuro/wuro3/cross_connect.h"

namespace wuro {

// Any thread, under the domain lock's rules (the base's).
class OnuCrossConnect : public CrossConnect {
 public:
  OnuCrossConnect(Olt& olt, std::string name);

  void setNetworkId(std::uint32_t id) override;
  // The base operation; on success the link lists the cross-connect.
  std::shared_ptr<NetworkInlet> addPonInlet(const std::shared_ptr<InletLink>& link, const TagMatch& tagMatch,
                                            const std::optional<TagOps>& tagOps = std::nullopt) override;
  // Takes the inlet off the OLT and the list; when it was the link's last
  // inlet here, the link forgets the cross-connect. The remaining-inlet test
  // is made in the same hold of the domain lock as the removal, so a busy
  // lock leaves both lists as they were (ERROR, false).
  bool removePonInlet(const std::shared_ptr<NetworkInlet>& inlet, bool update_olt = true) override;
  std::string dumpText();
  void dump();

 protected:
  // Stand-ins in tests reach the domain lock through this.
  OrvikLock& domainLock() const { return my_lock_; }

 private:
  std::shared_ptr<CrossConnect> self();
};

}  // namespace wuro
