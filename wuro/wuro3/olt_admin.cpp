// Administrative disable and enable of an OLT: its PON port's.

#include "wuro/lib/wuro_log.h"
#include "wuro/wuro3/olt.h"

namespace wuro {

bool Olt::disable() {
  auto pon = ponPort();
  if (!pon) {
    ERROR("OLT {}  PON Port has not been instantiated", address);
    return false;
  }
  return pon->disablePort();
}

bool Olt::enable(std::optional<common::Clock::duration> timeout) {
  auto pon = ponPort();
  if (!pon) {
    ERROR("OLT {}  PON Port has not been instantiated", address);
    return false;
  }
  return pon->enablePort(timeout);
}

}  // namespace wuro
