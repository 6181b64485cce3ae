#include "wuro/wuro3/dpoe/dpoe_uni_port.h"

#include <fmt/format.h>

#include "wuro/wuro3/dpoe/dpoe_onu.h"

namespace wuro {

DpoeUniPort::DpoeUniPort(int n, std::weak_ptr<Onu> o, int idx) : UniPort(n, std::move(o)), index(idx) {
  auto u = onu.lock();
  log_ctxt = fmt::format("{}UNI Port {} ", u ? u->log_ctxt : std::string(), number);
}

std::shared_ptr<DpoeOnu> DpoeUniPort::getDpoeOnu() const { return std::dynamic_pointer_cast<DpoeOnu>(onu.lock()); }

void DpoeUniPort::clear_cache() {
  adminState.reset();
  speed.reset();
  duplex.reset();
  auto_neg.reset();
  max_frame_size.reset();
  max_allowed.reset();
  min_guaranteed.reset();
  bcast_rate_limit.reset();
  enc_mode.reset();
  local_switching.reset();
}

}  // namespace wuro
