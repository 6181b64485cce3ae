// Cross-connects: named point-to-point switching domains.

#include "wuro/wuro3/cross_connect.h"

#include <fmt/format.h>

#include "wuro/wuro3/olt.h"

namespace wuro {

CrossConnect::CrossConnect() = default;

CrossConnect::CrossConnect(Olt& olt, std::string name) : SwitchDomain(olt), name_(std::move(name)) {
  setLogCtxt(fmt::format("OLT {} Cross Connect 0x{:X} ", olt_mac_, 0));
}

CrossConnect::~CrossConnect() = default;

void CrossConnect::setNetworkId(std::uint32_t id) {
  SwitchDomain::setNetworkId(id);
  setLogCtxt(fmt::format("OLT {} Cross Connect 0x{:X} ", olt_mac_, id));
}

bool CrossConnect::operator==(const CrossConnect& o) const {
  if (name_ == o.name_) return true;
  const auto a = getNetworkId(), b = o.getNetworkId();
  return a != 0 && a == b;
}

void CrossConnect::clearPonInlets() {
  TryHold g(my_lock_);
  if (g) pon_inlets_.clear();
}

std::shared_ptr<CrossConnect> OltParts::makeCrossConnect(Olt& olt, const std::string& name) {
  return std::make_shared<CrossConnect>(olt, name);
}

}  // namespace wuro
