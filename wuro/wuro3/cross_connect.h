#pragma once
// A cross-connect: a named point-to-point switching domain between PON
// links, with no NNI side. The ONU layer derives its cross-connect from it.

#include <cstddef>
#include <memory>
#include <string>

#include "wuro/wuro3/olt_object.h"
#include "wuro/wuro3/switch_domain.h"

namespace wuro {

inline constexpr std::size_t MAX_XCONNECT_NAME_LENGTH = 64;

// Any thread, under the base's rules.
class CrossConnect : public SwitchDomain, public OltObject {
 public:
  CrossConnect(Olt& olt, std::string name);
  ~CrossConnect() override;

  void setNetworkId(std::uint32_t id) override;
  const std::string& name() const { return name_; }
  // Equal names, or equal (non-zero) domain ids.
  bool operator==(const CrossConnect& o) const;

  bool removeFromOlt(bool update_olt) override { return cleanup(update_olt); }
  void clearPonInlets() override;

 protected:
  // For stand-ins that record what the OLT's reset and clean-up ask of them.
  CrossConnect();

 private:
  const std::string name_;
};

}  // namespace wuro
